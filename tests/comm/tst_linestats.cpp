// The line statistics: which error number is which kind, the running totals, and the window of
// the last minutes moving on with the clock.

#include "comm/linestats.h"
#include "comm/link.h"

#include <QtTest>

#include <thread>

using namespace kvtx;

class TestLineStats : public QObject
{
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void totalsAndHistogram();
    void recentWindowMovesOn();
    void connectsAndTrips();
    void concurrentRecordingLosesNothing();
};

void TestLineStats::classify_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("kind");
    QTest::newRow("RTU no answer") << 1 << "timeout";
    QTest::newRow("TCP no answer") << -2000017 << "timeout";
    QTest::newRow("platform time-out") << TimeoutErrorNumber << "timeout";
    QTest::newRow("link did not take the request") << -1000003 << "send_timeout";
    QTest::newRow("damaged answer") << BadMessageErrorNumber << "damaged";
    QTest::newRow("refused") << 111 << "refused";
    QTest::newRow("refused, Winsock") << 10061 << "refused";
    QTest::newRow("reset") << 104 << "reset";
    QTest::newRow("broken pipe") << 32 << "reset";
    QTest::newRow("no route") << 113 << "unreachable";
    QTest::newRow("unknown host") << HostNotFoundErrorNumber << "unreachable";
    QTest::newRow("serial device gone") << 19 << "device";
    QTest::newRow("port in use") << 16 << "device";
    QTest::newRow("anything else") << 12345 << "other";
}

void TestLineStats::classify()
{
    QFETCH(int, code);
    QFETCH(QString, kind);
    QCOMPARE(QString::fromLatin1(LineErrorKindName(ClassifyLineError(code))), kind);
}

void TestLineStats::totalsAndHistogram()
{
    LineStats stats;
    stats.recordExchange(1000, 4, 0, true);                       // 4 ms good
    stats.recordExchange(2000, 30, 0, true);                      // 30 ms good
    stats.recordExchange(3000, 200, BadMessageErrorNumber, true); // damaged, answered after 200 ms
    stats.recordExchange(4000, 1000, -2000004, false);            // time-out: no response time
    const LineStatsSnapshot s = stats.snapshot(5000);
    QCOMPARE(s.exchanges, quint64(4));
    QCOMPARE(s.answered, quint64(2));
    QCOMPARE(s.errors[size_t(LineErrorKind::Damaged)], quint64(1));
    QCOMPARE(s.errors[size_t(LineErrorKind::Timeout)], quint64(1));
    QCOMPARE(s.responseCount, quint64(3));
    QVERIFY(qAbs(s.responseSecondsSum - 0.234) < 1e-9);
    // Cumulative: <=5 ms one, <=25 ms one, <=50 ms two, <=250 ms and above three.
    const std::array<quint64, 10> expected{1, 1, 1, 2, 2, 3, 3, 3, 3, 3};
    QCOMPARE(s.responseBuckets, expected);
    // The recent figures take good answers only: mean of 4 and 30, worst 30.
    QCOMPARE(s.recentMeanMs, 17.0);
    QCOMPARE(s.recentWorstMs, qint64(30));
    QCOMPARE(s.recentExchanges, quint64(4));
    QCOMPARE(s.recentErrors, quint64(2));
}

void TestLineStats::recentWindowMovesOn()
{
    LineStats stats;
    QCOMPARE(stats.snapshot(0).recentMeanMs, -1.0); // nothing yet: no mean, no worst
    QCOMPARE(stats.snapshot(0).recentWorstMs, qint64(-1));
    stats.recordExchange(0, 900, 0, true);      // a slow answer at the start
    stats.recordExchange(100'000, 10, 0, true); // 100 s later
    QCOMPARE(stats.snapshot(100'000).recentWorstMs, qint64(900));
    // Five minutes after the slow answer it has left the window; the totals keep it.
    const qint64 later = LineStats::RecentWindowSeconds * 1000 + 10'000;
    const LineStatsSnapshot s = stats.snapshot(later);
    QCOMPARE(s.recentWorstMs, qint64(10));
    QCOMPARE(s.recentMeanMs, 10.0);
    QCOMPARE(s.recentExchanges, quint64(1));
    QCOMPARE(s.exchanges, quint64(2));
    // A bucket reused after a full turn of the ring starts afresh.
    stats.recordExchange(later + 100'000, 20, 0, true); // lands in the slot of the 100-s answer
    const LineStatsSnapshot t = stats.snapshot(later + 100'000);
    QCOMPARE(t.recentExchanges, quint64(1));
    QCOMPARE(t.recentWorstMs, qint64(20));
    // Long silence: nothing recent at all.
    QCOMPARE(stats.snapshot(later + 2'000'000).recentExchanges, quint64(0));
}

void TestLineStats::connectsAndTrips()
{
    LineStats stats;
    stats.recordConnect(0);
    stats.recordConnect(111);
    stats.recordConnect(111);
    stats.recordTrip();
    const LineStatsSnapshot s = stats.snapshot(0);
    QCOMPARE(s.connects, quint64(1));
    QCOMPARE(s.connectFailures, quint64(2));
    QCOMPARE(s.errors[size_t(LineErrorKind::Refused)], quint64(2));
    QCOMPARE(s.trips, quint64(1));
    QCOMPARE(s.exchanges, quint64(0));
}

void TestLineStats::concurrentRecordingLosesNothing()
{
    // The poll thread records while others take snapshots.
    LineStats stats;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            (void)stats.snapshot(1000);
    });
    for (int i = 0; i < 20000; ++i)
        stats.recordExchange(1000, 5, i % 2 ? 0 : 1, i % 2);
    stop = true;
    reader.join();
    const LineStatsSnapshot s = stats.snapshot(1000);
    QCOMPARE(s.exchanges, quint64(20000));
    QCOMPARE(s.answered, quint64(10000));
    QCOMPARE(s.errors[size_t(LineErrorKind::Timeout)], quint64(10000));
}

QTEST_GUILESS_MAIN(TestLineStats)
#include "tst_linestats.moc"
