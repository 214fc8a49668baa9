#include "shell/gui/zobrazko.h"

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "control/gui/commpage.h"
#include "display/appcore.h"
#include "display/commlog.h"
#include "display/gui/graphpage.h"
#include "display/gui/graphpainter.h"
#include "display/gui/hoverlabel.h"
#include "display/gui/measurementpage.h"
#include "line/busscan.h"
#include "shell/commandline.h"
#include "shell/gui/findmetersdialog.h"
#include "shell/gui/historylauncher.h"
#include "shell/gui/uistyle.h"
#include "shell/settings.h"
#include "shell/versioninfo.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSessionManager>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <shellapi.h>
#endif

// The window icon lives in the GUI library's resources; a static library needs them registered.
static void initWindowResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace kvtx {

namespace {

constexpr int ClientWidth = 733;
constexpr int ClientHeight = 185;
constexpr int StatusBarHeight = 23;

int pageIndex(Page page)
{
    return static_cast<int>(page);
}

// Message boxes show CR LF pairs as one line break.
QString boxText(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

TVorlanKVTx::TVorlanKVTx(AppCore& core, QWidget* parent)
    : QMainWindow(parent), m_core(&core), m_caption(DesignCaption), m_appTitle(InitialApplicationTitle)
{
    initWindowResources();
    ShellStyle::install();
    setObjectName(QStringLiteral("VorlanKVTx"));
    m_scale = uiScale(this);

    // A single-border window: minimize and close, no maximize, fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/kvtx-logger.png")));
    setWindowTitle(m_caption);

    buildMenus();
    buildPages();

    m_kvtxstb = new QStatusBar(this);
    m_kvtxstb->setObjectName(QStringLiteral("kvtxstb"));
    m_kvtxstb->setSizeGripEnabled(false);
    m_kvtxstb->setFixedHeight(scaled(StatusBarHeight, m_scale));
    setStatusBar(m_kvtxstb);

    // The client area (pages and status bar) is 733 x 185 at 96 dpi; the menu bar comes on top.
    m_unitsPC->setFixedSize(scaled(ClientWidth, m_scale), scaled(ClientHeight - StatusBarHeight, m_scale));
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Keyboard page switching.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this), &QShortcut::activated, this,
            [this] { cyclePage(+1); });
    for (const QKeySequence& seq : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)})
        connect(new QShortcut(seq, this), &QShortcut::activated, this, [this] { cyclePage(-1); });

    // Key preview: the window sees F1 wherever the focus is.
    qApp->installEventFilter(this);

    // The end of the desktop session. The session manager first asks the program to save
    // (QueryEndSession); when the session then ends, the message loop is told to quit while the
    // window is still open: EndSession disconnects, and the window closes without a question.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { m_core->QueryEndSession(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_closed)
            return;
        if (!m_line)
            m_core->EndSession();
        m_closeAllowed = true;
        close();
    });

    // Linux has no task-bar text apart from the window caption: the application title shows as
    // the caption while the window is minimized, and as the tray icon's tool tip.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(windowIcon(), this);
        m_tray->setToolTip(m_appTitle);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this] {
            showNormal();
            activateWindow();
        });
        m_tray->show();
    }

    setStatusText(InitialApplicationTitle); // the application hint, shown by the auto-hint
    FormCreate();
}

TVorlanKVTx::~TVorlanKVTx()
{
    qApp->removeEventFilter(this);
    m_core->detachView(); // the core must not call a window that is gone
}

QAction* TVorlanKVTx::makeAction(const char* name, const QString& caption, const QString& hint)
{
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    if (!hint.isEmpty()) {
        action->setStatusTip(hint);
        action->setToolTip(hint);
    }
    return action;
}

