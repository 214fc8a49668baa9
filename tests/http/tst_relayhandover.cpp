// A relay command of the web server is decided on the GUI thread while the server's worker
// waits, bounded: the verdict comes back; a GUI thread that does not answer in time gives the
// busy verdict and decides nothing later; a call that can no longer run answers at once. And
// the server itself: a connection waiting for a verdict holds no worker (live streams and other
// requests go on meanwhile), one whose verdict does not come is answered "busy" and the command
// given up, and a command handed over is answered even after the request time limit.
#include "http/httpsetup.h"
#include "http/livefeed.h"
#include "httprig.h"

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
    void serverWaitsForVerdictsOffItsThread_data();
    void serverWaitsForVerdictsOffItsThread();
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

namespace {

// The verdict sink of a server under test: the command waits here until the test gives its
// verdict (from a thread of its own), or gives up.
// Sharing rule: every member is guarded by `mutex`.
struct HeldVerdicts
{
    std::mutex mutex;
    std::vector<HttpServer::Sinks::VerdictDone> waiting;
    int abandoned = 0;
    int handedOver = 0;
};

enum class Verdict
{
    AtOnce,     // given inside the hand-over
    Late,       // given by another thread once the test has seen streams and requests go on
    Never,      // never given: the server gives up
    AfterLimit, // the request arrives slowly, its verdict comes after the request time limit
};

} // namespace

Q_DECLARE_METATYPE(Verdict)

void TestRelayHandover::serverWaitsForVerdictsOffItsThread_data()
{
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("given at once") << Verdict::AtOnce;
    QTest::newRow("given late, streams flow meanwhile") << Verdict::Late;
    QTest::newRow("never given") << Verdict::Never;
    QTest::newRow("given after the request time limit") << Verdict::AfterLimit;
}

void TestRelayHandover::serverWaitsForVerdictsOffItsThread()
{
    using namespace kvtx::httptest;
    QFETCH(Verdict, verdict);
    const QByteArray token(40, 't');
    LiveFeed feed;
    quint64 sequence = 0;
    const auto publish = [&] {
        auto snapshot = std::make_shared<LiveSnapshot>();
        snapshot->sequence = ++sequence;
        snapshot->meter = QStringLiteral("m%1").arg(sequence); // tells the snapshots apart
        feed.publish(snapshot);
    };
    publish();
    HeldVerdicts held;
    HttpServer::Sinks sinks;
    sinks.setRelay = [&held, verdict](int, int, bool,
                                      HttpServer::Sinks::VerdictDone done) -> std::function<bool()> {
        std::lock_guard lock(held.mutex);
        ++held.handedOver;
        if (verdict == Verdict::AtOnce) {
            done(RemoteVerdict{true, {}});
            return {};
        }
        held.waiting.push_back(std::move(done));
        return [&held] {
            std::lock_guard lock(held.mutex);
            ++held.abandoned;
            return true;
        };
    };
    HttpConfig config;
    config.listen = ListenAddress{QStringLiteral("127.0.0.1"), closedPort()};
    config.control = true;
    config.token = token;
    HttpServer server(config, feed, QByteArrayLiteral("<p>page"), sinks);
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    const quint16 port = server.port();
    const auto handedOver = [&held] {
        std::lock_guard lock(held.mutex);
        return held.handedOver;
    };

    // A live stream, and the relay command.
    const int stream = connectTo(port);
    QVERIFY(stream >= 0 && sendAll(stream, get("/api/events")));
    QByteArray streamed;
    const auto streamShows = [&](const QByteArray& meter) {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && !streamed.contains("\"name\":\"" + meter + "\"")) {
            char buf[4096];
            const ssize_t n = ::recv(stream, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            streamed.append(buf, n);
        }
        return streamed.contains("\"name\":\"" + meter + "\"");
    };
    QVERIFY2(streamShows("m1"), streamed.constData());
    const int command = connectTo(port, 20000);
    QVERIFY(command >= 0);
    const QByteArray raw = post("/api/relays/1", "ON", "Authorization: Bearer " + token + "\r\n");
    QElapsedTimer connected;
    connected.start();
    if (verdict == Verdict::AfterLimit) {
        // The head at once, the body's two bytes after a while each, the last one shortly
        // before the request time limit (bytes keep coming, so the idle time-out does not end
        // it first).
        QVERIFY(sendAll(command, raw.chopped(2)));
        QDeadlineTimer halfway(HttpServer::RequestTimeLimitMs / 2);
        while (!halfway.hasExpired())
            QTest::qWait(100);
        QVERIFY(sendAll(command, "O"));
        QDeadlineTimer last(HttpServer::RequestTimeLimitMs - 1000 - connected.elapsed());
        while (!last.hasExpired())
            QTest::qWait(100);
        QVERIFY(sendAll(command, "N"));
    } else {
        QVERIFY(sendAll(command, raw));
    }
    QTRY_VERIFY_WITH_TIMEOUT(handedOver() == 1, 10000);

    if (verdict == Verdict::Late || verdict == Verdict::AfterLimit) {
        // While the command waits: new snapshots reach the stream, other requests are answered.
        publish();
        QVERIFY2(streamShows("m2"), streamed.constData());
        QCOMPARE(request(port, get("/api/state")).status, 200);
        if (verdict == Verdict::AfterLimit) {
            QDeadlineTimer beyond(HttpServer::RequestTimeLimitMs + 500 - connected.elapsed());
            while (!beyond.hasExpired())
                QTest::qWait(100);
        }
        HttpServer::Sinks::VerdictDone done;
        {
            std::lock_guard lock(held.mutex);
            QCOMPARE(held.waiting.size(), size_t(1));
            done = held.waiting.front();
        }
        std::thread([done] { done(RemoteVerdict{true, {}}); }).join();
    }
    const Reply reply = parseReply(readSome(command));
    if (verdict == Verdict::Never) {
        QCOMPARE(reply.status, 409);
        QCOMPARE(reply.body, QByteArray("the logger is busy; try again\n"));
        std::lock_guard lock(held.mutex);
        QCOMPARE(held.abandoned, 1);
    } else {
        QVERIFY2(reply.status == 202, reply.body.constData());
        std::lock_guard lock(held.mutex);
        QCOMPARE(held.abandoned, 0);
    }
    if (verdict == Verdict::AfterLimit)
        QVERIFY(connected.elapsed() > HttpServer::RequestTimeLimitMs);
    // The stream went on all the while.
    publish();
    QVERIFY(streamShows(QByteArray("m") + QByteArray::number(sequence)));
    ::close(command);
    ::close(stream);
    // A verdict that comes after the server gave up, or stopped, is dropped.
    server.stop();
    std::lock_guard lock(held.mutex);
    for (const auto& done : held.waiting)
        done(RemoteVerdict{true, {}});
}

QTEST_GUILESS_MAIN(TestRelayHandover)
#include "tst_relayhandover.moc"
