// The main window as a frame: components, menus, pages, lifecycle and the shell's commands.

#include "guirig.h"

#include "comm/datafolder.h"
#include "control/gui/commpage.h"
#include "display/commlog.h"
#include "shell/commandline.h"
#include "shell/versioninfo.h"

#include <QDirIterator>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>

using namespace kvtx;
using kvtx::test::GuiRig;

class TstMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void componentsHaveTheirNamesAndTexts_data();
    void componentsHaveTheirNamesAndTexts();
    void menuItemsHaveCaptionsAndHints_data();
    void menuItemsHaveCaptionsAndHints();
    void menuBarOrderWithHelpAtTheRight();
    void subMenusInOrder();
    void windowIsFixedSizeWithClientArea();
    void valueLabelsFormTheGrid();

    void formShowSeedsTheCommunicationPage();
    void pageCommandsShowOnlyEnabledListedPages();
    void ctrlTabCyclesThroughAvailablePages();
    void noCommDisablesCommunication();
    void logKeepsTheCoreLinesAndScrollsToEnd();
    void captionAndApplicationTitleWhileMinimized();

    void closeWhileDisconnectedAsksNothing();
    void closeWhileConnected_data();
    void closeWhileConnected();
    void exitMenuClosesLikeTheTitleBar();
    void endOfSessionClosesWithoutQuestion();

    void helpAndAboutShowPlainBoxes();
    void f1ReleaseShowsHelpOnce();
    void helpMenuOpeningSetsFolderHintAndForceExit();
    void openFolderFallsBackToCompanyFolder();
    void firewallAsksWithCurrentCaption_data();
    void firewallAsksWithCurrentCaption();
    void firewallCommandTextForWindows();
    void forceExitEndsAtOnceWithCode1();
};

void TstMainWindow::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Child mode of forceExitEndsAtOnceWithCode1: the process must end inside this call.
    if (qEnvironmentVariableIsSet("KVTX_GTST_FORCE_EXIT")) {
        GuiRig rig;
        rig.core->AddLogLine(QStringLiteral("not written anywhere"));
        rig.action("ForceExitMN")->setVisible(true);
        rig.action("ForceExitMN")->trigger();
        qFatal("Force Exit returned");
    }
}

void TstMainWindow::componentsHaveTheirNamesAndTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hint");

    QTest::newRow("unitsPC") << "unitsPC"
                             << "QTabWidget"
                             << ""
                             << "";
    QTest::newRow("kvtxstb") << "kvtxstb"
                             << "QStatusBar"
                             << ""
                             << "";
    QTest::newRow("Logm") << "Logm"
                          << "QPlainTextEdit"
                          << ""
                          << "";
    QTest::newRow("adre") << "adre"
                          << "QLineEdit"
                          << "192.168.7.1"
                          << " IP Address or Hostname ";
    QTest::newRow("prte") << "prte"
                          << "QLineEdit"
                          << "502"
                          << " TCP Port ";
    QTest::newRow("DevHED") << "DevHED"
                            << "QLineEdit"
                            << "01"
                            << "Device Address HEX ";
    QTest::newRow("Edit4") << "Edit4"
                           << "QLineEdit"
                           << "04"
                           << "function HEX ";
    QTest::newRow("Edit5") << "Edit5"
                           << "QLineEdit"
                           << "0006"
                           << "register no HEX ";
    QTest::newRow("Edit6") << "Edit6"
                           << "QLineEdit"
                           << "0002"
                           << " length or data HEX ";
    QTest::newRow("devSPE") << "devSPE"
                            << "QSpinBox"
                            << "1"
                            << " Device Address DEC ";
    QTest::newRow("funcSPE") << "funcSPE"
                             << "QSpinBox"
                             << "4"
                             << " function DEC ";
    QTest::newRow("regSPE") << "regSPE"
                            << "QSpinBox"
                            << "6"
                            << " register no DEC ";
    QTest::newRow("dataSPE") << "dataSPE"
                             << "QSpinBox"
                             << "2"
                             << " length or data DEC ";
    QTest::newRow("sendcmdb") << "sendcmdb"
                              << "QPushButton"
                              << "Se&nd"
                              << "send command";
    QTest::newRow("cmdLB") << "cmdLB"
                           << "QLabel"
                           << ">"
                           << "";
    QTest::newRow("M1Lab") << "M1Lab"
                           << "QLabel"
                           << "Module 1"
                           << "";
    QTest::newRow("M4Lab") << "M4Lab"
                           << "QLabel"
                           << "Module 4"
                           << "";
    QTest::newRow("GrafIM") << "GrafIM"
                            << "kvtx::GraphImage"
                            << ""
                            << "";
    QTest::newRow("Label1") << "Label1"
                            << "QLabel"
                            << "Voltage L-N"
                            << "";
    QTest::newRow("Label8") << "Label8"
                            << "QLabel"
                            << "Energy (Total)"
                            << "";
    QTest::newRow("L_v01") << "L_v01"
                           << "kvtx::HoverLabel"
                           << "000.00V"
                           << "Voltage L1";
    QTest::newRow("L_pf0T") << "L_pf0T"
                            << "kvtx::HoverLabel"
                            << "0.000"
                            << "Power Factor";
    QTest::newRow("L_p0T_max") << "L_p0T_max"
                               << "QLabel"
                               << ""
                               << " Power - Maximum ";
    QTest::newRow("L_S0T_min") << "L_S0T_min"
                               << "QLabel"
                               << ""
                               << " Apparent Power - Minimum ";
    QTest::newRow("L_U0T_max") << "L_U0T_max"
                               << "QLabel"
                               << ""
                               << " Mean Voltage - Maximum ";
}