void TVorlanKVTx::buildMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("KVTxMenu"));
    bar->setNativeMenuBar(false); // keep it in the window, with the Help menu at the right

    m_fileMenu = bar->addMenu(QStringLiteral("&File"));
    m_fileMenu->setObjectName(QStringLiteral("file_mnMenu"));
    m_fileMenu->menuAction()->setObjectName(QStringLiteral("file_mn"));
    m_connectMN = makeAction("ConnectMN", QStringLiteral("&Connect!"), QStringLiteral(" connect to device "));
    m_disconnectMN = makeAction("DisconnectMN", QStringLiteral("&Disconnect!"),
                                QStringLiteral(" disconnect from connected device "));
    m_commMN = makeAction("comm_mn", QStringLiteral("Co&mmunication..."),
                          QStringLiteral("Show communication dialog"));
    m_changeDevAddrMN = makeAction(
        "changeDevAddrMN", QStringLiteral("Change &Device Address online"),
        QStringLiteral(
            " change RTU device address to one used in Communication window  while working online "));
    m_changeDevAddrMN->setCheckable(true);
    m_findMetersMN = makeAction("findMetersMN", QStringLiteral("&Find Meters..."),
                                QStringLiteral(" find the meters that answer on the line "));
    QAction* exitMN = makeAction("MenuItem1", QStringLiteral("E&xit"), QStringLiteral("Close program"));

    m_fileMenu->addAction(m_connectMN);
    m_fileMenu->addAction(m_disconnectMN);
    m_fileMenu->addSeparator()->setObjectName(QStringLiteral("MenuItem4"));
    m_fileMenu->addAction(m_commMN);
    m_fileMenu->addAction(m_changeDevAddrMN);
    m_fileMenu->addAction(m_findMetersMN);
    m_fileMenu->addSeparator()->setObjectName(QStringLiteral("N1"));
    m_fileMenu->addAction(exitMN);

    auto bar1 = makeAction("MenuItem2", QStringLiteral("|"), QString());
    bar1->setEnabled(false);
    bar->addAction(bar1);

    m_pageMN[0] = makeAction("mu_mn", QStringLiteral("&KVTx"), QStringLiteral("Main unit"));
    QAction* graphMN =
        makeAction("graph_mn", QStringLiteral("&Graph"), QStringLiteral("Graph of measured values"));
    static const char* const modNames[4] = {"mod1_mn", "mod2_mn", "mod3_mn", "mod4_mn"};
    static const char* const modHints[4] = {"First module", "Second module", "Third module", "Fourth module"};
    for (int i = 0; i < 4; ++i)
        m_pageMN[i + 1] =
            makeAction(modNames[i], QStringLiteral("QM0&%1").arg(i + 1), QString::fromLatin1(modHints[i]));
    bar->addAction(m_pageMN[0]);
    bar->addAction(graphMN);
    for (int i = 1; i <= 4; ++i)
        bar->addAction(m_pageMN[i]);

    auto bar2 = makeAction("MenuItem7", QStringLiteral("|"), QString());
    bar2->setEnabled(false);
    bar->addAction(bar2);

    m_relayMN[0] = makeAction("DO1mni", QStringLiteral("&DO1"), QStringLiteral("Relay 1"));
    m_relayMN[1] = makeAction("DO2mni", QStringLiteral("D&O2"), QStringLiteral("Relay 2"));
    bar->addAction(m_relayMN[0]);
    bar->addAction(m_relayMN[1]);

    // Everything after this separator sits at the right end of the bar (see ShellStyle).
    bar->addSeparator()->setObjectName(QStringLiteral("HelpSpacer"));
    m_helpMenu = bar->addMenu(QStringLiteral("&Help"));
    m_helpMenu->setObjectName(QStringLiteral("prgmnMenu"));
    QAction* prgmn = m_helpMenu->menuAction();
    prgmn->setObjectName(QStringLiteral("prgmn"));
    prgmn->setStatusTip(QStringLiteral("Help and tools"));
    prgmn->setToolTip(QStringLiteral("Help and tools"));

    QAction* aboutMN = makeAction("aboutmni1", QStringLiteral("About..."), QString());
    QAction* helpMN = makeAction("helpmni", QStringLiteral("Help..."), QString());
    // F1 is shown here; the window's key-release handler runs Help (also when the menu is closed).
    helpMN->setShortcut(QKeySequence(Qt::Key_F1));
    helpMN->setShortcutContext(Qt::WidgetShortcut);
    m_openfolderMN =
        makeAction("openfolderMN", QStringLiteral("Open Folder with Data"), QStringLiteral(" dir "));
    QAction* historyMN = makeAction("historyMN", QStringLiteral("History..."),
                                    QStringLiteral(" show the recorded days of this folder "));
    QAction* firewallMN =
        makeAction("FWopeMN", QStringLiteral("Allow program in Windows Firewall!"),
                   QStringLiteral(" open TCP/IP in Windows Firewall, requires Administrator privilege "));
    m_forceExitMN = makeAction("ForceExitMN", QStringLiteral("&Force Exit "),
                               QStringLiteral("Terminate app immediately"));
    m_forceExitMN->setVisible(false);

    m_helpMenu->addAction(aboutMN);
    m_helpMenu->addAction(helpMN);
    m_helpMenu->addSeparator()->setObjectName(QStringLiteral("Separator1"));
    m_helpMenu->addAction(m_openfolderMN);
    m_helpMenu->addAction(historyMN);
    m_helpMenu->addAction(firewallMN);
    m_helpMenu->addSeparator()->setObjectName(QStringLiteral("MenuItem3"));
    m_helpMenu->addAction(m_forceExitMN);

    connect(m_connectMN, &QAction::triggered, this, &TVorlanKVTx::ConnectMNClick);
    connect(m_disconnectMN, &QAction::triggered, this, &TVorlanKVTx::DisconnectMNClick);
    connect(m_commMN, &QAction::triggered, this, &TVorlanKVTx::comm_mnClick);
    connect(m_changeDevAddrMN, &QAction::triggered, this,
            [this](bool checked) {
                if (m_line)
                    m_line->addressChange(checked, m_comm->devSPE->value());
                else
                    m_core->changeDevAddrMNClick(checked, m_comm->devSPE->value());
            });
    connect(m_findMetersMN, &QAction::triggered, this, &TVorlanKVTx::findMetersMNClick);
    connect(exitMN, &QAction::triggered, this, &TVorlanKVTx::MenuItem1Click);
    connect(m_pageMN[0], &QAction::triggered, this, &TVorlanKVTx::mu_mnClick);
    connect(graphMN, &QAction::triggered, this, &TVorlanKVTx::graph_mnClick);
    for (int i = 1; i <= 4; ++i)
        connect(m_pageMN[i], &QAction::triggered, this, [this, i] { modN_mnClick(i); });
    // Through whichever core is shown: on a line, the chosen meter's own mailbox and gate.
    connect(m_relayMN[0], &QAction::triggered, this, [this] { m_core->DO1mniClick(); });
    connect(m_relayMN[1], &QAction::triggered, this, [this] { m_core->DO2mniClick(); });
    connect(m_helpMenu, &QMenu::aboutToShow, this, qOverload<>(&TVorlanKVTx::prgmnClick));
    connect(aboutMN, &QAction::triggered, this, &TVorlanKVTx::aboutmniClick);
    connect(helpMN, &QAction::triggered, this, &TVorlanKVTx::helpmniClick);
    connect(m_openfolderMN, &QAction::triggered, this, &TVorlanKVTx::openfolderMNClick);
    connect(historyMN, &QAction::triggered, this, &TVorlanKVTx::historyMNClick);
    connect(firewallMN, &QAction::triggered, this, &TVorlanKVTx::FWopeMNClick);
    connect(m_forceExitMN, &QAction::triggered, this, &TVorlanKVTx::ForceExitMNClick);
}

