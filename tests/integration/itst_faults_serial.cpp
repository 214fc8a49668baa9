// The serial adapter disappears in the middle of a run (the pseudo-terminal pair goes away) and
// a new one appears under the same device names: the port errors are reported and counted, the
// supervision trips, the reconnect opens the new device, the values flow again, and every sample
// taken reaches the measurement file.
#include "itst_faults_rig.h"

#include "comm/link.h"

using namespace kvtx;
using namespace kvtx::faults;

class TestFaultsSerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void adapterUnpluggedAndBack();
    void babblingLineTripsAndRecovers();
};

void TestFaultsSerial::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
}

void TestFaultsSerial::adapterUnpluggedAndBack()
{
    CoreRig rig;
    const QString meterSide = rig.home + QStringLiteral("/ttyMeter");
    const QString loggerSide = rig.home + QStringLiteral("/ttyLogger");
    PtyLine line(meterSide, loggerSide);
    SimProc sim;
    const QStringList simArgs{QStringLiteral("--rtu"),
                              meterSide,
                              QStringLiteral("--unit"),
                              QStringLiteral("1"),
                              QStringLiteral("--fixed"),
                              QStringLiteral("--clock"),
                              QStringLiteral("2024-01-31T14:05:09")};
    QVERIFY(line.start());
    QVERIFY(sim.start(simArgs));
    QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());

    rig.connectRtu(loggerSide);
    QVERIFY(rig.waitFixed(3));
    QVERIFY(rig.logCount(QStringLiteral("Connected... ")) == 1);

    line.stop();
    QCOMPARE(sim.waitExit(10000), 1); // the simulator's only link failed
    QTRY_VERIFY_WITH_TIMEOUT(rig.view.captions.contains(QStringLiteral("Communication lost!")), 60000);
    const int samplesBefore = rig.watch.recorded;
    // The errors of the vanished port were counted and shown before the trip.
    QVERIFY(rig.watch.countedResults.size() >= 10);
    QVERIFY(rig.watch.countedResults.contains(19)); // ENODEV: the device went away
    QVERIFY(rig.logCount(QStringLiteral("Recv Err: ")) + rig.logCount(QStringLiteral("Send Err: ")) >= 8);
    QVERIFY(!rig.view.statusTexts.filter(QStringLiteral(" Communication Error: ")).isEmpty());
    QVERIFY(rig.logCount(QStringLiteral(" ... 9")) >= 1);

    // While the device is away, reconnect attempts fail to open it and are counted down again.
    QTRY_VERIFY_WITH_TIMEOUT(rig.logCount(QStringLiteral("Connection error:2")) >= 1, 30000);

    QVERIFY(line.start());
    QVERIFY(sim.start(simArgs));
    QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
    QVERIFY(rig.waitFixed(3, 60000));
    QVERIFY(rig.logCount(QStringLiteral("Connected... ")) >= 2);
    QCOMPARE(rig.core.commErrorCount(), 0);
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"));
    QVERIFY(rig.core.pollThreadAlive());

    QVERIFY(rig.waitFixed(1));
    QVERIFY(rig.finish());
    QVERIFY(rig.watch.recorded > samplesBefore);
    QCOMPARE(rig.watch.otherData, 0);
    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.badRows, 0);
    QCOMPARE(files.rows, rig.watch.recorded);
    QVERIFY(rig.view.messages.isEmpty());
}

// The line babbles (random bytes without pause, as a second master or a faulty node would): no
// receive hangs, every read is counted as a bad answer (74), the supervision trips and
// reconnects as often as it must (each time the poll thread ends on request), no babble becomes
// a sample, and once the line is quiet again the values flow and are recorded.
void TestFaultsSerial::babblingLineTripsAndRecovers()
{
    CoreRig rig;
    const QString meterSide = rig.home + QStringLiteral("/ttyMeter");
    const QString loggerSide = rig.home + QStringLiteral("/ttyLogger");
    PtyLine line(meterSide, loggerSide);
    SimProc sim;
    QVERIFY(line.start());
    QVERIFY(sim.start({QStringLiteral("--rtu"), meterSide, QStringLiteral("--baud"), QStringLiteral("19200"),
                       QStringLiteral("--fixed"), QStringLiteral("--clock"), QStringLiteral("2024-01-31T14:05:09")}));
    QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
    rig.settings.BaudRate = 19200;
    rig.connectRtu(loggerSide);
    QVERIFY(rig.waitFixed(3));
    const qsizetype countedBefore = rig.watch.countedResults.size();

    QCOMPARE(sim.ask(QStringLiteral("fault babble"), QStringLiteral("FAULT")), QStringLiteral("FAULT babble"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.view.captions.contains(QStringLiteral("Communication lost!")), 60000);
    const QList<qint32> counted = rig.watch.countedResults.mid(countedBefore);
    QVERIFY(counted.count(BadMessageErrorNumber) >= 10);
    // The countdown ends in a reconnect while the line may still babble: that connection's reads
    // fail the same way until the line is quiet.
    QTRY_VERIFY_WITH_TIMEOUT(rig.logCount(QStringLiteral("Re-Connecting.")) >= 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.logCount(QStringLiteral("Connected... ")) >= 2, 60000);

    QCOMPARE(sim.ask(QStringLiteral("fault none"), QStringLiteral("FAULT")), QStringLiteral("FAULT none"));
    QVERIFY(rig.waitFixed(3, 90000));
    QCOMPARE(rig.core.commErrorCount(), 0);
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"));

    QVERIFY(rig.waitFixed(1));
    QVERIFY(rig.finish()); // Disconnect: the poll thread ends
    QCOMPARE(rig.watch.otherData, 0);
    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.badRows, 0);
    QCOMPARE(files.rows, rig.watch.recorded);
}

QTEST_GUILESS_MAIN(TestFaultsSerial)
#include "itst_faults_serial.moc"
