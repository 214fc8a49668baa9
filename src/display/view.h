#pragma once

#include <QString>

namespace kvtx {

// Pages of the page control, in their order.
enum class Page
{
    Main,
    Graph,
    Module1,
    Module2,
    Module3,
    Module4,
    Comm
};

// What the core asks of whatever shows it: the main window, or the headless front end that
// writes status texts and messages to standard error. GUI thread only. The core never reads a
// widget except through the few getters at the end.
class View
{
public:
    virtual ~View() = default;

    // Captions and texts.
    virtual void setWindowCaption(const QString& text) = 0;
    [[nodiscard]] virtual QString windowCaption() const = 0;
    virtual void setApplicationTitle(const QString& text) = 0; // the task-bar text
    virtual void setStatusText(const QString& text) = 0;
    virtual void setActivityChar(QChar c) = 0; // cmdLB

    // Connection state held by the menu items.
    virtual void setConnectEnabled(bool on) = 0;
    [[nodiscard]] virtual bool isConnectEnabled() const = 0;
    virtual void setDisconnectEnabled(bool on) = 0;
    virtual void setSendEnabled(bool on) = 0;
    virtual void
    disableCommunication() = 0; // PN_NO_COMM: CommTS and comm_mn disabled, Connect/Disconnect hidden
    virtual void minimize() = 0;

    // Relay entries (1 or 2).
    virtual void setRelayEnabled(int relay, bool on) = 0;
    virtual void setRelayCaption(int relay, const QString& caption) = 0;
    virtual void focusPages() = 0; // unitsPC becomes the active control

    // Pages. showPage switches only to an enabled page.
    virtual void showPage(Page page) = 0;
    [[nodiscard]] virtual Page activePage() const = 0;
    virtual void setPageMenuCaption(int index, const QString& caption) = 0; // 0 = mu_mn, 1..4 = modN_mn
    virtual void setModulePageListed(int slot, bool listed) = 0;            // slot 1..4
    virtual void setModulePageAvailable(int slot, bool available) = 0;      // visible and enabled
    virtual void setModuleText(int slot, const QString& text) = 0;          // M1Lab..M4Lab

    // Measurement grid: label by its component name ("L_v01"), text as shown.
    virtual void setValueLabel(const char* name, const QString& text) = 0;
    // The graph page wants a redraw from the history (only called while it is the active page).
    virtual void redrawGraph() = 0;

    // Communication log: one entry was appended (possibly several lines, separated by LF) and
    // `removed` lines were dropped from the top; `removed` < 0 (with an empty entry): the log
    // was cleared.
    virtual void logAppended(const QString& entry, int removed) = 0;

    // Modal question with Yes and No; true for Yes. Headless answers Yes.
    [[nodiscard]] virtual bool askYesNo(const QString& caption, const QString& text) = 0;
    // Modal message that returns when the user has closed it (headless: stderr, at once).
    virtual void showMessage(const QString& text) = 0;

    // Connection target fields adre and prte.
    [[nodiscard]] virtual QString addressText() const = 0;
    [[nodiscard]] virtual QString portText() const = 0;
};

} // namespace kvtx