void TstMainWindow::componentsHaveTheirNamesAndTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QString, hint);
    GuiRig rig;
    QWidget* w = rig.window->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    if (!text.isEmpty()) {
        if (auto* label = qobject_cast<QLabel*>(w))
            QCOMPARE(label->text(), text);
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            QCOMPARE(edit->text(), text);
        else if (auto* spin = qobject_cast<QSpinBox*>(w))
            QCOMPARE(QString::number(spin->value()), text);
        else if (auto* button = qobject_cast<QPushButton*>(w))
            QCOMPARE(button->text(), text);
    }
    // Hints show as tool tips and, through the auto-hint, in the status bar.
    QCOMPARE(w->toolTip(), hint);
    QCOMPARE(w->statusTip(), hint);
}

void TstMainWindow::menuItemsHaveCaptionsAndHints_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("visible");

    QTest::newRow("file_mn") << "file_mn"
                             << "&File"
                             << "" << true << true;
    QTest::newRow("ConnectMN") << "ConnectMN"
                               << "&Connect!"
                               << " connect to device " << true << true;
    QTest::newRow("DisconnectMN") << "DisconnectMN"
                                  << "&Disconnect!"
                                  << " disconnect from connected device " << true << true;
    QTest::newRow("comm_mn") << "comm_mn"
                             << "Co&mmunication..."
                             << "Show communication dialog" << true << true;
    QTest::newRow("changeDevAddrMN")
        << "changeDevAddrMN"
        << "Change &Device Address online"
        << " change RTU device address to one used in Communication window  while working online " << true
        << true;
    QTest::newRow("findMetersMN") << "findMetersMN"
                                  << "&Find Meters..."
                                  << " find the meters that answer on the line " << true << true;
    QTest::newRow("MenuItem1") << "MenuItem1"
                               << "E&xit"
                               << "Close program" << true << true;
    QTest::newRow("MenuItem2") << "MenuItem2"
                               << "|"
                               << "" << false << true;
    QTest::newRow("mu_mn") << "mu_mn"
                           << "&KVTx"
                           << "Main unit" << true << true;
    QTest::newRow("graph_mn") << "graph_mn"
                              << "&Graph"
                              << "Graph of measured values" << true << true;
    QTest::newRow("mod1_mn") << "mod1_mn"
                             << "QM0&1"
                             << "First module" << true << true;
    QTest::newRow("mod2_mn") << "mod2_mn"
                             << "QM0&2"
                             << "Second module" << true << true;
    QTest::newRow("mod3_mn") << "mod3_mn"
                             << "QM0&3"
                             << "Third module" << true << true;
    QTest::newRow("mod4_mn") << "mod4_mn"
                             << "QM0&4"
                             << "Fourth module" << true << true;
    QTest::newRow("MenuItem7") << "MenuItem7"
                               << "|"
                               << "" << false << true;
    QTest::newRow("DO1mni") << "DO1mni"
                            << "&DO1"
                            << "Relay 1" << true << true;
    QTest::newRow("DO2mni") << "DO2mni"
                            << "D&O2"
                            << "Relay 2" << true << true;
    QTest::newRow("prgmn") << "prgmn"
                           << "&Help"
                           << "Help and tools" << true << true;
    QTest::newRow("aboutmni1") << "aboutmni1"
                               << "About..."
                               << "" << true << true;
    QTest::newRow("helpmni") << "helpmni"
                             << "Help..."
                             << "" << true << true;
    QTest::newRow("openfolderMN") << "openfolderMN"
                                  << "Open Folder with Data"
                                  << " dir " << true << true;
    QTest::newRow("historyMN") << "historyMN"
                               << "History..."
                               << " show the recorded days of this folder " << true << true;
    QTest::newRow("FWopeMN") << "FWopeMN"
                             << "Allow program in Windows Firewall!"
                             << " open TCP/IP in Windows Firewall, requires Administrator privilege " << true
                             << true;
    QTest::newRow("ForceExitMN") << "ForceExitMN"
                                 << "&Force Exit "
                                 << "Terminate app immediately" << false << false; // hidden, so not enabled
}