void TVorlanKVTx::buildPages()
{
    m_unitsPC = new QTabWidget(this);
    m_unitsPC->setObjectName(QStringLiteral("unitsPC"));

    m_main = new MeasurementPage(m_scale);
    m_main->setObjectName(QStringLiteral("muTS"));
    m_unitsPC->addTab(m_main, QStringLiteral("KVTx"));

    m_graph = new GraphPage(m_scale);
    m_graph->setObjectName(QStringLiteral("grafTS"));
    m_unitsPC->addTab(m_graph, QStringLiteral("Graph"));

    const QFont moduleFont = fixedFont(QStringLiteral("Lucida Console"), scaled(12, m_scale));
    for (int i = 0; i < 4; ++i) {
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("mod%1TS").arg(i + 1));
        auto* label = new QLabel(QStringLiteral("Module %1").arg(i + 1), page);
        label->setObjectName(QStringLiteral("M%1Lab").arg(i + 1));
        label->setTextFormat(Qt::PlainText); // an ampersand shows as itself
        label->setFont(moduleFont);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* box = new QVBoxLayout(page);
        box->setContentsMargins(scaled(4, m_scale), scaled(2, m_scale), scaled(4, m_scale),
                                scaled(2, m_scale));
        box->addWidget(label, 0, Qt::AlignLeft | Qt::AlignTop);
        box->addStretch(1);
        m_modPages[i] = page;
        m_modLabels[i] = label;
        m_unitsPC->addTab(page, QStringLiteral("QM00.0000"));
    }

    m_comm = new CommPage(m_scale, [this](const QString& message) { setStatusText(message); });
    m_comm->setObjectName(QStringLiteral("CommTS"));
    m_unitsPC->addTab(m_comm, QStringLiteral("Comm."));

    // Tabs hidden; the pages are chosen through the menu. Not a tab stop, but it can hold the
    // focus (the relay commands move the focus here).
    m_unitsPC->tabBar()->hide();
    m_unitsPC->setFocusProxy(nullptr);
    m_unitsPC->setFocusPolicy(Qt::NoFocus);
    setCentralWidget(m_unitsPC);

    for (QLabel* label : m_main->findChildren<QLabel*>()) {
        if (label->objectName().startsWith(QLatin1String("L_")))
            m_valueLabels.insert(label->objectName().toLatin1(), label);
    }
    for (const char* name : {"L_p0T_max", "L_p0T_min", "L_s0T_max", "L_S0T_min", "L_U0T_max", "L_U0T_min"})
        m_valueLabels.insert(QByteArray(name), m_graph->label(name));

    // L_freq: bold under the mouse, a double click switches the status line.
    HoverLabel* freq = m_main->valueLabel(QStringLiteral("L_freq"));
    auto setBold = [](QLabel* label, bool on) {
        QFont f = label->font();
        f.setBold(on);
        label->setFont(f);
    };
    connect(freq, &HoverLabel::entered, this, [freq, setBold] { setBold(freq, true); });
    connect(freq, &HoverLabel::left, this, [freq, setBold] { setBold(freq, false); });
    connect(freq, &HoverLabel::doubleClicked, this, [this] { m_core->toggleStatusLine(); });

    // L_v0A: bold under the mouse, a click switches the graph between power and voltage.
    HoverLabel* v0a = m_main->valueLabel(QStringLiteral("L_v0A"));
    connect(v0a, &HoverLabel::entered, this, [v0a, setBold] { setBold(v0a, true); });
    connect(v0a, &HoverLabel::left, this, [v0a, setBold] { setBold(v0a, false); });
    connect(v0a, &HoverLabel::clicked, this, [this, v0a] {
        m_core->toggleVoltageMode();
        const bool voltage = m_core->voltageMode();
        QFont f = v0a->font();
        f.setItalic(voltage);
        v0a->setFont(f);
        m_graph->setVoltageLabelsShown(voltage);
    });

    // GrafIM: the sample under the pointer goes to the status bar.
    connect(m_graph->image(), &GraphImage::pointerMoved, this, [this](int x, int) {
        const QImage& picture = m_graph->image()->picture();
        const int w = picture.isNull() ? m_graph->image()->width() : picture.width();
        setStatusText(m_core->graphPointerText(w, x));
    });

    // The command tool.
    connect(m_comm->sendcmdb, &QPushButton::clicked, this, [this] {
        m_core->sendcmdbClick(quint8(m_comm->devSPE->value()), quint8(m_comm->funcSPE->value()),
                             quint16(m_comm->regSPE->value()), quint16(m_comm->dataSPE->value()));
    });
    // Second half of the device-address change (the hex field is handled first).
    connect(m_comm->devSPE, &QSpinBox::valueChanged, this,
            [this](int value) {
                if (!m_line)
                    m_core->devSPEChanged(value, m_changeDevAddrMN->isChecked());
                else if (m_changeDevAddrMN->isChecked())
                    m_line->addressChange(true, value);
            });
}

