// The meter goes away in the middle of a run and comes back on the same port: the link errors
// trip the supervision, the countdown reconnects, the values flow again, and every sample that
// was handed to the recorder before, around and after the outage reaches the measurement file.
#include "itst_faults_rig.h"

using namespace kvtx;
using namespace kvtx::faults;

class TestFaultsRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void simulatorKilledAndRestarted_data();
    void simulatorKilledAndRestarted();
};

void TestFaultsRestart::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

void TestFaultsRestart::simulatorKilledAndRestarted_data()
{
    QTest::addColumn<bool>("restartBeforeCountdownEnds");
    // The meter is back before the countdown ends: the first reconnect works.
    QTest::newRow("back during the countdown") << true;
    // The meter is still away when the countdown ends: the refused connection counts down again.
    QTest::newRow("away past the countdown") << false;
}

void TestFaultsRestart::simulatorKilledAndRestarted()
{
    QFETCH(bool, restartBeforeCountdownEnds);
    CoreRig rig;
    SimProc sim;
    const QStringList fixed{QStringLiteral("--fixed"), QStringLiteral("--clock"),
                            QStringLiteral("2024-01-31T14:05:09")};
    QVERIFY(sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0")} + fixed));
    const quint16 port = sim.tcpPort();
    QVERIFY(port != 0);
    if (restartBeforeCountdownEnds)
        rig.core.setReconnectStepMs(1); // several seconds: time to bring the meter back

    rig.connectTcp(port);
    QVERIFY(rig.waitFixed(4));
    QCOMPARE(rig.core.commErrorCount(), 0);

    sim.kill();
    QTRY_VERIFY_WITH_TIMEOUT(rig.view.captions.contains(QStringLiteral("Communication lost!")), 30000);
    const int samplesBeforeOutage = rig.watch.recorded;
    QVERIFY(samplesBeforeOutage >= 4);
    // Ten counted errors: the first two silent, the third to the tenth logged with counts 2..9.
    QVERIFY(rig.watch.countedResults.size() >= 10);
    QVERIFY(rig.logCount(QStringLiteral(" ... 9")) >= 1);
    QVERIFY(rig.logCount(QStringLiteral("Recv Err: ")) + rig.logCount(QStringLiteral("Send Err: ")) >= 8);
    QVERIFY(!rig.view.statusTexts.filter(QStringLiteral(" Communication Error: ")).isEmpty());
    // (Results that the stopped thread still posts while it finishes its pass may trip again.)
    QVERIFY(rig.logCount(QStringLiteral("Try to restore communication...")) >= 1);
    // The trip's Disconnect saved what had been collected.
    QVERIFY(rig.logCount(QStringLiteral("Measurements saved to file: ")) >= 1);

    if (!restartBeforeCountdownEnds) {
        // Reconnect attempts to a closed port fail and are counted down again.
        QTRY_VERIFY_WITH_TIMEOUT(rig.logCount(QStringLiteral("Connection error:111")) >= 2, 30000);
    }
    QVERIFY(sim.start(QStringList{QStringLiteral("--tcp-port"), QString::number(port)} + fixed));
    QCOMPARE(sim.tcpPort(), port);

    QVERIFY(rig.waitFixed(4, 120000)); // the whole countdown may pass first on a loaded machine
    QVERIFY(rig.logCount(QStringLiteral("Re-Connecting.")) >= 1);
    QCOMPARE(rig.core.commErrorCount(), 0);
    QCOMPARE(rig.view.caption, rig.settings.WindowTitle);
    QVERIFY(rig.core.pollThreadAlive());
    if (restartBeforeCountdownEnds)
        QCOMPARE(rig.logCount(QStringLiteral("Connection error:")), 0);

    QVERIFY(rig.waitFixed(1));
    QVERIFY(rig.finish());
    QVERIFY(rig.watch.recorded > samplesBeforeOutage);
    QCOMPARE(rig.watch.otherData, 0);
    QCOMPARE(rig.core.recorder().LastSampleIndex(), -1);
    QCOMPARE(rig.core.recorder().writer().keptRowCount(), 0);
    const CoreRig::FileRows files = rig.fileRows();
    QVERIFY(files.files >= 1); // one day file (two when the run crossed midnight)
    QCOMPARE(files.headers, files.files);
    QCOMPARE(files.badRows, 0);
    QCOMPARE(files.rows, rig.watch.recorded);
    QVERIFY(rig.view.messages.isEmpty());
}

QTEST_GUILESS_MAIN(TestFaultsRestart)
#include "itst_faults_restart.moc"