void TstMainWindow::menuItemsHaveCaptionsAndHints()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, hint);
    QFETCH(bool, enabled);
    QFETCH(bool, visible);
    GuiRig rig;
    QAction* a = rig.window->findChild<QAction*>(name);
    QVERIFY2(a, qPrintable(name));
    QCOMPARE(a->text(), caption);
    QCOMPARE(a->statusTip(), hint);
    QCOMPARE(a->isEnabled(), enabled);
    QCOMPARE(a->isVisible(), visible);
    if (!hint.isEmpty()) {
        // With the auto-hint the hint replaces the status-bar text while the item is under the mouse.
        a->showStatusText(rig.window.get());
        QCOMPARE(rig.window->statusText(), hint);
    }
    if (name == QLatin1String("helpmni"))
        QCOMPARE(a->shortcut(), QKeySequence(Qt::Key_F1));
    if (name == QLatin1String("changeDevAddrMN")) {
        QVERIFY(a->isCheckable());
        QVERIFY(!a->isChecked());
    }
}

void TstMainWindow::menuBarOrderWithHelpAtTheRight()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    QMenuBar* bar = rig.window->menuBar();
    QStringList names;
    for (QAction* a : bar->actions()) {
        if (!a->isSeparator())
            names << a->objectName();
    }
    const QStringList expected = {"file_mn", "MenuItem2", "mu_mn",  "mod1_mn", "mod2_mn", "mod3_mn",
                                  "mod4_mn", "MenuItem7", "DO1mni", "DO2mni",  "prgmn"};
    QStringList withGraph = expected;
    withGraph.insert(3, QStringLiteral("graph_mn"));
    QCOMPARE(names, withGraph);

    // Help sits at the right end, the other entries from the left.
    const QRect help = bar->actionGeometry(rig.action("prgmn"));
    const QRect relay2 = bar->actionGeometry(rig.action("DO2mni"));
    QVERIFY2(help.right() >= bar->width() - 12,
             qPrintable(QStringLiteral("help ends at %1 of %2").arg(help.right()).arg(bar->width())));
    QVERIFY(help.left() > relay2.right() + 100);
    QVERIFY(bar->actionGeometry(rig.action("file_mn")).left() < 12);
}