// --- A line of meters ---

void TVorlanKVTx::resetPageTexts()
{
    // As the pages are designed; the next meter's view then sets what it knows.
    m_main->resetTexts();
    m_graph->resetTexts();
    static const char* const pageCaptions[5] = {"&KVTx", "QM0&1", "QM0&2", "QM0&3", "QM0&4"};
    for (int i = 0; i < 5; ++i)
        m_pageMN[i]->setText(QString::fromLatin1(pageCaptions[i]));
    for (int i = 0; i < 4; ++i) {
        m_modLabels[i]->setText(QStringLiteral("Module %1").arg(i + 1));
        m_unitsPC->setTabVisible(pageIndex(Page::Module1) + i, true);
        m_unitsPC->setTabEnabled(pageIndex(Page::Module1) + i, true);
    }
    m_relayMN[0]->setText(QStringLiteral("&DO1"));
    m_relayMN[1]->setText(QStringLiteral("D&O2"));
    m_relayMN[0]->setEnabled(true);
    m_relayMN[1]->setEnabled(true);
    m_comm->sendcmdb->setEnabled(false);
    m_comm->cmdLB->clear();
}

void TVorlanKVTx::showCore(AppCore& core)
{
    m_core = &core;
    resetPageTexts();
    QPlainTextEdit* logm = m_comm->Logm;
    logm->setPlainText(core.log().text());
    logm->verticalScrollBar()->setValue(logm->verticalScrollBar()->maximum());
    HoverLabel* v0a = m_main->valueLabel(QStringLiteral("L_v0A"));
    QFont f = v0a->font();
    f.setItalic(core.voltageMode());
    v0a->setFont(f);
    m_graph->setVoltageLabelsShown(core.voltageMode());
    // Its view hands over what it keeps (MeterView::setShown follows this call); the graph is
    // drawn from its own history once the texts are in.
    QMetaObject::invokeMethod(this, [this] { redrawGraph(); }, Qt::QueuedConnection);
}

