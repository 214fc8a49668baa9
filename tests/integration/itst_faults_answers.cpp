// Damaged answers from the meter, end to end over both links: short, long, another request's,
// another unit's or device's, wrong function code or byte count, bad CRC, exception, random
// bytes. None becomes a sample: each failed read is reported as a bad answer (74), which the
// supervision counts, the cycle's values are 0.0 and stay out of the file, and the values are
// recorded again as soon as the meter answers normally. An answer that a TCP gateway delivers
// in two pieces is put together and is a good answer.
#include "itst_faults_rig.h"

#include "comm/link.h"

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
    // false: the answers under the fault are good ones after all (recorded as usual).
    QTest::addColumn<bool>("damaged");

    QTest::newRow("tcp short") << false << QStringLiteral("short") << true;
    QTest::newRow("tcp long") << false << QStringLiteral("oversized") << true;
    QTest::newRow("tcp wrong transaction") << false << QStringLiteral("wrong-tid") << true;
    QTest::newRow("tcp wrong unit") << false << QStringLiteral("wrong-unit") << true;
    QTest::newRow("tcp wrong function") << false << QStringLiteral("wrong-function") << true;
    QTest::newRow("tcp wrong byte count") << false << QStringLiteral("wrong-count") << true;
    QTest::newRow("tcp exception") << false << QStringLiteral("exception") << true;
    QTest::newRow("tcp garbage") << false << QStringLiteral("garbage") << true;
    QTest::newRow("tcp split is whole") << false << QStringLiteral("split") << false;
    QTest::newRow("rtu short") << true << QStringLiteral("short") << true;
    QTest::newRow("rtu long") << true << QStringLiteral("oversized") << true;
    QTest::newRow("rtu bad crc") << true << QStringLiteral("bad-crc") << true;
    QTest::newRow("rtu wrong address") << true << QStringLiteral("wrong-unit") << true;
    QTest::newRow("rtu wrong function") << true << QStringLiteral("wrong-function") << true;
    QTest::newRow("rtu wrong byte count") << true << QStringLiteral("wrong-count") << true;
    QTest::newRow("rtu exception") << true << QStringLiteral("exception") << true;
    QTest::newRow("rtu garbage") << true << QStringLiteral("garbage") << true;
}

void TestFaultsAnswers::damagedAnswers()
{
    QFETCH(bool, rtu);
    QFETCH(QString, mode);
    QFETCH(bool, damaged);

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
        rig.settings.BaudRate = 19200; // 500 ms response wait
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

    const int zeroCyclesBefore = rig.watch.measured - rig.watch.fixed - rig.watch.otherData;
    const int recordedBefore = rig.watch.recorded;
    QCOMPARE(sim.ask(QStringLiteral("fault ") + mode, QStringLiteral("FAULT")), QStringLiteral("FAULT ") + mode);
    const auto counted = [&rig, countedBefore] { return rig.watch.countedResults.mid(countedBefore); };
    if (damaged) {
        // Until a cycle came without values and three failed reads were counted (the third is
        // logged); the meter is mended right then, before the ten failures that trip the link.
        QTRY_VERIFY_WITH_TIMEOUT(rig.watch.measured - rig.watch.fixed - rig.watch.otherData > zeroCyclesBefore
                                     && counted().size() >= 3,
                                 30000);
        QCOMPARE(counted(), QList<qint32>(counted().size(), BadMessageErrorNumber));
        QVERIFY(rig.core.commErrorCount() >= 3);
        QVERIFY(rig.logCount(QStringLiteral("Recv Err: 74 ... ")) >= 1);
        QVERIFY(!rig.view.statusTexts.filter(QStringLiteral(" Too many Zeros...")).isEmpty());
    } else {
        QVERIFY(rig.waitCycles(1)); // a cycle that may have been under way when the mode changed
        const int fixedBefore = rig.watch.fixed;
        QVERIFY(rig.waitCycles(2, 30000));
        QCOMPARE(counted(), QList<qint32>());
        QCOMPARE(rig.watch.fixed, fixedBefore + 2);
        QVERIFY(rig.watch.recorded >= recordedBefore + 2);
    }

    QCOMPARE(sim.ask(QStringLiteral("fault none"), QStringLiteral("FAULT")), QStringLiteral("FAULT none"));
    QVERIFY(rig.waitCycles(1)); // what the last damaged answer left behind is dropped by then
    const int recordedAfterFault = rig.watch.recorded;
    QVERIFY(rig.waitFixed(3, 15000));
    QVERIFY(rig.watch.recorded >= recordedAfterFault + 3); // good answers are recorded again
    QCOMPARE(rig.core.commErrorCount(), 0);
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"));
    QCOMPARE(rig.view.labels.value(QStringLiteral("L_p0T")), QStringLiteral("   3.22 KW"));
    QCOMPARE(rig.logCount(QStringLiteral("Running...")), connectsBefore); // the same connection
    QCOMPARE(rig.logCount(QStringLiteral("Re-Connecting.")), 0);
    QVERIFY(rig.core.pollThreadAlive());
    QVERIFY(sim.running());

    // Every sample recorded reached the file, and every one of them is an intact answer.
    QVERIFY(rig.finish());
    QCOMPARE(rig.watch.otherData, 0);
    const CoreRig::FileRows files = rig.fileRows();
    QCOMPARE(files.rows, rig.watch.recorded);
    QCOMPARE(files.badRows, 0);
}

QTEST_GUILESS_MAIN(TestFaultsAnswers)
#include "itst_faults_answers.moc"
