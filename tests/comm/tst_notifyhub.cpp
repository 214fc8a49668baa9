// The hand-over between worker threads and the GUI thread: notifications and synchronous calls.

#include "comm/notifyhub.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace kvtx;

namespace {

// The GUI side: records notifications and runs synchronous calls, unless told to hold them.
class Target : public QObject
{
public:
    QList<int> codes;
    int calls = 0;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == WM_POLL_NOTIFY) {
            codes << static_cast<NotifyEvent*>(e)->code();
            return true;
        }
        if (e->type() == SYNC_CALL_EVENT) {
            ++calls;
            static_cast<SyncCallEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

// A worker thread making one call; the test thread watches it end.
struct Worker
{
    std::atomic<bool> calling{false};
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::atomic<bool> fnRan{false};
    std::thread thread;

    explicit Worker(const NotifyHub& hub)
        : thread([this, &hub] {
              calling = true;
              result = hub.callOnGui([this] { fnRan = true; });
              done = true;
          })
    {
    }
    ~Worker()
    {
        if (thread.joinable())
            thread.join();
    }

    // True once the worker has posted its call and waits for it (the post follows within
    // microseconds of the start of the call; the settle time only makes that certain).
    [[nodiscard]] bool waitingForCall() const
    {
        while (!calling)
            QThread::msleep(1);
        QThread::msleep(100);
        return !done;
    }
};

} // namespace

class TestNotifyHub : public QObject
{
    Q_OBJECT

private slots:
    void callRunsAfterEarlierNotifications();
    void callOnOwnThreadRunsAtOnce();
    void droppedCallReleasesWorker();
    void abandonedCallNeverRuns_data();
    void abandonedCallNeverRuns();
    void manyCallsFromTwoWorkers();
};

void TestNotifyHub::callRunsAfterEarlierNotifications()
{
    NotifyHub hub;
    Target target;
    hub.setTarget(&target);
    std::atomic<bool> done{false};
    bool result = false;
    QList<int> seenByFn;
    std::thread worker([&] {
        hub.postNotify(PN_ACTIVITY, '*');
        hub.postNotify(PN_MEASURED, 0);
        result = hub.callOnGui([&] { seenByFn = target.codes; });
        done = true;
    });
    QTRY_VERIFY(done);
    worker.join();
    QVERIFY(result);
    QCOMPARE(seenByFn, (QList<int>{PN_ACTIVITY, PN_MEASURED}));
    QCOMPARE(target.calls, 1);
    hub.setTarget(nullptr);
}

void TestNotifyHub::callOnOwnThreadRunsAtOnce()
{
    NotifyHub hub;
    QVERIFY(!hub.callOnGui([] { QFAIL("no target: must not run"); }));
    Target target;
    hub.setTarget(&target);
    bool ran = false;
    QVERIFY(hub.callOnGui([&] { ran = true; }));
    QVERIFY(ran);
    QCOMPARE(target.calls, 0); // no event for it
    hub.setTarget(nullptr);
}

void TestNotifyHub::droppedCallReleasesWorker()
{
    // The event is deleted without being delivered while the target stays set: only its
    // destructor can release the worker, which must not report the call as made.
    NotifyHub hub;
    Target target;
    hub.setTarget(&target);
    Worker w(hub);
    const auto release = qScopeGuard([&hub] { hub.setTarget(nullptr); }); // before w joins
    QVERIFY(w.waitingForCall());
    QCoreApplication::removePostedEvents(&target, SYNC_CALL_EVENT);
    const QDeadlineTimer deadline(5000);
    while (!w.done && !deadline.hasExpired())
        QThread::msleep(1); // no event processing here
    QVERIFY(w.done);
    QVERIFY(!w.result);
    QVERIFY(!w.fnRan);
    QCOMPARE(target.calls, 0);
}

void TestNotifyHub::abandonedCallNeverRuns_data()
{
    QTest::addColumn<bool>("newTarget");
    QTest::newRow("target cleared") << false;
    QTest::newRow("target replaced") << true;
}

void TestNotifyHub::abandonedCallNeverRuns()
{
    // The target changes while the call waits in the queue: the worker gives up, and when the
    // event is delivered later, the routine (which refers to the worker's gone stack) must not run.
    QFETCH(bool, newTarget);
    NotifyHub hub;
    Target target;
    Target other;
    hub.setTarget(&target);
    Worker w(hub);
    const auto release = qScopeGuard([&hub] { hub.setTarget(nullptr); }); // before w joins
    QVERIFY(w.waitingForCall());
    hub.setTarget(newTarget ? &other : nullptr);
    const QDeadlineTimer deadline(5000);
    while (!w.done && !deadline.hasExpired())
        QThread::msleep(5); // no event processing: the event stays queued
    QVERIFY(w.done);
    QVERIFY(!w.result);
    QCoreApplication::sendPostedEvents(&target);
    QCOMPARE(target.calls, 1); // delivered, run() called
    QVERIFY(!w.fnRan);         // but the routine did not run
    QCOMPARE(other.calls, 0);
}

void TestNotifyHub::manyCallsFromTwoWorkers()
{
    // Every call returns after its routine ran, none is lost or run twice, with two workers
    // and the GUI thread contending for the states and the hub.
    NotifyHub hub;
    Target target;
    hub.setTarget(&target);
    constexpr int PerWorker = 2000;
    int counter = 0; // GUI thread only
    std::atomic<int> okCalls{0};
    std::atomic<int> finished{0};
    auto work = [&] {
        for (int i = 0; i < PerWorker; ++i) {
            if (hub.callOnGui([&counter] { ++counter; }))
                ++okCalls;
        }
        ++finished;
    };
    std::thread a(work);
    std::thread b(work);
    const QDeadlineTimer deadline(60000);
    while (finished < 2 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCOMPARE(finished.load(), 2);
    a.join();
    b.join();
    QCOMPARE(okCalls.load(), 2 * PerWorker);
    QCOMPARE(counter, 2 * PerWorker);
    QCOMPARE(target.calls, 2 * PerWorker);
    hub.setTarget(nullptr);
}

QTEST_GUILESS_MAIN(TestNotifyHub)
#include "tst_notifyhub.moc"