void TstMainWindow::subMenusInOrder()
{
    GuiRig rig;
    auto namesOf = [](QMenu* menu) {
        QStringList names;
        for (QAction* a : menu->actions())
            names << (a->isSeparator() ? QStringLiteral("-") + a->objectName() : a->objectName());
        return names;
    };
    QCOMPARE(namesOf(rig.action("file_mn")->menu()),
             QStringList({"ConnectMN", "DisconnectMN", "-MenuItem4", "comm_mn", "changeDevAddrMN", "findMetersMN",
                          "-N1", "MenuItem1"}));
    QCOMPARE(namesOf(rig.action("prgmn")->menu()),
             QStringList({"aboutmni1", "helpmni", "-Separator1", "openfolderMN", "historyMN", "FWopeMN",
                          "-MenuItem3", "ForceExitMN"}));
}

void TstMainWindow::windowIsFixedSizeWithClientArea()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    TVorlanKVTx& w = *rig.window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Vorlan KVTx Energy Logger"));
    QVERIFY(!w.windowIcon().isNull());
    const double scale = std::max(1.0, w.logicalDpiY() / 96.0);
    // Pages and status bar make the 733 x 185 client area; the menu bar comes on top of it.
    QCOMPARE(w.centralWidget()->width(), int(std::lround(733 * scale)));
    QCOMPARE(w.centralWidget()->height() + w.statusBar()->height(), int(std::lround(185 * scale)));
    QCOMPARE(w.statusBar()->height(), int(std::lround(23 * scale)));
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Tabs are hidden; the pages are in their order.
    QTabWidget* pc = w.pages();
    QVERIFY(!pc->tabBar()->isVisible());
    QStringList pages;
    for (int i = 0; i < pc->count(); ++i)
        pages << pc->widget(i)->objectName();
    QCOMPARE(pages, QStringList({"muTS", "grafTS", "mod1TS", "mod2TS", "mod3TS", "mod4TS", "CommTS"}));
    QCOMPARE(w.statusText(), QStringLiteral(" KVTx Modbus TCP communication logger "));
    QCOMPARE(w.applicationTitle(), QStringLiteral(" KVTx Modbus TCP communication logger "));
}

void TstMainWindow::valueLabelsFormTheGrid()
{
    GuiRig rig;
    QWidget* page = rig.find<QWidget>("muTS");
    auto* grid = qobject_cast<QGridLayout*>(page->layout());
    QVERIFY(grid);
    const char* const rows[5][8] = {
        {"L_v01", "L_v12", "L_a01", "L_p01", "L_q01", "L_s01", "L_pf01", "L_IAE"},
        {"L_v02", "L_v23", "L_a02", "L_p02", "L_q02", "L_s02", "L_pf02", "L_EAE"},
        {"L_v03", "L_v31", "L_a03", "L_p03", "L_q03", "L_s03", "L_pf03", "L_IRE"},
        {"L_freq", "", "L_a0N", "", "", "", "", "L_ERE"},
        {"L_v0A", "L_v0P", "L_a0A", "L_p0T", "L_q0T", "L_s0T", "L_pf0T", "L_AEN"},
    };
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 8; ++c) {
            QLayoutItem* item = grid->itemAtPosition(r + 1, c);
            const QString expected = QString::fromLatin1(rows[r][c]);
            QCOMPARE(item && item->widget() ? item->widget()->objectName() : QString(), expected);
        }
        QCOMPARE(grid->itemAtPosition(0, r)->widget()->objectName(), QStringLiteral("Label%1").arg(r + 1));
    }
    // The colours, converted from 0xBBGGRR.
    auto color = [&](const char* name) {
        return rig.find<QLabel>(name)->palette().color(QPalette::WindowText);
    };
    QCOMPARE(color("L_v01"), QColor(0x80, 0x00, 0x00)); // maroon
    QCOMPARE(color("L_v03"), QColor(0x60, 0x60, 0x60));
    QCOMPARE(color("L_v0A"), QColor(0x40, 0x00, 0x80));  // 0x800040
    QCOMPARE(color("L_a0N"), QColor(0x00, 0x00, 0x80));  // navy
    QCOMPARE(color("L_freq"), QColor(0x00, 0x80, 0x80)); // teal
    QVERIFY(rig.find<QLabel>("L_v01")->font().fixedPitch());
}

