// Damaged answers from the meter, end to end over both links: random bytes, an answer in two
// pieces, an answer followed by junk. Each arrives as data (result 0), so none is counted by the
// supervision and none trips the connection; the poll thread keeps running and the values are
// right again as soon as the meter answers normally.
#include "itst_faults_rig.h"

using namespace kvtx;
using namespace kvtx::faults;

class TestFaultsAnswers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void damagedAnswers_data();
    void damagedAnswers();
};

void TestFaultsAnswers::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

void TestFaultsAnswers::damagedAnswers_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<QString>("mode");
    // true: every cycle under the fault still shows the exact values (the answer itself is
    // intact); false: the fault shows in the values (and must be gone once it ends).
    QTest::addColumn<bool>("valuesIntact");

    QTest::newRow("tcp garbage") << false << QStringLiteral("garbage") << false;
    QTest::newRow("tcp split") << false << QStringLiteral("split") << false;
    QTest::newRow("tcp oversized") << false << QStringLiteral("oversized") << true;
    QTest::newRow("rtu garbage") << true << QStringLiteral("garbage") << false;
    QTest::newRow("rtu split") << true << QStringLiteral("split") << false;
    QTest::newRow("rtu oversized") << true << QStringLiteral("oversized") << true;
}

void TestFaultsAnswers::damagedAnswers()
{
    QFETCH(bool, rtu);
    QFETCH(QString, mode);
    QFETCH(bool, valuesIntact);

    CoreRig rig;
    const QString deviceSide = rig.home + QStringLiteral("/meter");
    PtyLine line(deviceSide, rig.home + QStringLiteral("/logger"));
    SimProc sim; // ends before the line goes
    const QStringList fixed{QStringLiteral("--fixed"), QStringLiteral("--clock"),
                            QStringLiteral("2024-01-31T14:05:09"), QStringLiteral("--seed"),
                            QStringLiteral("7")};
    if (rtu) {
        QVERIFY(line.start());
        QVERIFY(sim.start(QStringList{QStringLiteral("--rtu"), deviceSide} + fixed));
        QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
        rig.connectRtu(rig.home + QStringLiteral("/logger"));
    } else {
        QVERIFY(sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0")} + fixed));
        const quint16 port = sim.tcpPort();
        QVERIFY(port != 0);
        rig.connectTcp(port);
    }
    QVERIFY(rig.waitFixed(2));
    const int connectsBefore = rig.logCount(QStringLiteral("Running..."));
    // (On RTU the line-clearing receive before identification reported 1, nothing came: that
    // one was counted and cleared by the first sample.)
    const qsizetype countedBefore = rig.watch.countedResults.size();

    QCOMPARE(sim.ask(QStringLiteral("fault ") + mode, QStringLiteral("FAULT")),
             QStringLiteral("FAULT ") + mode);
    QVERIFY(rig.waitCycles(1)); // a cycle that may have been under way when the mode changed
    const int measuredBefore = rig.watch.measured;
    const int fixedBefore = rig.watch.fixed;
    QVERIFY(rig.waitCycles(5, 30000));
    const int underFault = rig.watch.measured - measuredBefore;
    const int fixedUnderFault = rig.watch.fixed - fixedBefore;
    if (valuesIntact)
        QCOMPARE(fixedUnderFault, underFault);
    else
        QVERIFY2(fixedUnderFault < underFault, "the fault did not reach the values");

    // Whatever the bytes were, they were received: nothing counted, nothing logged, no trip.
    QCOMPARE(rig.watch.countedResults.mid(countedBefore), QList<qint32>());
    QCOMPARE(rig.core.commErrorCount(), 0);
    QCOMPARE(rig.logCount(QStringLiteral("Recv Err: ")) + rig.logCount(QStringLiteral("Send Err: ")), 0);
    QVERIFY(!rig.view.captions.contains(QStringLiteral("Communication lost!")));
    QVERIFY(rig.core.pollThreadAlive());
    QVERIFY(sim.running());

    QCOMPARE(sim.ask(QStringLiteral("fault none"), QStringLiteral("FAULT")), QStringLiteral("FAULT none"));
    QVERIFY(rig.waitCycles(2)); // what the last damaged answer left behind is dropped by then
    QVERIFY(rig.waitFixed(3, 15000));
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"));
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_p0T")), QStringLiteral("   3.22 KW"));
    QCOMPARE(rig.logCount(QStringLiteral("Running...")), connectsBefore); // the same connection
    QCOMPARE(rig.logCount(QStringLiteral("Re-Connecting.")), 0);

    // Samples taken under the fault are recorded like any other: all of them reach the file.
    QVERIFY(rig.finish());
    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.rows, rig.watch.recorded);
    QCOMPARE(files.badRows, 0);
}

QTEST_GUILESS_MAIN(TestFaultsAnswers)
#include "itst_faults_answers.moc"
