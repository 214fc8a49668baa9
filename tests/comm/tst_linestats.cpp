// The line statistics: which error number is which kind, the running totals, and the window of
// the last minutes moving on with the clock.

#include "comm/linestats.h"
#include "comm/link.h"

#include <QtTest>

#include <atomic>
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

// Two threads record at the same time, each what it records in the program: the poll thread
// its exchanges and connection attempts, the GUI thread the trips (the connection lifecycle's
// observer; a plain thread stands in for it here, LineStats needs no event loop). A third thread
// takes snapshots meanwhile, as the web server's collector does. Nothing recorded is lost, and
// every snapshot is whole: taken between two records, never in the middle of one.
// The poll side goes on until the other two have made progress, so the three really overlap
// however the threads are scheduled; each writer counts what it recorded.
void TestLineStats::concurrentRecordingLosesNothing()
{
    constexpr qint64 now = 1000;
    constexpr int minExchanges = 200000;
    constexpr int minSnapshots = 200000;
    constexpr int minTrips = 20000;
    LineStats stats;
    std::atomic<int> snapshots{0}, tripsSoFar{0}; // progress, read by the poll side
    std::atomic<bool> pollDone{false}, guiDone{false};

    // Each counted by its own thread, read after the joins.
    quint64 exchanges = 0, answered = 0, timeouts = 0, connects = 0, refused = 0;
    std::thread poll([&] {
        for (int i = 0; i < minExchanges || snapshots.load() < minSnapshots || tripsSoFar.load() < minTrips;
             ++i) {
            if (i % 1000 == 0) {
                const bool fails = i % 2000 == 0;
                stats.recordConnect(fails ? 111 : 0); // refused, then connected
                ++(fails ? refused : connects);
            }
            // A good answer after 5 ms, or no answer (RTU 1: a time-out).
            const bool good = i % 2;
            stats.recordExchange(now, 5, good ? 0 : 1, good);
            ++exchanges;
            ++(good ? answered : timeouts);
        }
        pollDone = true;
    });
    quint64 trips = 0;
    std::thread gui([&] {
        while (!pollDone.load()) {
            stats.recordTrip();
            ++trips;
            ++tripsSoFar;
        }
        guiDone = true;
    });
    // Written by the reader thread only; it goes on to the end, which the poll side waits for.
    QStringList broken;
    int brokenCount = 0;
    std::thread reader([&] {
        LineStatsSnapshot last;
        while (!(pollDone.load() && guiDone.load())) {
            const LineStatsSnapshot s = stats.snapshot(now);
            ++snapshots;
            const quint64 sTimeouts = s.errors[size_t(LineErrorKind::Timeout)];
            const quint64 sRefused = s.errors[size_t(LineErrorKind::Refused)];
            if (s.exchanges != s.answered + sTimeouts || s.responseCount != s.answered ||
                s.responseBuckets[0] != s.answered || s.recentExchanges != s.exchanges ||
                s.recentErrors != sTimeouts || s.connectFailures != sRefused ||
                s.exchanges < last.exchanges || s.trips < last.trips ||
                s.connects + s.connectFailures < last.connects + last.connectFailures) {
                if (++brokenCount <= 3)
                    broken << QStringLiteral(
                                  "exchanges %1 answered %2 timeouts %3 responses %4 <=5ms %5 recent %6/%7 "
                                  "refused %8/%9 trips %10")
                                  .arg(s.exchanges)
                                  .arg(s.answered)
                                  .arg(sTimeouts)
                                  .arg(s.responseCount)
                                  .arg(s.responseBuckets[0])
                                  .arg(s.recentExchanges)
                                  .arg(s.recentErrors)
                                  .arg(s.connectFailures)
                                  .arg(sRefused)
                                  .arg(s.trips);
            }
            last = s;
        }
    });
    poll.join();
    gui.join();
    reader.join();

    QVERIFY2(brokenCount == 0,
             qPrintable(QStringLiteral("%1 snapshots not whole, the first:\n").arg(brokenCount) +
                        broken.join(QLatin1Char('\n'))));
    const LineStatsSnapshot s = stats.snapshot(now);
    QCOMPARE(s.exchanges, exchanges);
    QCOMPARE(s.answered, answered);
    QCOMPARE(s.errors[size_t(LineErrorKind::Timeout)], timeouts);
    QCOMPARE(s.responseCount, answered);
    QCOMPARE(s.recentExchanges, exchanges);
    QCOMPARE(s.connects, connects);
    QCOMPARE(s.connectFailures, refused);
    QCOMPARE(s.trips, trips);
}

QTEST_GUILESS_MAIN(TestLineStats)
#include "tst_linestats.moc"
