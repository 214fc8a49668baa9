// The program is closed while the poll thread is in the middle of a measurement cycle. The
// thread finishes that cycle before it ends, so its sample reaches the recorder after the
// Disconnect has saved; the closing save must still take it to the file.
#include "itst_faults_rig.h"

using namespace kvtx;
using namespace kvtx::faults;

class TestFaultsShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closeDuringMeasurementCycle_data();
    void closeDuringMeasurementCycle();
};

void TestFaultsShutdown::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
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
    const QString meterSide = rig.home + QStringLiteral("/meter");
    PtyLine line(meterSide, rig.home + QStringLiteral("/logger"));
    SimProc sim;
    const QStringList fixed{QStringLiteral("--fixed")};
    if (rtu) {
        QVERIFY(line.start());
        QVERIFY(sim.start(QStringList{QStringLiteral("--rtu"), meterSide} + fixed));
        QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
        rig.connectRtu(rig.home + QStringLiteral("/logger"));
    } else {
        QVERIFY(sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0")} + fixed));
        const quint16 port = sim.tcpPort();
        QVERIFY(port != 0);
        rig.connectTcp(port);
    }
    QVERIFY(rig.waitFixed(4));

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
    QVERIFY(rig.core.waitForThreads(15000));
    rig.core.FormClose();
    QVERIFY(rig.core.waitForThreads(15000));
    QCOMPARE(rig.watch.recorded, recordedAtStop + 1); // the cycle under way brought its sample

    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.badRows, 0);
    QEXPECT_FAIL("",
                 "the closing save refuses fewer than three rows (-4), so the sample of the cycle "
                 "that was under way at the close is never written",
                 Continue);
    QCOMPARE(files.rows, rig.watch.recorded);
    QEXPECT_FAIL("", "the same", Continue);
    QCOMPARE(rig.core.recorder().LastSampleIndex(), -1);
}

QTEST_GUILESS_MAIN(TestFaultsShutdown)
#include "itst_faults_shutdown.moc"