QAction* TVorlanKVTx::addMetersPage(QWidget* page)
{
    if (m_metersPage)
        return m_metersMN;
    m_metersPage = page;
    page->setObjectName(QStringLiteral("metersTS"));
    m_unitsPC->addTab(page, QStringLiteral("Meters"));
    m_metersMN = makeAction("meters_mn", QStringLiteral("&Meters"), QStringLiteral("Every meter of the line"));
    menuBar()->insertAction(m_pageMN[0], m_metersMN);
    connect(m_metersMN, &QAction::triggered, this, &TVorlanKVTx::showMetersPage);
    m_meterName = new QLabel(m_kvtxstb);
    m_meterName->setObjectName(QStringLiteral("meterLab"));
    m_kvtxstb->addPermanentWidget(m_meterName);
    return m_metersMN;
}

void TVorlanKVTx::showMetersPage()
{
    if (m_metersPage)
        m_unitsPC->setCurrentWidget(m_metersPage);
}

bool TVorlanKVTx::metersPageShown() const
{
    return m_metersPage && m_unitsPC->currentWidget() == m_metersPage;
}

void TVorlanKVTx::setMeterName(const QString& id)
{
    if (m_meterName)
        m_meterName->setText(id);
}

QString TVorlanKVTx::meterName() const
{
    return m_meterName ? m_meterName->text() : QString();
}

// --- Lifecycle ---

void TVorlanKVTx::FormCreate()
{
    // The window's "handle" exists from now on: notifications can be posted to the core.
    m_core->attachView(this);
    m_comm->Logm->clear();
    QPalette tip = QToolTip::palette();
    tip.setColor(QPalette::ToolTipBase, QColor(245, 240, 254));
    tip.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(tip);
}

void TVorlanKVTx::FormShow()
{
    Settings& settings = m_core->settings();
    m_core->FormShow(); // first log line, the communication page, StartupDeviceId
    m_comm->adre->setText(settings.IpAddress);
    m_comm->prte->setText(settings.TcpPort);
    m_comm->devSPE->setValue(settings.deviceId()); // its change handler updates DevHED
    const QFont font = fixedFont(QStringLiteral("Lucida Console"), scaled(12, m_scale));
    for (QLabel* label : m_modLabels)
        label->setFont(font);
}

void TVorlanKVTx::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TVorlanKVTx::FormKeyUp(int key)
{
    if (key == Qt::Key_F1)
        helpmniClick();
}

bool TVorlanKVTx::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        m_f1Handled = nullptr;
    } else if (event->type() == QEvent::KeyRelease && event != m_f1Handled && watched->isWidgetType() &&
               static_cast<QWidget*>(watched)->window() == this) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F1 && !key->isAutoRepeat()) {
            // The event travels up the parents through this filter; it is handled once.
            m_f1Handled = event;
            FormKeyUp(key->key());
        }
    }
    return QMainWindow::eventFilter(watched, event); // the key is not consumed
}

void TVorlanKVTx::closeEvent(QCloseEvent* event)
{
    if (m_closed) {
        event->accept();
        return;
    }
    if (m_inCloseQuery || m_core->closeStarted()) {
        event->ignore(); // the question, its wait or the close itself is still running
        return;
    }
    if (!m_closeAllowed) {
        // On a line the question is asked once for the line.
        m_inCloseQuery = true;
        const bool allowed = m_line ? m_line->closeQuery() : m_core->FormCloseQuery();
        m_inCloseQuery = false;
        // A termination signal during the question or its wait has already disconnected; the
        // window then closes whatever the answer was.
        if (!allowed && !m_closeAllowed) {
            event->ignore();
            return;
        }
    }
    if (m_findMeters)
        m_findMeters->close(); // a scan under way ends with the window (the dialog cancels it)
    if (m_line)
        m_line->closeLine(); // every meter stopped and saved
    else
        m_core->FormClose();
    m_closed = true;
    if (m_tray)
        m_tray->hide();
    event->accept();
}

void TVorlanKVTx::closeWithoutQuestion()
{
    if (m_closed)
        return;
    if (!m_line) {
        m_core->beginShutdown();
        m_core->DisconnectMNClick();
    }
    m_closeAllowed = true;
    if (m_question)
        m_question->done(QMessageBox::No);
    if (!m_inCloseQuery) // otherwise the close query, once it returns, finishes the close
        close();
}

void TVorlanKVTx::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        applyWindowTitle();
}

void TVorlanKVTx::applyWindowTitle()
{
    setWindowTitle(isMinimized() ? m_appTitle : m_caption);
}

// --- View ---

void TVorlanKVTx::setWindowCaption(const QString& text)
{
    m_caption = text;
    applyWindowTitle();
}

void TVorlanKVTx::setApplicationTitle(const QString& text)
{
    // Every display refresh sets it; the tray's tool tip goes to the desktop only on a change.
    if (text == m_appTitle)
        return;
    m_appTitle = text;
    if (m_tray)
        m_tray->setToolTip(text);
    applyWindowTitle();
}