void TstMainWindow::formShowSeedsTheCommunicationPage()
{
    GuiRig rig(false);
    rig.settings.IpAddress = QStringLiteral("10.1.2.3");
    rig.settings.TcpPort = QStringLiteral("1502");
    rig.settings.setDeviceId(18);
    rig.settings.SavePeriod = 75;
    rig.window->pages()->setCurrentIndex(0);
    rig.window->show();
    auto* page = rig.window->commPage();
    QCOMPARE(rig.window->activePage(), Page::Comm);
    QCOMPARE(page->adre->text(), QStringLiteral("10.1.2.3"));
    QCOMPARE(page->prte->text(), QStringLiteral("1502"));
    QCOMPARE(page->devSPE->value(), 18);
    QCOMPARE(page->DevHED->text(), QStringLiteral("12"));
    QCOMPARE(rig.core->startupDeviceId(), quint8(18));
    // The design text is gone; the first line is the save period without time stamp.
    QCOMPARE(page->Logm->toPlainText(), QStringLiteral("Save period: 1m 15s"));
    // A second show (restoring the window) does not run it again.
    rig.window->hide();
    rig.window->show();
    QCOMPARE(page->Logm->document()->blockCount(), 1);
}

void TstMainWindow::pageCommandsShowOnlyEnabledListedPages()
{
    GuiRig rig;
    TVorlanKVTx& w = *rig.window;
    rig.action("graph_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Graph);
    rig.action("mu_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Main);
    rig.action("mod3_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Module3);
    rig.action("comm_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Comm);

    // A KVT1: one module page ("Internal"); the others cannot be shown.
    rig.image.setUnitIdent(0, QStringLiteral("KVT1 B"));
    rig.image.setUnitIdent(1, QStringLiteral("Internal"));
    rig.core->UpdatePageMenus(1);
    QCOMPARE(rig.action("mu_mn")->text(), QStringLiteral("KVT1 B"));
    QCOMPARE(rig.action("mod1_mn")->text(), QStringLiteral("Internal"));
    rig.action("mod2_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Comm);
    rig.action("mod1_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Module1);
    rig.action("mod4_mn")->trigger();
    QCOMPARE(w.activePage(), Page::Module1);

    // Not identified: no module page is listed.
    rig.core->UpdatePageMenus(0);
    rig.action("mod1_mn")->trigger();
    QVERIFY(w.activePage() != Page::Module1);
}

void TstMainWindow::ctrlTabCyclesThroughAvailablePages()
{
    GuiRig rig;
    rig.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
    TVorlanKVTx& w = *rig.window;
    rig.image.setUnitIdent(0, QStringLiteral("KVT1 B"));
    rig.image.setUnitIdent(1, QStringLiteral("Internal"));
    rig.core->UpdatePageMenus(1); // pages 2..4 gone
    w.showPage(Page::Main);
    QList<Page> seen;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(&w, Qt::Key_Tab, Qt::ControlModifier);
        seen << w.activePage();
    }
    QCOMPARE(seen, QList<Page>({Page::Graph, Page::Module1, Page::Comm, Page::Main}));
    QTest::keyClick(&w, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(w.activePage(), Page::Comm);
}

void TstMainWindow::noCommDisablesCommunication()
{
    GuiRig rig;
    QCOMPARE(rig.window->activePage(), Page::Comm); // where the window opens
    rig.core->dispatch(PN_NO_COMM, 0);
    QCOMPARE(rig.window->activePage(), Page::Main);
    QVERIFY(!rig.action("ConnectMN")->isVisible());
    QVERIFY(!rig.action("DisconnectMN")->isVisible());
    QVERIFY(!rig.action("comm_mn")->isEnabled());
    QVERIFY(!rig.action("findMetersMN")->isVisible()); // no line from the menu either
    QVERIFY(!rig.window->pages()->isTabEnabled(int(Page::Comm)));
    rig.window->showPage(Page::Main);
    rig.action("comm_mn")->trigger();
    rig.window->comm_mnClick();
    QCOMPARE(rig.window->activePage(), Page::Main);
}

void TstMainWindow::logKeepsTheCoreLinesAndScrollsToEnd()
{
    GuiRig rig;
    QPlainTextEdit* logm = rig.window->commPage()->Logm;
    for (int i = 0; i < 310; ++i)
        rig.core->AddLogLine(QStringLiteral("line %1").arg(i));
    rig.core->AddLogLine(QStringLiteral("two\nlines"));
    const QStringList& lines = rig.core->log().lines();
    QCOMPARE(logm->document()->blockCount(), int(lines.size()));
    QVERIFY(lines.size() < 300);
    QCOMPARE(logm->toPlainText(), lines.join(QLatin1Char('\n')));
    QVERIFY(logm->document()->lastBlock().text() == QStringLiteral("lines"));
    QVERIFY(logm->document()->firstBlock().text().endsWith(QStringLiteral("line 13")));
    QCOMPARE(logm->verticalScrollBar()->value(), logm->verticalScrollBar()->maximum());
}

void TstMainWindow::captionAndApplicationTitleWhileMinimized()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    TVorlanKVTx& w = *rig.window;
    w.setWindowCaption(QStringLiteral("Disconnected..."));
    w.setApplicationTitle(QStringLiteral("KVTx Logger - disconnected"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Disconnected..."));
    rig.core->dispatch(PN_MINIMIZE, 0);
    QTRY_VERIFY(w.isMinimized());
    QCOMPARE(w.windowTitle(), QStringLiteral("KVTx Logger - disconnected"));
    w.setApplicationTitle(QStringLiteral("12.50 A"));
    QCOMPARE(w.windowTitle(), QStringLiteral("12.50 A"));
    QCOMPARE(w.windowCaption(), QStringLiteral("Disconnected..."));
    w.showNormal();
    QTRY_VERIFY(!w.isMinimized());
    QCOMPARE(w.windowTitle(), QStringLiteral("Disconnected..."));
}

void TstMainWindow::closeWhileDisconnectedAsksNothing()
{
    GuiRig rig;
    QVERIFY(rig.window->close());
    QVERIFY(rig.questions.isEmpty());
    QVERIFY(!rig.window->isVisible());
    // The save refused because the program has just started; the handle is cleared.
    QCOMPARE(rig.window->statusText(), QStringLiteral(" Writing data to measurement file -3"));
    QCOMPARE(rig.hub.target(), nullptr);
}

void TstMainWindow::closeWhileConnected_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("No keeps the window") << false;
    QTest::newRow("Yes disconnects and closes") << true;
}

void TstMainWindow::closeWhileConnected()
{
    QFETCH(bool, answer);
    GuiRig rig;
    rig.answer = answer;
    rig.core->dispatch(PN_RUNNING, 0); // the connected state as the menu items hold it
    QVERIFY(!rig.window->isConnectEnabled());
    QCOMPARE(rig.window->close(), answer);
    QCOMPARE(rig.questions.size(), 1);
    QCOMPARE(rig.questions[0].caption, QStringLiteral("KVTx Logger"));
    QCOMPARE(rig.questions[0].text, QStringLiteral("Do you want to close?"));
    QCOMPARE(rig.window->isVisible(), !answer);
    if (answer) {
        QCOMPARE(rig.hub.target(), nullptr);
    } else {
        QVERIFY(!rig.window->isConnectEnabled());
        QCOMPARE(rig.hub.target(), static_cast<QObject*>(rig.core.get()));
    }
}

void TstMainWindow::exitMenuClosesLikeTheTitleBar()
{
    GuiRig rig;
    rig.answer = false;
    rig.core->dispatch(PN_RUNNING, 0);
    rig.action("MenuItem1")->trigger();
    QCOMPARE(rig.questions.size(), 1);
    QVERIFY(rig.window->isVisible());
    rig.answer = true;
    rig.action("MenuItem1")->trigger();
    QVERIFY(!rig.window->isVisible());
}

void TstMainWindow::endOfSessionClosesWithoutQuestion()
{
    GuiRig rig;
    rig.answer = false; // a question would keep the window
    rig.core->dispatch(PN_RUNNING, 0);
    // The session manager ends the message loop while the window is open.
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    QVERIFY(rig.questions.isEmpty());
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(rig.window->windowCaption(), QStringLiteral("End Session......."));
    QVERIFY(rig.window->statusText().startsWith(QStringLiteral(" Writing data to measurement file ")));
    QCOMPARE(rig.hub.target(), nullptr);

    // After a normal close the end of the loop changes nothing.
    GuiRig closed;
    QVERIFY(closed.window->close());
    const QString caption = closed.window->windowCaption();
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    QCOMPARE(closed.window->windowCaption(), caption);
}

void TstMainWindow::helpAndAboutShowPlainBoxes()
{
    GuiRig rig;
    rig.action("helpmni")->trigger();
    QCOMPARE(rig.messages.size(), 1);
    QCOMPARE(rig.messages[0].caption, QStringLiteral("Vorlan KVTx Energy Logger"));
    QCOMPARE(rig.window->applicationTitle(), QStringLiteral("Vorlan KVTx Energy Logger"));
    QCOMPARE(rig.messages[0].text,
             QStringLiteral(
                 "Run program and Connect to the instrument.\r\nFor RS485 specify communication parameters "
                 "on the command line. Tab \"Comm.\" provides general tool for sending Modbus commands to "
                 "connected device.\r\n\r\n") +
                 CommandLineHelp());
    QVERIFY(rig.messages[0].text.endsWith(QStringLiteral(" /n /nocomm : disable Communication tab")));

    rig.window->setApplicationTitle(QStringLiteral("something else"));
    rig.action("aboutmni1")->trigger();
    QCOMPARE(rig.messages.size(), 2);
    QCOMPARE(rig.messages[1].caption, QStringLiteral("Vorlan KVTx Energy Logger"));
    QCOMPARE(rig.messages[1].text, AboutText());
}

void TstMainWindow::f1ReleaseShowsHelpOnce()
{
    GuiRig rig;
    // F1 in a field of the communication page: the window previews the key; one box per key.
    QTest::keyClick(rig.window->commPage()->Edit5, Qt::Key_F1);
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY(rig.messages[0].text.startsWith(QStringLiteral("Run program and Connect")));
    QTest::keyClick(rig.window.get(), Qt::Key_F1);
    QCOMPARE(rig.messages.size(), 2);
    // Another key does nothing.
    QTest::keyClick(rig.window.get(), Qt::Key_F2);
    QCOMPARE(rig.messages.size(), 2);
}

void TstMainWindow::helpMenuOpeningSetsFolderHintAndForceExit()
{
    GuiRig rig;
    QAction* forceExit = rig.action("ForceExitMN");
    QMenu* help = rig.action("prgmn")->menu();
    QCOMPARE(rig.action("openfolderMN")->statusTip(), QStringLiteral(" dir "));
    // No modifier held: Force Exit stays hidden; the folder hint names the data folder.
    emit help->aboutToShow();
    QVERIFY(!forceExit->isVisible());
    QCOMPARE(rig.action("openfolderMN")->statusTip(), QStringLiteral("Open: ") + rig.image.dataFolder());
    rig.image.setDataFolder(QStringLiteral("/elsewhere/KVT3/127.0.0.1/"));
    emit help->aboutToShow();
    QCOMPARE(rig.action("openfolderMN")->statusTip(), QStringLiteral("Open: /elsewhere/KVT3/127.0.0.1/"));
    // Holding Ctrl or Shift while the menu opens shows it; the next opening without hides it.
    for (Qt::KeyboardModifiers held :
         {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::KeyboardModifiers(Qt::ShiftModifier),
          Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier)}) {
        rig.window->prgmnClick(held);
        QVERIFY(forceExit->isVisible());
        rig.window->prgmnClick(Qt::NoModifier);
        QVERIFY(!forceExit->isVisible());
    }
    rig.window->prgmnClick(Qt::AltModifier);
    QVERIFY(!forceExit->isVisible());
}

void TstMainWindow::openFolderFallsBackToCompanyFolder()
{
    GuiRig rig;
    // The folder exists: it is opened, without its trailing separator.
    rig.action("openfolderMN")->trigger();
    QCOMPARE(rig.openedUrls, QList<QUrl>({QUrl::fromLocalFile(rig.dataDir.path())}));

    // Not created yet: the company folder instead.
    rig.openedUrls.clear();
    rig.image.setDataFolder(rig.dataDir.path() + QStringLiteral("/not/yet/"));
    rig.action("openfolderMN")->trigger();
    QCOMPARE(rig.openedUrls, QList<QUrl>({QUrl::fromLocalFile(CompanyFolder())}));

    // The desktop cannot open it: the company folder too.
    rig.openedUrls.clear();
    rig.image.setDataFolder(rig.dataDir.path() + QLatin1Char('/'));
    rig.opensUrls = false;
    rig.action("openfolderMN")->trigger();
    QCOMPARE(rig.openedUrls,
             QList<QUrl>({QUrl::fromLocalFile(rig.dataDir.path()), QUrl::fromLocalFile(CompanyFolder())}));
}

void TstMainWindow::firewallAsksWithCurrentCaption_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("No does nothing") << false;
    QTest::newRow("Yes explains") << true;
}

void TstMainWindow::firewallAsksWithCurrentCaption()
{
    QFETCH(bool, answer);
    GuiRig rig;
    rig.answer = answer;
    rig.core->dispatch(PN_STOPPED, 0);
    rig.action("FWopeMN")->trigger();
    QCOMPARE(rig.questions.size(), 1);
    QCOMPARE(rig.questions[0].caption, QStringLiteral("Disconnected..."));
    QCOMPARE(rig.questions[0].text,
             QStringLiteral(
                 "Do you want to add execption to Windows Firewall?\n\nThis has to be done once, only in "
                 "case when this program can't communicate on the Network."));
    QCOMPARE(rig.messages.size(), answer ? 1 : 0);
    if (answer) {
        QCOMPARE(rig.messages[0].caption, QStringLiteral("Disconnected..."));
        QVERIFY(rig.messages[0].text.contains(QStringLiteral("ufw allow out 502/tcp")));
    }
}

void TstMainWindow::firewallCommandTextForWindows()
{
    QCOMPARE(
        TVorlanKVTx::FirewallCommandParameters(QStringLiteral("C:\\P\\kvtx.exe")),
        QStringLiteral("/k \"netsh advfirewall firewall add rule name=\"Vorlan KVTx\" dir=in action=allow "
                       "program=\"C:\\P\\kvtx.exe\" enable=yes & netsh advfirewall firewall add rule "
                       "name=\"Vorlan KVTx\" dir=out action=allow program=\"C:\\P\\kvtx.exe\" enable=yes && "
                       "timeout /t 10 && exit\""));
}

void TstMainWindow::forceExitEndsAtOnceWithCode1()
{
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KVTX_GTST_FORCE_EXIT"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home.path());
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("initTestCase")});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 1);
    // Nothing is written: no measurement file, no log output from the window.
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(!out.contains("not written anywhere"), out.constData());
    QVERIFY(!out.contains("Force Exit returned"));
    QVERIFY(!QDir(home.path() + QStringLiteral("/Documents")).exists());
    QDirIterator it(home.path() + QStringLiteral("/tmp"), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
}

QTEST_MAIN(TstMainWindow)
#include "gtst_mainwindow.moc"
