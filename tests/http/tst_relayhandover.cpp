// A relay command of the web server is decided on the GUI thread while the server's worker
// waits, bounded: the verdict comes back; a GUI thread that does not answer in time gives the
// busy verdict and decides nothing later; a call that can no longer run answers at once.
#include "http/httpsetup.h"

#include <QEvent>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

using namespace kvtx;

namespace {

// A context object that throws away the calls posted to it without running them, as Qt does
// with those still queued for an object that is destroyed.
class DiscardingContext final : public QObject
{
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::MetaCall)
            return true;
        return QObject::event(e);
    }
};

// Runs VerdictOnThreadOf on a worker thread, like a server thread does.
struct Worker
{
    Worker(QObject* context, std::function<RemoteVerdict()> decide, int timeoutMs)
        : thread([this, context, decide = std::move(decide), timeoutMs] {
              verdict = VerdictOnThreadOf(context, decide, timeoutMs);
              done.store(true);
          })
    {
    }
    ~Worker()
    {
        if (thread.joinable())
            thread.join();
    }
    std::optional<RemoteVerdict> verdict; // written before done, read after
    std::atomic<bool> done{false};
    std::thread thread;
};

} // namespace

class TestRelayHandover : public QObject
{
    Q_OBJECT

private slots:
    void verdictOfTheGuiThread();
    void guiThreadThatDoesNotAnswer();
    void callThatCannotRunAnymore();
};

void TestRelayHandover::verdictOfTheGuiThread()
{
    QObject context;
    std::atomic<bool> onGuiThread{false};
    Worker w(
        &context,
        [&] {
            onGuiThread.store(QThread::currentThread() == context.thread());
            return RemoteVerdict{false, QStringLiteral("not connected")};
        },
        30000);
    QTRY_VERIFY_WITH_TIMEOUT(w.done.load(), 20000);
    QVERIFY(onGuiThread.load());
    QVERIFY(!w.verdict->accepted);
    QCOMPARE(w.verdict->reason, QStringLiteral("not connected"));

    // On the GUI thread itself nothing is posted: waiting there for itself could only time out.
    const RemoteVerdict direct = VerdictOnThreadOf(
        &context,
        [] {
            return RemoteVerdict{true, {}};
        },
        30000);
    QVERIFY(direct.accepted);
}

void TestRelayHandover::guiThreadThatDoesNotAnswer()
{
    QObject context;
    int decided = 0;
    Worker w(
        &context,
        [&] {
            ++decided;
            return RemoteVerdict{true, {}};
        },
        50);
    // The GUI thread is blocked (here: joining the worker, as ~HttpSession stops the server).
    w.thread.join();
    QVERIFY(!w.verdict->accepted);
    QCOMPARE(w.verdict->reason, QStringLiteral("the logger is busy; try again"));
    QCoreApplication::processEvents(); // the late call runs now, but must not decide any more
    QCOMPARE(decided, 0);
}

void TestRelayHandover::callThatCannotRunAnymore()
{
    DiscardingContext context;
    Worker w(
        &context,
        [] {
            return RemoteVerdict{true, {}};
        },
        30000); // beyond the deadline below: only an answer given at once passes
    QTRY_VERIFY_WITH_TIMEOUT(w.done.load(), 20000); // long before the bound
    QVERIFY(!w.verdict->accepted);
    QCOMPARE(w.verdict->reason, QStringLiteral("the logger is shutting down"));
}

QTEST_GUILESS_MAIN(TestRelayHandover)
#include "tst_relayhandover.moc"