void TVorlanKVTx::setStatusText(const QString& text)
{
    m_kvtxstb->showMessage(text);
    if (m_kvtxstb->isVisible())
        m_kvtxstb->repaint();
}

QString TVorlanKVTx::statusText() const
{
    return m_kvtxstb->currentMessage();
}

void TVorlanKVTx::setActivityChar(QChar c)
{
    m_comm->cmdLB->setText(QString(c));
}

void TVorlanKVTx::setConnectEnabled(bool on)
{
    m_connectEnabled = on;
    m_connectMN->setEnabled(on);
    updateFindMetersPolling();
}

bool TVorlanKVTx::isConnectEnabled() const
{
    return m_connectEnabled;
}

void TVorlanKVTx::setDisconnectEnabled(bool on)
{
    m_disconnectMN->setEnabled(on);
    updateFindMetersPolling();
}

void TVorlanKVTx::setSendEnabled(bool on)
{
    m_comm->sendcmdb->setEnabled(on);
}

void TVorlanKVTx::disableCommunication()
{
    // A disabled page cannot stay the shown one here; the main page takes its place rather
    // than whichever neighbour the page control would pick.
    if (activePage() == Page::Comm)
        showPage(Page::Main);
    m_unitsPC->setTabEnabled(pageIndex(Page::Comm), false);
    m_connectMN->setVisible(false);
    m_disconnectMN->setVisible(false);
    m_commMN->setEnabled(false);
    // Without communication from the menu no line can be logged from it either.
    m_findMetersMN->setVisible(false);
}

void TVorlanKVTx::minimize()
{
    showMinimized();
}

void TVorlanKVTx::setRelayEnabled(int relay, bool on)
{
    if (relay == 1 || relay == 2)
        m_relayMN[relay - 1]->setEnabled(on);
}

void TVorlanKVTx::setRelayCaption(int relay, const QString& caption)
{
    if (relay == 1 || relay == 2)
        m_relayMN[relay - 1]->setText(caption);
}

void TVorlanKVTx::focusPages()
{
    m_unitsPC->setFocus(Qt::OtherFocusReason);
}

void TVorlanKVTx::showPage(Page page)
{
    const int index = pageIndex(page);
    // Only a page that is listed and enabled can be shown.
    if (m_unitsPC->isTabEnabled(index) && m_unitsPC->isTabVisible(index))
        m_unitsPC->setCurrentIndex(index);
}

Page TVorlanKVTx::activePage() const
{
    return static_cast<Page>(std::clamp(m_unitsPC->currentIndex(), 0, pageIndex(Page::Comm)));
}

void TVorlanKVTx::setPageMenuCaption(int index, const QString& caption)
{
    if (index >= 0 && index <= 4)
        m_pageMN[index]->setText(caption);
}

void TVorlanKVTx::setModulePageListed(int slot, bool listed)
{
    if (slot >= 1 && slot <= 4)
        m_unitsPC->setTabVisible(pageIndex(Page::Module1) + slot - 1, listed);
}

void TVorlanKVTx::setModulePageAvailable(int slot, bool available)
{
    if (slot >= 1 && slot <= 4)
        m_unitsPC->setTabEnabled(pageIndex(Page::Module1) + slot - 1, available);
}

void TVorlanKVTx::setModuleText(int slot, const QString& text)
{
    if (slot >= 1 && slot <= 4)
        m_modLabels[slot - 1]->setText(text);
}

void TVorlanKVTx::setValueLabel(const char* name, const QString& text)
{
    if (QLabel* label = m_valueLabels.value(QByteArray(name)))
        label->setText(text);
}

void TVorlanKVTx::redrawGraph()
{
    if (activePage() != Page::Graph)
        return;
    GraphImage* image = m_graph->image();
    // The system window colour: the background of windows' text areas (white on common
    // themes), not the grey of dialogs and pages.
    const std::optional<GraphLabelTexts> texts =
        DrawGraph(image->canvas(), m_core->graph(), m_core->voltageMode(),
                  QApplication::palette().color(QPalette::Base));
    if (texts) {
        if (texts->voltageMode) {
            m_graph->label("L_U0T_max")->setText(texts->uMax);
            m_graph->label("L_U0T_min")->setText(texts->uMin);
        } else {
            m_graph->label("L_p0T_max")->setText(texts->pMax);
            m_graph->label("L_p0T_min")->setText(texts->pMin);
            m_graph->label("L_s0T_max")->setText(texts->sMax);
            m_graph->label("L_S0T_min")->setText(texts->sMin);
        }
    }
    image->updatePicture();
}

