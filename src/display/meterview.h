#pragma once

#include "display/view.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <optional>

namespace kvtx {

struct Settings;

// The view of one meter of a line in the window, where only the chosen meter is shown: it keeps
// the last of every text and state its core gives, and hands them on to the window only while
// the meter is shown. A hidden meter costs no painting (not even the graph: its core sees a page
// other than the graph). Pages are the operator's: a meter never switches them. Showing it hands the whole kept state over at once, so a switch shows
// the meter as it stands. The connection's menu items belong to the line, not to a meter, and
// a meter never minimizes the window or disables its pages. GUI thread only.
class MeterView final : public View
{
public:
    explicit MeterView(const Settings& settings);

    // The window to show through (nullptr: hidden). A new target gets every kept text at once;
    // what this meter never gave stays as the target has it (the window resets to its design
    // texts before it shows another meter).
    void setShown(View* target);
    [[nodiscard]] View* shown() const { return m_target; }
    // Added to the caption and the application title while shown: " - ttyUSB0-DEV_5".
    void setTitleSuffix(const QString& suffix) { m_titleSuffix = suffix; }

    void setWindowCaption(const QString& text) override;
    [[nodiscard]] QString windowCaption() const override { return m_caption; }
    void setApplicationTitle(const QString& text) override;
    void setStatusText(const QString& text) override;
    void setActivityChar(QChar c) override;

    void setConnectEnabled(bool on) override { m_connectEnabled = on; }
    [[nodiscard]] bool isConnectEnabled() const override { return m_connectEnabled; }
    void setDisconnectEnabled(bool) override {}
    void setSendEnabled(bool on) override;
    void disableCommunication() override {}
    void minimize() override {}

    void setRelayEnabled(int relay, bool on) override;
    void setRelayCaption(int relay, const QString& caption) override;
    void focusPages() override;

    void showPage(Page page) override;
    [[nodiscard]] Page activePage() const override;
    void setPageMenuCaption(int index, const QString& caption) override;
    void setModulePageListed(int slot, bool listed) override;
    void setModulePageAvailable(int slot, bool available) override;
    void setModuleText(int slot, const QString& text) override;

    void setValueLabel(const char* name, const QString& text) override;
    void redrawGraph() override;

    void logAppended(const QString& entry, int removed) override;

    [[nodiscard]] bool askYesNo(const QString& caption, const QString& text) override;
    void showMessage(const QString& text) override;

    [[nodiscard]] QString addressText() const override;
    [[nodiscard]] QString portText() const override;

    // What is kept, for tests.
    [[nodiscard]] QString valueLabel(const char* name) const { return m_values.value(QByteArray(name)); }
    [[nodiscard]] QString statusText() const { return m_status.value_or(QString()); }

private:
    const Settings& m_settings;
    View* m_target = nullptr;
    QString m_titleSuffix;
    // What the core gave; nothing: never given, the window keeps its design state.
    QString m_caption = QStringLiteral("Vorlan KVTx Energy Logger");
    std::optional<QString> m_appTitle;
    std::optional<QString> m_status;
    bool m_connectEnabled = true;
    std::optional<bool> m_sendEnabled;
    std::array<std::optional<bool>, 2> m_relayEnabled{};
    std::array<std::optional<QString>, 2> m_relayCaption{};
    std::array<std::optional<QString>, 5> m_pageCaption{};
    std::array<std::optional<bool>, 4> m_moduleListed{};
    std::array<std::optional<bool>, 4> m_moduleAvailable{};
    std::array<std::optional<QString>, 4> m_moduleText{};
    QHash<QByteArray, QString> m_values; // by label name
    QList<QByteArray> m_valueOrder;      // the names in the order first given
};

} // namespace kvtx
