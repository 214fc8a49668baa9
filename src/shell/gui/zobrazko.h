#pragma once

#include "display/view.h"

#include <QByteArray>
#include <QHash>
#include <QMainWindow>
#include <QList>
#include <QPointer>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QMessageBox;
class QStatusBar;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QUrl;

namespace kvtx {

class AppCore;
class LineCommands;
class CommPage;
class FindMetersDialog;
class GraphPage;
class HoverLabel;
class MeasurementPage;
struct BusScanRequest;
struct Settings;

// What the window asks of a line of meters in place of the one meter's connection.
class LineCommands
{
public:
    virtual ~LineCommands() = default;
    virtual void connectLine() = 0;
    virtual void disconnectLine() = 0;
    // The close: true when it may go on; then every meter is stopped and saved.
    [[nodiscard]] virtual bool closeQuery() = 0;
    virtual void closeLine() = 0;
    // The online address change: switched on or off, or the field changed while it is on.
    virtual void addressChange(bool on, int address) = 0;
    // The line polls its meters (between Connect and Disconnect, supervision included).
    [[nodiscard]] virtual bool linePolls() const = 0;
};

// The main window: menu bar, the page control unitsPC with its hidden tabs, the status bar
// kvtxstb. It is a thin shell over AppCore: it shows what the core asks (View) and hands every
// command and event to it. Everything runs on the GUI thread.
class TVorlanKVTx final : public QMainWindow, public View
{
    Q_OBJECT
public:
    static inline const QString DesignCaption = QStringLiteral("Vorlan KVTx Energy Logger");
    static inline const QString InitialApplicationTitle =
        QStringLiteral(" KVTx Modbus TCP communication logger ");

    // Creates the components and runs FormCreate (attaches to the core).
    explicit TVorlanKVTx(AppCore& core, QWidget* parent = nullptr);
    ~TVorlanKVTx() override;

    // --- View ---
    void setWindowCaption(const QString& text) override;
    [[nodiscard]] QString windowCaption() const override { return m_caption; }
    void setApplicationTitle(const QString& text) override;
    void setStatusText(const QString& text) override;
    void setActivityChar(QChar c) override;
    void setConnectEnabled(bool on) override;
    [[nodiscard]] bool isConnectEnabled() const override;
    void setDisconnectEnabled(bool on) override;
    void setSendEnabled(bool on) override;
    void disableCommunication() override;
    void minimize() override;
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

    [[nodiscard]] QString applicationTitle() const { return m_appTitle; }
    [[nodiscard]] QString statusText() const;

    // --- Commands (menu handlers) ---
    void ConnectMNClick();
    void DisconnectMNClick();
    void MenuItem1Click(); // Exit
    void mu_mnClick();
    void graph_mnClick();
    void modN_mnClick(int slot);
    void comm_mnClick();
    void prgmnClick();                           // the Help menu opens
    void prgmnClick(Qt::KeyboardModifiers held); // ... with these modifier keys held
    void helpmniClick();
    void aboutmniClick();
    void openfolderMNClick();
    void historyMNClick(); // starts kvtx-history on the data folder
    void FWopeMNClick();
    [[noreturn]] void ForceExitMNClick();
    // File > Find Meters...: the bus scan dialog on the window's current settings (one at a time,
    // beside the window); told while the window's meter or line polls.
    void findMetersMNClick();
    [[nodiscard]] FindMetersDialog* findMetersDialog() const;

    // The end of the program without a question (termination signal): disconnect, save, close.
    // A close question that is open at that moment is closed, and the window closes anyway.
    void closeWithoutQuestion();

    // Texts of the Help box and of the elevated firewall command.
    [[nodiscard]] static QString HelpText();
    [[nodiscard]] static QString FirewallCommandParameters(const QString& programPath);
    [[nodiscard]] static QString FirewallQuestionText();
    [[nodiscard]] static QString LinuxFirewallText();

    // Hooks for tests and for running without a desktop: they replace the modal boxes and the
    // desktop's handler for folders.
    using QuestionHook = std::function<bool(const QString& caption, const QString& text)>;
    using MessageHook = std::function<void(const QString& caption, const QString& text)>;
    using UrlOpener = std::function<bool(const QUrl& url)>;
    void setQuestionHook(QuestionHook hook) { m_questionHook = std::move(hook); }
    void setMessageHook(MessageHook hook) { m_messageHook = std::move(hook); }
    void setUrlOpener(UrlOpener opener) { m_urlOpener = std::move(opener); }
    using ProgramStarter = std::function<bool(const QString& program, const QStringList& arguments)>;
    void setProgramStarter(ProgramStarter starter) { m_programStarter = std::move(starter); }
    // "Log these meters" in Find Meters: logs every meter found, with the line they answered on
    // written into a copy of the window's settings (LineWindow::startLine). Unset: the dialog
    // only finds them.
    using LineStarter = std::function<void(const Settings& lineSettings, const QList<quint8>& units)>;
    void setLineStarter(LineStarter starter) { m_lineStarter = std::move(starter); }