void TVorlanKVTx::logAppended(const QString& entry, int removed)
{
    QPlainTextEdit* logm = m_comm->Logm;
    if (removed < 0) {
        logm->clear();
        return;
    }
    logm->appendPlainText(entry);
    if (removed > 0) {
        QTextCursor cursor(logm->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, removed);
        cursor.removeSelectedText();
    }
    QScrollBar* bar = logm->verticalScrollBar();
    bar->setValue(bar->maximum());
}

bool TVorlanKVTx::askYesNo(const QString& caption, const QString& text)
{
    if (m_questionHook)
        return m_questionHook(caption, text);
    QMessageBox box(QMessageBox::Question, caption, boxText(text), QMessageBox::Yes | QMessageBox::No, this);
    m_question = &box;
    const bool yes = box.exec() == QMessageBox::Yes;
    m_question.clear();
    return yes;
}

void TVorlanKVTx::showMessage(const QString& text)
{
    plainMessage(m_appTitle, text);
}

void TVorlanKVTx::plainMessage(const QString& caption, const QString& text)
{
    if (m_messageHook) {
        m_messageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, boxText(text), QMessageBox::Ok, this);
    box.exec();
}

QString TVorlanKVTx::addressText() const
{
    return m_comm->adre->text();
}

QString TVorlanKVTx::portText() const
{
    return m_comm->prte->text();
}

// --- Commands ---

void TVorlanKVTx::ConnectMNClick()
{
    if (m_line)
        m_line->connectLine();
    else
        m_core->ConnectMNClick();
    updateFindMetersPolling(); // the poll thread exists from here on, before its first notice
}

void TVorlanKVTx::DisconnectMNClick()
{
    if (m_line)
        m_line->disconnectLine();
    else
        m_core->DisconnectMNClick();
    updateFindMetersPolling();
}

