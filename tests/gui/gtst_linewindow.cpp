// A line of meters in the window: the simulator plays four meters on one multi-drop serial
// line (a pseudo-terminal pair); the window logs all of them and shows one. One line runs for
// the whole test, its cases in order: the Meters page and the meters' states, choosing a meter,
// a relay and the request tool reaching one address only, the online address change, and the
// close that saves every meter.

#include "guirig.h"

#include "../comm/pollharness.h"
#include "../integration/headlessrig.h"

#include "control/gui/commpage.h"
#include "display/gui/meterspage.h"
#include "line/lineoptions.h"
#include "line/lineoverview.h"
#include "line/linestation.h"
#include "shell/commandline.h"
#include "shell/gui/linewindow.h"

#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

using namespace kvtx;
using kvtx::test::GuiRig;

namespace {

constexpr int Wait = 15000;
constexpr int Units = 4;

// Rows of every day file in a folder (comment lines left out).
int rowsIn(const QString& folder)
{
    int rows = 0;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                ++rows;
        }
    }
    return rows;
}

} // namespace

class TstLineWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void theMetersPageListsEveryMeterAndItsState();
    void choosingAMeterShowsItsValues();
    void aRelayReachesTheChosenMeterOnly();
    void theRequestToolReachesTheAddressInItsField();
    void theOnlineAddressChangeChoosesAMeterOfTheLine();
    void disconnectAndConnectActOnTheLine();
    void closingSavesEveryMeter();

private:
    [[nodiscard]] QString cell(int row, int column) const
    {
        const QTableWidgetItem* item = m_lineWindow->page()->table()->item(row, column);
        return item ? item->text() : QString();
    }
    [[nodiscard]] QString label(const char* name) const { return m_rig->find<QLabel>(name)->text(); }
    // The simulator's verbose lines that begin so.
    [[nodiscard]] QStringList simLines(const QString& start)
    {
        m_sim.pump(20);
        QStringList out;
        for (const QString& l : m_sim.out())
            if (l.startsWith(start))
                out << l;
        return out;
    }
    void simCommand(const QString& command, const QString& answer)
    {
        m_sim.process().write((command + QLatin1Char('\n')).toLatin1());
        QVERIFY(m_sim.waitOut([&](const QString& l) { return l == answer; }, 5000));
    }

    QTemporaryDir m_home;
    kvtx::testing::PtyPair m_pty;
    kvtx::headless::LineProcess m_sim;
    std::unique_ptr<GuiRig> m_rig;
    std::unique_ptr<LineWindow> m_lineWindow;
};

void TstLineWindow::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Every meter's data folder goes under the home folder.
    qputenv("HOME", m_home.path().toLocal8Bit());
    const QString sim = qEnvironmentVariable("KVTX_SIM");
    QVERIFY2(!sim.isEmpty() && QFile::exists(sim), "KVTX_SIM must name the kvtx-sim binary");
    QVERIFY(m_pty.start());
    QVERIFY(m_sim.start(sim, {QStringLiteral("--rtu"), m_pty.a(), QStringLiteral("--baud"), QStringLiteral("19200"),
                              QStringLiteral("--units"), QStringLiteral("1-%1").arg(Units), QStringLiteral("--fixed"),
                              QStringLiteral("--verbose")}));
    QVERIFY(m_sim.waitOut([](const QString& l) { return l.startsWith(QLatin1String("UNITS ")); }, Wait));

    m_rig = std::make_unique<GuiRig>();
    const QStringList params{QStringLiteral("/r"), QStringLiteral("//port=") + m_pty.b(), QStringLiteral("/b"),
                             QStringLiteral("19200"), QStringLiteral("/s"), QStringLiteral("0"),
                             QStringLiteral("/meters"), QStringLiteral("1-%1").arg(Units)};
    Settings settings;
    (void)ApplyCommandLine(params, settings);
    settings.StartTime = QDateTime::currentDateTime().addDays(-1); // saves are not too early
    const LineOptionsResult options = ReadLineOptions(params, settings);
    QVERIFY(options.options);
    m_lineWindow = std::make_unique<LineWindow>(*m_rig->window, SystemClock::instance());
    m_lineWindow->startLine(settings, *options.options); // the one call
}

void TstLineWindow::cleanupTestCase()
{
    m_lineWindow.reset();
    m_rig.reset();
}