    // --- A line of meters (/meters) ---
    // With commands set, Connect, Disconnect, the close and the online address change act on
    // the line; nullptr: on the window's own core, as always.
    void setLineCommands(LineCommands* commands)
    {
        m_line = commands;
        updateFindMetersPolling();
    }
    // The core that the window's commands (relays, the request tool, the graph, the log, the
    // page items) go to from now on, shown at once: the pages go back to their design texts,
    // then its view hands over what it keeps (see MeterView), its log and graph are shown.
    void showCore(AppCore& core);
    [[nodiscard]] AppCore& core() const { return *m_core; }
    // The Meters page, a page of its own after the specified ones, with its menu item beside
    // the page items. Once only.
    QAction* addMetersPage(QWidget* page);
    void showMetersPage();
    [[nodiscard]] bool metersPageShown() const;
    // The chosen meter's id at the right of the status bar (empty: none).
    void setMeterName(const QString& id);
    [[nodiscard]] QString meterName() const;

    [[nodiscard]] QTabWidget* pages() const { return m_unitsPC; }
    [[nodiscard]] CommPage* commPage() const { return m_comm; }
    [[nodiscard]] GraphPage* graphPage() const { return m_graph; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void buildPages();
    void FormCreate();
    void FormShow();
    void FormKeyUp(int key);
    void plainMessage(const QString& caption, const QString& text);
    void cyclePage(int step);
    void applyWindowTitle();
    bool openUrl(const QUrl& url);
    void resetPageTexts();
    QAction* makeAction(const char* name, const QString& caption, const QString& hint);
    // Whether the window's meter (its poll thread) or its line polls: no bus scan meanwhile.
    [[nodiscard]] bool polling() const;
    // Tells an open Find Meters dialog whether the window polls; called wherever that may change.
    void updateFindMetersPolling();
    void logFoundMeters(const BusScanRequest& line);

    AppCore* m_core; // the window's own core, or the chosen meter of a line
    LineCommands* m_line = nullptr;
    QWidget* m_metersPage = nullptr;
    QAction* m_metersMN = nullptr;
    QLabel* m_meterName = nullptr;
    double m_scale = 1.0;
    QString m_caption;
    QString m_appTitle;
    bool m_shown = false;
    bool m_inCloseQuery = false;
    bool m_closeAllowed = false; // closing without the question (termination signal)
    bool m_closed = false;
    // Connect's enabled state, kept apart from the menu item: a hidden item (option /n) reports
    // itself as disabled, which would read as "connected".
    bool m_connectEnabled = true;
    const QEvent* m_f1Handled = nullptr;
    QPointer<QMessageBox> m_question; // the open Yes/No question, closed by a termination signal

    QTabWidget* m_unitsPC = nullptr;
    MeasurementPage* m_main = nullptr;
    GraphPage* m_graph = nullptr;
    QWidget* m_modPages[4] = {};
    QLabel* m_modLabels[4] = {};
    CommPage* m_comm = nullptr;
    QStatusBar* m_kvtxstb = nullptr;
    QPointer<QSystemTrayIcon> m_tray;

    QMenu* m_fileMenu = nullptr;
    QMenu* m_helpMenu = nullptr;
    QAction* m_connectMN = nullptr;
    QAction* m_disconnectMN = nullptr;
    QAction* m_commMN = nullptr;
    QAction* m_changeDevAddrMN = nullptr;
    QAction* m_findMetersMN = nullptr;
    QAction* m_pageMN[5] = {}; // mu_mn, mod1_mn .. mod4_mn
    QAction* m_relayMN[2] = {};
    QAction* m_openfolderMN = nullptr;
    QAction* m_forceExitMN = nullptr;

    QHash<QByteArray, QLabel*> m_valueLabels;

    QuestionHook m_questionHook;
    MessageHook m_messageHook;
    UrlOpener m_urlOpener;
    ProgramStarter m_programStarter; // the history viewer; unset: QProcess::startDetached
    LineStarter m_lineStarter;
    QPointer<FindMetersDialog> m_findMeters; // open while shown; deletes itself when closed
    QTimer* m_pollingCheck = nullptr;        // a poll thread that is still ending: looked at again
};

} // namespace kvtx
