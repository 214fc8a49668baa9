// The program is stopped while the poll thread is in the middle of a measurement cycle. The
// thread finishes that cycle before it ends, so its sample reaches the recorder after the
// Disconnect has saved; the end of the program must still take it to the file. The meter
// answers a few hundred milliseconds late, so a stop lands inside a read; every measurement the
// meter answered (every read of the measured block, in its request log) must be a row.
#include "itst_faults_rig.h"

#include <QElapsedTimer>
#include <QTimer>

using namespace kvtx;
using namespace kvtx::faults;

namespace {

// The ways the program ends, as the window and the headless front end run them.
enum class StopPath
{
    CloseQuestion, // window: "Do you want to close?" Yes, then the close
    Signal,        // SIGTERM/SIGINT, window or headless: Disconnect, then the close
    EndOfSession,  // the desktop session ends: query, end, then the close
};

void stop(CoreRig& rig, StopPath path)
{
    switch (path) {
    case StopPath::CloseQuestion:
        QVERIFY(rig.core.FormCloseQuery());
        break;
    case StopPath::Signal:
        rig.core.beginShutdown();
        rig.core.DisconnectMNClick();
        break;
    case StopPath::EndOfSession:
        rig.core.QueryEndSession();
        rig.core.EndSession();
        break;
    }
    rig.core.FormClose();
}

// Reads of the 70 measured registers that the simulator answered (its request log).
int measuredReads(const SimProc& sim)
{
    return int(sim.lines.filter(QStringLiteral("reg=6 val=70")).size());
}

} // namespace

class TestFaultsShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closeDuringMeasurementCycle_data();
    void closeDuringMeasurementCycle();
    void stopsAtVariedPhases_data();
    void stopsAtVariedPhases();

private:
    // Starts the simulator (fixed values, request log) on TCP or a pty pair and connects.
    static bool connect(CoreRig& rig, SimProc& sim, PtyLine& line, bool rtu);
};

void TestFaultsShutdown::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

bool TestFaultsShutdown::connect(CoreRig& rig, SimProc& sim, PtyLine& line, bool rtu)
{
    const QStringList common{QStringLiteral("--fixed"), QStringLiteral("--verbose")};
    if (rtu) {
        const QString meterSide = rig.home + QStringLiteral("/meter");
        if (!line.start() || !sim.start(QStringList{QStringLiteral("--rtu"), meterSide} + common) ||
            sim.waitLine(QStringLiteral("RTU ")).isEmpty())
            return false;
        rig.connectRtu(rig.home + QStringLiteral("/logger"));
    } else {
        if (!sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0")} + common))
            return false;
        const quint16 port = sim.tcpPort();
        if (port == 0)
            return false;
        rig.connectTcp(port);
    }
    return rig.waitFixed(2);
}

void TestFaultsShutdown::closeDuringMeasurementCycle_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::newRow("tcp") << false;
    QTest::newRow("rtu") << true;
}

void TestFaultsShutdown::closeDuringMeasurementCycle()
{
    QFETCH(bool, rtu);
    CoreRig rig;
    PtyLine line(rig.home + QStringLiteral("/meter"), rig.home + QStringLiteral("/logger"));
    SimProc sim;
    QVERIFY(connect(rig, sim, line, rtu));
    QVERIFY(rig.waitFixed(2));

    // The close comes just as a measurement cycle starts (the thread is dropping stale input
    // before its read): the Disconnect of the close saves, the cycle ends with one more sample.
    int recordedAtStop = -1;
    rig.watch.onNotify = [&](int code, qint32 param) {
        if (code == PN_ACTIVITY && param == '>' && recordedAtStop < 0) {
            recordedAtStop = rig.watch.recorded;
            rig.core.beginShutdown();
            rig.core.DisconnectMNClick();
        }
    };
    QTRY_VERIFY_WITH_TIMEOUT(recordedAtStop >= 0, 10000);
    rig.watch.onNotify = {};
    rig.core.FormClose();
    QVERIFY(!rig.core.pollThreadAlive());
    QCOMPARE(rig.watch.recorded, recordedAtStop + 1); // the cycle under way brought its sample

    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.badRows, 0);
    QCOMPARE(files.rows, rig.watch.recorded);
    QCOMPARE(rig.core.recorder().LastSampleIndex(), -1);
    QCOMPARE(rig.core.closeProblem(), QString());
    QTRY_COMPARE(measuredReads(sim), files.rows);
}

void TestFaultsShutdown::stopsAtVariedPhases_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<int>("path");
    // Each row stops at several delays after the start of a cycle, so the stop lands before,
    // inside and after the late reads.
    for (const bool rtu : {false, true}) {
        const char* link = rtu ? "rtu" : "tcp";
        QTest::addRow("%s, close question", link) << rtu << int(StopPath::CloseQuestion);
        QTest::addRow("%s, signal", link) << rtu << int(StopPath::Signal);
        QTest::addRow("%s, end of session", link) << rtu << int(StopPath::EndOfSession);
    }
}

void TestFaultsShutdown::stopsAtVariedPhases()
{
    QFETCH(bool, rtu);
    QFETCH(int, path);
    // The start guard of the save is skipped by the rig (its program started a day ago).
    for (const int delayMs : {0, 250, 500, 800}) {
        const QByteArray phase = QByteArray::number(delayMs) + " ms into a cycle";
        CoreRig rig;
        PtyLine line(rig.home + QStringLiteral("/meter"), rig.home + QStringLiteral("/logger"));
        SimProc sim;
        QVERIFY2(connect(rig, sim, line, rtu), phase.constData());
        // Every answer comes 300 ms late from now on: the cycle's last read is under way for a
        // good part of the cycle.
        QCOMPARE(sim.ask(QStringLiteral("fault late 300"), QStringLiteral("FAULT")), QStringLiteral("FAULT late"));
        QVERIFY(rig.waitCycles(1));

        bool armed = true;
        bool stopped = false;
        rig.watch.onNotify = [&](int code, qint32 param) {
            if (code == PN_ACTIVITY && param == '>' && armed) {
                armed = false;
                QTimer::singleShot(delayMs, &rig.core, [&] {
                    stop(rig, StopPath(path));
                    stopped = true;
                });
            }
        };
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 15000);
        QVERIFY2(!rig.core.pollThreadAlive(), phase.constData());
        QCOMPARE(rig.core.closeProblem(), QString());

        const CoreRig::FileRows files = rig.fileRows();
        QVERIFY2(files.badRows == 0, phase.constData());
        QVERIFY2(files.rows == rig.watch.recorded,
                 qPrintable(QStringLiteral("%1: %2 rows, %3 samples")
                                .arg(QString::fromLatin1(phase))
                                .arg(files.rows)
                                .arg(rig.watch.recorded)));
        // Every read of the measured values the meter answered is a row in the file.
        QTRY_VERIFY2(measuredReads(sim) == files.rows,
                     qPrintable(QStringLiteral("%1: %2 rows, %3 answered")
                                    .arg(QString::fromLatin1(phase))
                                    .arg(files.rows)
                                    .arg(measuredReads(sim))));
        QCOMPARE(files.headers, 1);
    }
}

QTEST_GUILESS_MAIN(TestFaultsShutdown)
#include "itst_faults_shutdown.moc"