void TstLineWindow::theMetersPageListsEveryMeterAndItsState()
{
    TVorlanKVTx& window = *m_rig->window;
    // The first page of a line, with its menu item beside the page items.
    QVERIFY(window.metersPageShown());
    const QList<QAction*> bar = window.menuBar()->actions();
    QCOMPARE(bar.indexOf(m_rig->action("meters_mn")) + 1, bar.indexOf(m_rig->action("mu_mn")));
    QCOMPARE(m_lineWindow->page()->table()->rowCount(), Units);
    for (int u = 1; u <= Units; ++u) {
        QCOMPARE(cell(u - 1, LineOverview::Id), QStringLiteral("b-DEV_%1").arg(u));
        QTRY_VERIFY2_WITH_TIMEOUT(cell(u - 1, LineOverview::State).startsWith(QLatin1String("online since ")),
                                  qPrintable(cell(u - 1, LineOverview::State)), Wait);
    }
    // Once identified and measured: family and modules, values, the age of the last answer.
    QTRY_VERIFY_WITH_TIMEOUT(!cell(1, LineOverview::Power).isEmpty(), Wait);
    QVERIFY2(cell(1, LineOverview::Family).startsWith(QLatin1String("KVT3: QM4.0100")), qPrintable(cell(1, 1)));
    QVERIFY(!cell(1, LineOverview::Age).isEmpty());
    QVERIFY(!m_lineWindow->page()->lineLabel()->text().isEmpty());

    // A meter that goes silent goes offline, and comes back when it answers again.
    simCommand(QStringLiteral("unit 2 silent"), QStringLiteral("UNIT 2 SILENT"));
    QTRY_VERIFY2_WITH_TIMEOUT(cell(1, LineOverview::State).startsWith(QLatin1String("offline since ")) ||
                                  cell(1, LineOverview::State).startsWith(QLatin1String("probing since ")),
                              qPrintable(cell(1, LineOverview::State)), Wait);
    QVERIFY(cell(1, LineOverview::Errors).toInt() >= 3);
    QVERIFY(cell(0, LineOverview::State).startsWith(QLatin1String("online"))); // the others go on
    simCommand(QStringLiteral("unit 2 answer"), QStringLiteral("UNIT 2 ANSWERS"));
    QTRY_VERIFY2_WITH_TIMEOUT(cell(1, LineOverview::State).startsWith(QLatin1String("online since ")),
                              qPrintable(cell(1, LineOverview::State)), Wait);
}

void TstLineWindow::choosingAMeterShowsItsValues()
{
    TVorlanKVTx& window = *m_rig->window;
    QTableWidget* table = m_lineWindow->page()->table();
    // Meter 1 is chosen first; meter u draws u times its current.
    QCOMPARE(window.meterName(), QStringLiteral("b-DEV_1"));
    const QRect rect = table->visualItemRect(table->item(2, LineOverview::Id));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(m_lineWindow->chosen(), 2);
    QCOMPARE(window.activePage(), Page::Main);
    QCOMPARE(window.meterName(), QStringLiteral("b-DEV_3"));
    QVERIFY2(window.windowCaption().endsWith(QLatin1String(" - b-DEV_3")), qPrintable(window.windowCaption()));
    // Its values at once (kept while it was hidden), and as they come.
    QVERIFY2(label("L_a01").contains(QLatin1String("15.75")), qPrintable(label("L_a01")));
    QVERIFY2(label("L_v01").contains(QLatin1String("230.50")), qPrintable(label("L_v01")));
    QTest::qWait(1500);
    QVERIFY2(label("L_a01").contains(QLatin1String("15.75")), qPrintable(label("L_a01")));
    // Its own log and its own module pages.
    QVERIFY(window.commPage()->Logm->toPlainText().contains(QLatin1String("Save period")));
    QCOMPARE(window.commPage()->devSPE->value(), 3);
}

void TstLineWindow::aRelayReachesTheChosenMeterOnly()
{
    QAction* do1 = m_rig->action("DO1mni");
    QTRY_VERIFY_WITH_TIMEOUT(do1->isEnabled(), Wait);
    QVERIFY(simLines(QStringLiteral("REQ unit=")).filter(QStringLiteral(" fn=5 ")).isEmpty());
    do1->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(simLines(QStringLiteral("REQ unit=")).filter(QStringLiteral(" fn=5 ")).size(), 1,
                              Wait);
    QCOMPARE(simLines(QStringLiteral("REQ unit=")).filter(QStringLiteral(" fn=5 ")).first(),
             QStringLiteral("REQ unit=3 fn=5 reg=0 val=65280"));
    QTRY_VERIFY_WITH_TIMEOUT(do1->text() == QStringLiteral("DO&1 ON !"), Wait);
    // Another meter's relay caption stays its own.
    m_lineWindow->choose(0);
    QCOMPARE(do1->text(), QStringLiteral("do&1 off !"));
    m_lineWindow->choose(2);
    QCOMPARE(do1->text(), QStringLiteral("DO&1 ON !"));
}