void TVorlanKVTx::findMetersMNClick()
{
    if (m_findMeters) {
        m_findMeters->raise();
        m_findMeters->activateWindow();
        return;
    }
    // Beside the window, not modal: Disconnect stays at hand while it is open.
    auto* dialog = new FindMetersDialog(m_core->settings(), this);
    dialog->setObjectName(QStringLiteral("findMetersDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &FindMetersDialog::logMetersRequested, this, &TVorlanKVTx::logFoundMeters);
    m_findMeters = dialog;
    updateFindMetersPolling();
    dialog->show();
}

FindMetersDialog* TVorlanKVTx::findMetersDialog() const
{
    return m_findMeters.data();
}

bool TVorlanKVTx::polling() const
{
    if (m_line)
        return m_line->linePolls();
    return !m_connectEnabled || m_core->pollThreadAlive();
}

void TVorlanKVTx::updateFindMetersPolling()
{
    if (!m_findMeters)
        return;
    const bool now = polling();
    if (now != m_findMeters->linePolling())
        m_findMeters->setLinePolling(now);
    // A poll thread that ended by itself tells nobody once it has finished: looked at again
    // shortly while its notice has come and the thread is not yet done.
    if (!m_line && m_connectEnabled && m_core->pollThreadAlive()) {
        if (!m_pollingCheck) {
            m_pollingCheck = new QTimer(this);
            m_pollingCheck->setSingleShot(true);
            m_pollingCheck->setInterval(200);
            connect(m_pollingCheck, &QTimer::timeout, this, &TVorlanKVTx::updateFindMetersPolling);
        }
        m_pollingCheck->start();
    }
}

void TVorlanKVTx::logFoundMeters(const BusScanRequest& line)
{
    if (!m_lineStarter || line.units.isEmpty())
        return;
    Settings lineSettings = m_core->settings();
    line.applyTo(lineSettings);
    m_lineStarter(lineSettings, line.units);
}

void TVorlanKVTx::MenuItem1Click()
{
    close(); // exactly as the title-bar button: close query, then close
}

void TVorlanKVTx::mu_mnClick()
{
    if (m_line)
        showPage(Page::Main); // a meter of a line never switches pages by itself
    else
        m_core->mu_mnClick();
}

void TVorlanKVTx::graph_mnClick()
{
    showPage(Page::Graph);
}

void TVorlanKVTx::modN_mnClick(int slot)
{
    showPage(static_cast<Page>(pageIndex(Page::Module1) + slot - 1));
}

void TVorlanKVTx::comm_mnClick()
{
    showPage(Page::Comm);
}

void TVorlanKVTx::cyclePage(int step)
{
    const int count = m_unitsPC->count();
    int index = m_unitsPC->currentIndex();
    for (int i = 0; i < count; ++i) {
        index = (index + step + count) % count;
        if (m_unitsPC->isTabEnabled(index) && m_unitsPC->isTabVisible(index)) {
            m_unitsPC->setCurrentIndex(index);
            return;
        }
    }
}

void TVorlanKVTx::prgmnClick()
{
    prgmnClick(QGuiApplication::queryKeyboardModifiers());
}

void TVorlanKVTx::prgmnClick(Qt::KeyboardModifiers held)
{
    m_forceExitMN->setVisible(held & (Qt::ControlModifier | Qt::ShiftModifier));
    const QString hint = QStringLiteral("Open: ") + m_core->image().dataFolder();
    m_openfolderMN->setStatusTip(hint);
    m_openfolderMN->setToolTip(hint);
}

QString TVorlanKVTx::HelpText()
{
    return QStringLiteral("Run program and Connect to the instrument.\r\n"
                          "For RS485 specify communication parameters on the command line. Tab \"Comm.\" "
                          "provides general tool for sending Modbus commands to connected device.\r\n\r\n") +
           CommandLineHelp();
}

void TVorlanKVTx::helpmniClick()
{
    setApplicationTitle(DesignCaption);
    plainMessage(m_appTitle, HelpText());
}

void TVorlanKVTx::aboutmniClick()
{
    setApplicationTitle(DesignCaption);
    plainMessage(m_appTitle, AboutText());
}

bool TVorlanKVTx::openUrl(const QUrl& url)
{
    if (m_urlOpener)
        return m_urlOpener(url);
    return QDesktopServices::openUrl(url);
}

void TVorlanKVTx::openfolderMNClick()
{
    QString folder = m_core->image().dataFolder();
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    // The desktop's opener starts a file manager even for a folder that does not exist yet, so
    // the folder is checked first; before the first save it falls back to the company folder.
    if (!folder.isEmpty() && QDir(folder).exists() && openUrl(QUrl::fromLocalFile(folder)))
        return;
    (void)openUrl(QUrl::fromLocalFile(CompanyFolder()));
}

void TVorlanKVTx::historyMNClick()
{
    const QString error =
        StartHistoryViewer(QCoreApplication::applicationDirPath(), m_core->image().dataFolder(), m_programStarter);
    if (!error.isEmpty())
        plainMessage(m_appTitle, error);
}

QString TVorlanKVTx::FirewallQuestionText()
{
    return QStringLiteral(
        "Do you want to add execption to Windows Firewall?\n\n"
        "This has to be done once, only in case when this program can't communicate on the Network.");
}

QString TVorlanKVTx::FirewallCommandParameters(const QString& programPath)
{
    return QStringLiteral("/k \"netsh advfirewall firewall add rule name=\"Vorlan KVTx\" dir=in action=allow "
                          "program=\"") +
           programPath +
           QStringLiteral("\" enable=yes & netsh advfirewall firewall add rule name=\"Vorlan KVTx\" dir=out "
                          "action=allow program=\"") +
           programPath + QStringLiteral("\" enable=yes && timeout /t 10 && exit\"");
}

QString TVorlanKVTx::LinuxFirewallText()
{
    return QStringLiteral(
        "Nothing needs to be changed on Linux.\n\n"
        "This program is a Modbus TCP client: it opens the connection to the instrument itself, and Linux "
        "firewalls let outgoing connections pass unless they are set up to filter outgoing traffic.\n\n"
        "Only if this computer's firewall filters outgoing traffic, allow TCP connections to the "
        "instrument's port (502 unless the instrument uses another), for example:\n"
        "  ufw:        sudo ufw allow out 502/tcp\n"
        "  firewalld:  sudo firewall-cmd --permanent --direct --add-rule ipv4 filter OUTPUT 0 "
        "-p tcp --dport 502 -j ACCEPT\n"
        "              sudo firewall-cmd --reload");
}

void TVorlanKVTx::FWopeMNClick()
{
    if (m_questionHook ? !m_questionHook(windowCaption(), FirewallQuestionText())
                       : QMessageBox::question(this, windowCaption(), FirewallQuestionText(),
                                               QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
#ifdef Q_OS_WIN
    const QString exe = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QString params = FirewallCommandParameters(exe);
    // Started elevated; the result is not reported.
    ShellExecuteW(reinterpret_cast<HWND>(winId()), L"runas", L"cmd",
                  reinterpret_cast<LPCWSTR>(params.utf16()), L"", SW_SHOWNORMAL);
#else
    if (m_messageHook) {
        m_messageHook(windowCaption(), LinuxFirewallText());
        return;
    }
    QMessageBox box(QMessageBox::Information, windowCaption(), LinuxFirewallText(), QMessageBox::Ok, this);
    box.exec();
#endif
}

void TVorlanKVTx::ForceExitMNClick()
{
    // At once, without question, save or disconnect; threads end with the process.
    std::_Exit(1);
}

} // namespace kvtx