void TstLineWindow::theRequestToolReachesTheAddressInItsField()
{
    CommPage* page = m_rig->window->commPage();
    QTRY_VERIFY_WITH_TIMEOUT(page->sendcmdb->isEnabled(), Wait);
    page->devSPE->setValue(4);
    page->funcSPE->setValue(3);
    page->regSPE->setValue(0x1234);
    page->dataSPE->setValue(1);
    page->sendcmdb->click();
    QTRY_COMPARE_WITH_TIMEOUT(simLines(QStringLiteral("REQ unit=")).filter(QStringLiteral(" reg=4660 ")).size(), 1,
                              Wait);
    QCOMPARE(simLines(QStringLiteral("REQ unit=")).filter(QStringLiteral(" reg=4660 ")).first(),
             QStringLiteral("REQ unit=4 fn=3 reg=4660 val=1"));
    QCOMPARE(m_lineWindow->chosen(), 2); // the field is not a choice of meter
}

void TstLineWindow::theOnlineAddressChangeChoosesAMeterOfTheLine()
{
    TVorlanKVTx& window = *m_rig->window;
    CommPage* page = window.commPage();
    QAction* change = m_rig->action("changeDevAddrMN");
    page->devSPE->setValue(2);
    change->trigger();
    QCOMPARE(m_lineWindow->chosen(), 1);
    QCOMPARE(window.statusText(), QStringLiteral(" RTU device address Changed: 2"));
    page->devSPE->setValue(9);
    QCOMPARE(m_lineWindow->chosen(), 1);
    QCOMPARE(window.statusText(), QStringLiteral(" Address 9 is not on this line; it serves 1-4"));
    QCOMPARE(int(m_lineWindow->line()->stations().size()), Units); // the polled set stays
    change->trigger(); // off: the meter chosen before
    QCOMPARE(m_lineWindow->chosen(), 2);
    QCOMPARE(window.statusText(), QStringLiteral(" RTU device address Restored: 3"));
}

void TstLineWindow::disconnectAndConnectActOnTheLine()
{
    QAction* connectMN = m_rig->action("ConnectMN");
    QAction* disconnectMN = m_rig->action("DisconnectMN");
    QVERIFY(!connectMN->isEnabled());
    disconnectMN->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(connectMN->isEnabled(), Wait);
    QVERIFY(!disconnectMN->isEnabled());
    QVERIFY(!m_lineWindow->line()->running());
    const qsizetype asked = simLines(QStringLiteral("REQ unit=")).size();
    m_sim.pump(800); // longer than a measurement period: the line is quiet
    QCOMPARE(simLines(QStringLiteral("REQ unit=")).size(), asked);
    connectMN->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!connectMN->isEnabled(), Wait);
    for (int u = 1; u <= Units; ++u)
        QTRY_VERIFY_WITH_TIMEOUT(cell(u - 1, LineOverview::State).startsWith(QLatin1String("online since ")), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(simLines(QStringLiteral("REQ unit=")).size() > asked, Wait);
}

void TstLineWindow::closingSavesEveryMeter()
{
    TVorlanKVTx& window = *m_rig->window;
    QVERIFY(!m_rig->action("ConnectMN")->isEnabled());
    QVERIFY(window.close());
    QCOMPARE(m_rig->questions.size(), 1); // asked once, for the line
    QVERIFY(m_lineWindow->closeProblems().isEmpty());
    m_sim.pump(200);
    for (int u = 1; u <= Units; ++u) {
        const int answered = int(m_sim.out().count(QStringLiteral("ANSWER unit=%1 fn=4 reg=6").arg(u)));
        QVERIFY(answered > 0);
        const QString folder = m_home.path() + QStringLiteral("/Documents/Kestrimo/KVT3/b-DEV_%1").arg(u);
        QCOMPARE(rowsIn(folder), answered);
    }
}

QTEST_MAIN(TstLineWindow)
#include "gtst_linewindow.moc"
