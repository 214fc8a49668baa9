// Hostile clients against a headless logger on the simulator, as a table: whatever a client
// does, the logger goes on recording every answered measurement, its memory and descriptors
// stay within fixed bounds, and a SIGTERM with clients still connected ends it at once. Beside
// it, an HTTPS logger speaks only TLS 1.2 and 1.3 with forward-secret AEAD suites.
//
// "Answered measurements" are the simulator's own record of the requests for the measured block
// (--verbose); with /s 0 every one of them becomes a sample and, at the end, a row.

#include "http/httpserver.h"
#include "httprig.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <vector>

using namespace kvtx::httptest;
using kvtx::HttpServer;

namespace {

const QByteArray Token = "hostile-test-token-0123456789-abcdef"; // 36 characters
const QByteArray Bearer = "Authorization: Bearer " + Token + "\r\n";

enum class Attack
{
    ThousandConnections,
    OneByteEvery4s,
    ChunkedBody64MiB,
    FourThousandHeaders,
    ManyPartRange,
    LivePagesAndOneThatNeverReads,
    TwoClientsTakeEveryStream,
    RelayWaitWithFiftyStreams,
    RebindingHost,
    CrossSitePost,
    WrongTokensFromAnotherClient,
    TokenFlood,
};

// A socket that connects without waiting (the connection completes in the background), from
// the source address `from` when given.
int openNonBlocking(quint16 port, const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (from && !bindSource(fd, from)) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void closeAll(std::vector<int>& fds)
{
    for (const int fd : fds)
        ::close(fd);
    fds.clear();
}

// Whether the peer has closed the connection (or reset it).
bool closedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends `total` bytes made by `piece` until the server stops taking them; the bytes it took.
qint64 pushUntilRefused(int fd, const QByteArray& head, const QByteArray& piece, qint64 total)
{
    if (!sendAll(fd, head))
        return 0;
    qint64 sent = head.size();
    while (sent < total) {
        const ssize_t n = ::send(fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    return sent;
}

// Live streams that the test reads: what each has received so far.
struct Streams
{
    std::vector<int> fds;
    std::vector<QByteArray> tails; // the end of what came, so that a line split in two is seen
    std::vector<int> events;       // "event: state" lines received

    // Opens a stream from `from`; its status (0: closed without an answer). A stream that is
    // refused is closed at once; one that is served is kept.
    int open(quint16 port, const char* from)
    {
        const int fd = connectTo(port, 5000, from);
        if (fd < 0)
            return 0;
        if (!sendAll(fd, get("/api/events"))) {
            ::close(fd);
            return 0;
        }
        QByteArray head;
        char c;
        while (!head.endsWith("\r\n\r\n") && head.size() < 4096 && ::recv(fd, &c, 1, 0) == 1)
            head += c;
        const int status = parseReply(head).status;
        if (status != 200) {
            ::close(fd);
            return status;
        }
        fds.push_back(fd);
        tails.emplace_back();
        events.push_back(0);
        return status;
    }
    // Reads what has come on every stream, without waiting.
    void drain()
    {
        char buf[16384];
        for (size_t i = 0; i < fds.size(); ++i) {
            while (true) {
                const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                const QByteArray seen = tails[i] + QByteArray(buf, n);
                events[i] += int(seen.count("event: state"));
                // Keep a part that cannot hold a whole "event: state" (never counted twice).
                tails[i] = seen.right(11);
            }
        }
    }
    [[nodiscard]] int fewest() const
    {
        return events.empty() ? 0 : *std::min_element(events.begin(), events.end());
    }
    void resetCounts() { std::fill(events.begin(), events.end(), 0); }
    void close()
    {
        closeAll(fds);
        tails.clear();
        events.clear();
    }
    ~Streams() { close(); }
};

// Open live streams as /metrics says; -1 when it does not answer.
int liveStreams(quint16 port)
{
    const Reply m = request(port, get("/metrics"));
    static const QRegularExpression open(QStringLiteral("\\nkvtx_http_live_streams(\\{[^}]*\\})? (\\d+)\\n"));
    const QRegularExpressionMatch match = open.match(QString::fromUtf8(m.body));
    return m.status == 200 && match.hasMatch() ? match.captured(2).toInt() : -1;
}

// Waits until the streams of earlier rows have been noticed closed.
bool waitNoStreams(quint16 port)
{
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (liveStreams(port) == 0)
            return true;
        QTest::qWait(200);
    }
    return false;
}

struct ProcessUse
{
    qint64 rssKiB = 0;
    int fds = 0;
    // Sockets and files of the logger's home folder that a program it starts would inherit
    // (descriptors it inherited itself, such as the test's pipes, are not its doing).
    int ownFdsWithoutCloexec = 0;
};

ProcessUse processUse(qint64 pid, const QString& home)
{
    ProcessUse use;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                use.rssKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        ++use.fds;
        const QString target = QFile::symLinkTarget(fdDir.filePath(fd));
        if (fd.toInt() <= 2 || !(target.startsWith(QLatin1String("socket:")) || target.startsWith(home)))
            continue;
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("flags:") && !(line.mid(6).trimmed().toLongLong(nullptr, 8) & O_CLOEXEC))
                ++use.ownFdsWithoutCloexec;
        }
    }
    return use;
}

} // namespace

Q_DECLARE_METATYPE(Attack)

class TestHttpHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attacks_data();
    void attacks();
    void tlsVersionsAndSuites_data();
    void tlsVersionsAndSuites();
    void secondLoggerCannotShareThePort();
    void sigtermWithClientsConnectedEndsAtOnceAndLosesNothing();

private:
    // Requests for the measured block that the simulator answered so far.
    int answeredMeasurements();
    [[nodiscard]] double samples()
    {
        return state(m_logger->port()).value("recording").toObject().value("samples").toDouble(-1);
    }
    // The process's memory and descriptors now, kept as the peak of the running attack.
    void sample();

    Simulator m_sim;
    std::unique_ptr<HttpLogger> m_logger;
    // An HTTPS logger on a simulator of its own (the first simulator's record of answered
    // measurements stays the first logger's), started by the first TLS row.
    Simulator m_tlsSim;
    std::unique_ptr<HttpLogger> m_tlsLogger;
    QTemporaryDir m_tlsDir;
    qint64 m_pid = 0;
    ProcessUse m_idle;
    ProcessUse m_peak;
    QDateTime m_started;
};

void TestHttpHostile::initTestCase()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    // A thousand connections of our own and the usual descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    QVERIFY(limit.rlim_cur >= 2048);

    QVERIFY(m_sim.start({QStringLiteral("--fixed"), QStringLiteral("--verbose")}));
    m_logger = std::make_unique<HttpLogger>();
    m_started = QDateTime::currentDateTimeUtc();
    QVERIFY2(m_logger->start(m_sim.port(),
                             {QStringLiteral("/httpcontrol"), QStringLiteral("/s"), QStringLiteral("0")},
                             Token),
             m_logger->proc().transcript());
    QVERIFY2(m_logger->waitMeasured(), m_logger->proc().transcript());
    m_pid = m_logger->proc().process().processId();
    // Idle: every endpoint used once (what is allocated at the first use is not growth).
    for (const char* path : {"/", "/api/state", "/metrics", "/api/days"})
        QCOMPARE(request(m_logger->port(), get(path)).status, 200);
    m_logger->proc().pump(500);
    m_idle = processUse(m_pid, m_logger->home());
    QCOMPARE(m_idle.ownFdsWithoutCloexec, 0);
}

int TestHttpHostile::answeredMeasurements()
{
    m_sim.proc().pump(50);
    static const QRegularExpression measured(QStringLiteral("^REQ unit=\\d+ fn=4 reg=6 val=70$"));
    return int(m_sim.proc().out().filter(measured).size());
}

void TestHttpHostile::sample()
{
    const ProcessUse now = processUse(m_pid, m_logger->home());
    m_peak.rssKiB = std::max(m_peak.rssKiB, now.rssKiB);
    m_peak.fds = std::max(m_peak.fds, now.fds);
    m_peak.ownFdsWithoutCloexec = std::max(m_peak.ownFdsWithoutCloexec, now.ownFdsWithoutCloexec);
}

void TestHttpHostile::attacks_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::newRow("1,000 connections at once") << Attack::ThousandConnections;
    QTest::newRow("one byte every 4 s") << Attack::OneByteEvery4s;
    QTest::newRow("64 MiB chunked body") << Attack::ChunkedBody64MiB;
    QTest::newRow("4,000 headers of 8 KB") << Attack::FourThousandHeaders;
    QTest::newRow("many-part Range") << Attack::ManyPartRange;
    QTest::newRow("a client's share of live pages and one that never reads")
        << Attack::LivePagesAndOneThatNeverReads;
    QTest::newRow("two clients take every stream and connection") << Attack::TwoClientsTakeEveryStream;
    QTest::newRow("relay verdicts awaited with 50 live streams") << Attack::RelayWaitWithFiftyStreams;
    QTest::newRow("rebinding Host") << Attack::RebindingHost;
    QTest::newRow("cross-site POST") << Attack::CrossSitePost;
    QTest::newRow("wrong tokens from another client") << Attack::WrongTokensFromAnotherClient;
    QTest::newRow("token flood") << Attack::TokenFlood;
}

void TestHttpHostile::attacks()
{
    QFETCH(Attack, attack);
    const quint16 port = m_logger->port();
    m_peak = {};
    const double samplesBefore = samples();
    std::vector<int> held;
    const auto closeHeld = qScopeGuard([&held] { closeAll(held); }); // also when a check fails

    switch (attack) {
    case Attack::ThousandConnections: {
        for (int i = 0; i < 1000; ++i) {
            const int fd = openNonBlocking(port);
            QVERIFY(fd >= 0);
            held.push_back(fd);
        }
        // Held open, sending nothing, while the logger measures on.
        for (int i = 0; i < 10; ++i) {
            m_logger->proc().pump(200);
            sample();
        }
        closeAll(held);
        break;
    }
    case Attack::OneByteEvery4s: {
        const QByteArray slow = get("/api/state");
        for (int i = 0; i < 20; ++i) {
            const int fd = connectTo(port);
            QVERIFY(fd >= 0);
            held.push_back(fd);
        }
        // A request that trickles in is cut once it has taken longer than its whole-request
        // limit, however regularly bytes come.
        QDeadlineTimer giveUp(HttpServer::RequestTimeLimitMs + 8000);
        int sent = 0;
        bool allCut = false;
        while (!allCut && !giveUp.hasExpired()) {
            for (const int fd : held)
                (void)::send(fd, slow.constData() + sent, 1, MSG_NOSIGNAL);
            ++sent;
            QDeadlineTimer next(4000);
            while (!next.hasExpired() && !allCut) {
                m_logger->proc().pump(250);
                sample();
                allCut = std::all_of(held.begin(), held.end(), closedByPeer);
            }
        }
        QVERIFY2(allCut, "a request that trickles in is never cut");
        QVERIFY(sent < slow.size()); // cut before the request was whole
        closeAll(held);
        break;
    }
    case Attack::ChunkedBody64MiB: {
        // Refused on its head: the server takes a small part of the 64 MiB at most (what the
        // socket buffers hold) and closes.
        for (const QByteArray& head :
             {QByteArray("POST /api/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" +
                         Bearer + "\r\n"),
              QByteArray(
                  "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")}) {
            const int fd = connectTo(port);
            QVERIFY(fd >= 0);
            const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'x') + "\r\n";
            const qint64 taken = pushUntilRefused(fd, head, chunk, 64LL << 20);
            sample();
            QVERIFY2(taken < (16 << 20), qPrintable(QString::number(taken)));
            ::close(fd);
        }
        break;
    }
    case Attack::FourThousandHeaders: {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0);
        QByteArray header;
        const QByteArray line = "X-Filler: " + QByteArray(8000, 'h') + "\r\n";
        const qint64 taken = pushUntilRefused(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n", line,
                                              4000LL * line.size());
        sample();
        QVERIFY2(taken < 4000LL * line.size() / 4, qPrintable(QString::number(taken)));
        const Reply r = parseReply(readSome(fd, 4096));
        QVERIFY2(r.status == 0 || r.status == 431 || r.status == 413, qPrintable(QString::number(r.status)));
        ::close(fd);
        // Many small header lines: refused by their count.
        QByteArray many = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 100; ++i)
            many += "X-" + QByteArray::number(i) + ": 1\r\n";
        QCOMPARE(request(port, many + "Connection: close\r\n\r\n").status, 431);
        break;
    }
    case Attack::ManyPartRange: {
        const QJsonArray days = QJsonDocument::fromJson(request(port, get("/api/days")).body).array();
        const QByteArray path = days.isEmpty()
                                    ? QByteArray("/")
                                    : "/api/days/" + days.at(0).toObject().value("name").toString().toUtf8();
        QByteArray ranges = "Range: bytes=0-0";
        for (int i = 1; i < 1500; ++i)
            ranges += "," + QByteArray::number(i) + "-" + QByteArray::number(i);
        const Reply r = request(port, get(path, ranges + "\r\n"));
        sample();
        QCOMPARE(r.status, 416);
        QVERIFY(r.body.size() < 200);
        break;
    }
    case Attack::LivePagesAndOneThatNeverReads: {
        QVERIFY(waitNoStreams(port));
        // One client's share: all but one read, that one never does.
        for (int i = 0; i < HttpServer::MaxStreamsPerClient - 1; ++i) {
            const int fd = connectTo(port);
            QVERIFY(fd >= 0);
            QVERIFY(sendAll(fd, get("/api/events")));
            held.push_back(fd);
        }
        const int silent = connectTo(port);
        const int tiny = 1024;
        ::setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        QVERIFY(sendAll(silent, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        held.push_back(silent);
        // Beyond the cap per address, a stream is refused at once; everything else is still
        // answered while they are all open.
        const int beyond = connectTo(port);
        QVERIFY(beyond >= 0 && sendAll(beyond, get("/api/events")));
        QCOMPARE(parseReply(readSome(beyond, 2048)).status, 503); // at most 2 KB: a stream never ends
        ::close(beyond);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(request(port, get("/api/state")).status, 200);
            QCOMPARE(request(port, get("/metrics")).status, 200);
            m_logger->proc().pump(300);
            sample();
        }
        const Reply m = request(port, get("/metrics"));
        QCOMPARE(liveStreams(port), HttpServer::MaxStreamsPerClient);
        closeAll(held);
        break;
    }
    case Attack::TwoClientsTakeEveryStream: {
        QVERIFY(waitNoStreams(port));
        // Two addresses each try to take every stream: each gets its share, the rest is
        // refused with 503 (or, beyond its share of connections, closed at once).
        Streams taken;
        for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
            int served = 0;
            int refused = 0;
            for (int i = 0; i < HttpServer::MaxStreams; ++i) {
                const int status = taken.open(port, from);
                served += status == 200;
                refused += status == 503 || status == 0;
            }
            QCOMPARE(served, HttpServer::MaxStreamsPerClient);
            QCOMPARE(refused, HttpServer::MaxStreams - HttpServer::MaxStreamsPerClient);
            sample();
        }
        // More connections of one address than its share: the rest are closed at once.
        for (int i = 0; i < HttpServer::MaxConnectionsPerClient; ++i) {
            const int fd = openNonBlocking(port, "127.0.0.2");
            QVERIFY(fd >= 0);
            held.push_back(fd);
        }
        const int beyondShare = HttpServer::MaxStreamsPerClient; // the streams hold the rest
        QDeadlineTimer deadline(5000);
        int closed = 0;
        while (!deadline.hasExpired() && closed < beyondShare) {
            m_logger->proc().pump(100);
            closed = int(std::count_if(held.begin(), held.end(), closedByPeer));
        }
        QCOMPARE(closed, beyondShare);
        // The local operator still gets in: a live page of its own, the state, the metrics.
        Streams own;
        QCOMPARE(own.open(port, "127.0.0.1"), 200);
        QCOMPARE(request(port, get("/api/state")).status, 200);
        QCOMPARE(liveStreams(port), 2 * HttpServer::MaxStreamsPerClient + 1);
        QDeadlineTimer event(15000);
        while (!event.hasExpired() && own.fewest() == 0) {
            m_logger->proc().pump(100);
            own.drain();
        }
        QVERIFY(own.fewest() > 0);
        sample();
        closeAll(held);
        break;
    }
    case Attack::RelayWaitWithFiftyStreams: {
        QVERIFY(waitNoStreams(port));
        Streams streams;
        for (int i = 0; i < 50; ++i)
            QCOMPARE(streams.open(port, i % 2 ? "127.0.0.4" : "127.0.0.5"), 200);
        streams.drain();
        streams.resetCounts();
        // Relay commands with the right token, ten at a time, one round after the other for
        // five seconds: each is handed to the logger's main thread and waits for its verdict
        // (most are refused: a relay is switched at most every 5 s), and meanwhile every
        // stream receives every measurement.
        const double samplesAtStart = samples();
        QDeadlineTimer window(5000);
        int answered = 0;
        while (!window.hasExpired()) {
            std::vector<int> commands;
            for (int i = 0; i < 10; ++i) {
                const int fd = connectTo(port);
                QVERIFY(fd >= 0);
                QVERIFY(sendAll(fd, post("/api/relays/2", i % 2 ? "ON" : "OFF", Bearer)));
                commands.push_back(fd);
            }
            for (const int fd : commands) {
                const Reply r = parseReply(readSome(fd));
                QVERIFY2(r.status == 202 || r.status == 409, qPrintable(QString::number(r.status) + r.body));
                ++answered;
            }
            closeAll(commands);
            streams.drain();
            m_logger->proc().pump(10);
        }
        const double measured = samples() - samplesAtStart;
        QVERIFY(answered >= 10);
        // The last measurement may still be on its way.
        QDeadlineTimer settle(3000);
        while (!settle.hasExpired() && streams.fewest() < measured) {
            m_logger->proc().pump(100);
            streams.drain();
        }
        qInfo("%d relay commands answered; %g measurements, each of 50 streams received at least %d",
              answered, measured, streams.fewest());
        QVERIFY(measured >= 2);
        QVERIFY2(streams.fewest() >= measured - 1,
                 qPrintable(
                     QStringLiteral("%1 measurements, a stream got %2").arg(measured).arg(streams.fewest())));
        sample();
        break;
    }
    case Attack::RebindingHost: {
        const Reply read =
            request(port, "GET /api/state HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(port) +
                              "\r\nConnection: close\r\n\r\n");
        QCOMPARE(read.status, 421);
        QVERIFY(!read.body.contains("P0T"));
        const Reply write = request(port, "POST /api/relays/1 HTTP/1.1\r\nHost: evil.example\r\n" + Bearer +
                                              "Content-Length: 2\r\nConnection: close\r\n\r\nON");
        QCOMPARE(write.status, 421);
        QCOMPARE(request(port, get("/api/state")).status, 200);
        sample();
        break;
    }
    case Attack::CrossSitePost: {
        const QByteArray origin = "Origin: http://evil.example\r\n";
        QCOMPARE(request(port, post("/api/relays/1", "ON", Bearer + origin)).status, 403);
        QCOMPARE(request(port, post("/api/relays/1", "ON", Bearer + "Sec-Fetch-Site: cross-site\r\n")).status,
                 403);
        // The page itself may (its own origin, as a browser sends it).
        const QByteArray hostPort = "127.0.0.1:" + QByteArray::number(port);
        const Reply own =
            request(port, "POST /api/relays/2 HTTP/1.1\r\nHost: " + hostPort + "\r\nOrigin: http://" +
                              hostPort + "\r\nSec-Fetch-Site: same-origin\r\n" + Bearer +
                              "Content-Length: 3\r\nConnection: close\r\n\r\nOFF");
        QVERIFY2(own.status == 202 || own.status == 409, own.body.constData());
        QVERIFY(!m_logger->proc().out().filter(QStringLiteral("HTTP relay/1: ON")).size());
        sample();
        break;
    }
    case Attack::WrongTokensFromAnotherClient: {
        // Wrong tokens from 127.0.0.2 are limited for that address alone: the token holder on
        // 127.0.0.1 switches at once, and a third address is answered as usual.
        int unauthorized = 0;
        int limited = 0;
        for (int i = 0; i < 12; ++i) {
            const Reply r = request(
                port,
                post("/api/relays/1", "ON", "Authorization: Bearer wrong-" + QByteArray::number(i) + "\r\n"),
                5000, "127.0.0.2");
            unauthorized += r.status == 401;
            limited += r.status == 429;
        }
        QCOMPARE(unauthorized, 5);
        QCOMPARE(limited, 7);
        const Reply own = request(port, post("/api/relays/1", "ON", Bearer), 5000, "127.0.0.1");
        QVERIFY2(own.status == 202, own.body.constData());
        QCOMPARE(
            request(port, post("/api/relays/1", "ON", "Authorization: Bearer wrong\r\n"), 5000, "127.0.0.3")
                .status,
            401);
        // Still limited itself, the right token included.
        QCOMPARE(request(port, post("/api/relays/1", "ON", Bearer), 5000, "127.0.0.2").status, 429);
        QVERIFY(m_logger->proc().waitOut(
            [](const QString& l) { return l.endsWith(QLatin1String("HTTP relay/1: ON")); }, 5000));
        sample();
        break;
    }
    case Attack::TokenFlood: {
        const auto logLines = [this] {
            return m_logger->proc().out().filter(QStringLiteral("HTTP relay command")).size();
        };
        const qsizetype linesBefore = logLines();
        int unauthorized = 0;
        int limited = 0;
        for (int i = 0; i < 300; ++i) {
            const Reply r =
                request(port, post("/api/relays/1", "ON",
                                   "Authorization: Bearer guess-" + QByteArray::number(i) + "\r\n"));
            if (r.status == 401) {
                ++unauthorized;
                QVERIFY(r.headers.contains("WWW-Authenticate: Bearer"));
            }
            limited += r.status == 429;
        }
        sample();
        QCOMPARE(unauthorized, 5);
        QCOMPARE(limited, 295);
        // The right token is no way round the limit while it holds.
        QCOMPARE(request(port, post("/api/relays/1", "ON", Bearer)).status, 429);
        // One line for the flood, not one per attempt: the link's lines stay in the log.
        m_logger->proc().pump(1000);
        QVERIFY2(logLines() - linesBefore <= 2, m_logger->proc().transcript());
        break;
    }
    }

    // After each: the server answers, the logger measured on meanwhile and recorded every
    // answered measurement, and the process stayed within its bounds.
    QVERIFY2(m_logger->proc().running(), m_logger->proc().transcript());
    QVERIFY2(waitState(
                 port,
                 [&](const QJsonObject& s) {
                     return s.value("recording").toObject().value("samples").toDouble() >= samplesBefore + 2;
                 },
                 15000),
             m_logger->proc().transcript());
    const double taken = samples();
    const int answered = answeredMeasurements();
    QVERIFY2(taken <= answered && answered <= taken + 2,
             qPrintable(QStringLiteral("samples %1, answered %2").arg(taken).arg(answered)));
    sample();
    QVERIFY2(m_peak.rssKiB <= m_idle.rssKiB + 20 * 1024,
             qPrintable(QStringLiteral("idle %1 KiB, peak %2 KiB").arg(m_idle.rssKiB).arg(m_peak.rssKiB)));
    QVERIFY2(m_peak.fds <= m_idle.fds + HttpServer::MaxConnections + 8,
             qPrintable(QStringLiteral("idle %1 descriptors, peak %2").arg(m_idle.fds).arg(m_peak.fds)));
    QCOMPARE(m_peak.ownFdsWithoutCloexec, 0);
    qInfo("peak: %lld KiB (idle %lld), %d descriptors (idle %d)", m_peak.rssKiB, m_idle.rssKiB, m_peak.fds,
          m_idle.fds);
}

void TestHttpHostile::tlsVersionsAndSuites_data()
{
    QTest::addColumn<QStringList>("client"); // openssl s_client's options
    QTest::addColumn<QString>("protocol");   // the protocol agreed; empty: refused
    // SECLEVEL=0 lets the client offer what it would otherwise refuse itself: the refusal
    // must come from the server.
    const QString old = QStringLiteral("DEFAULT:@SECLEVEL=0");
    QTest::newRow("TLS 1.0") << QStringList{"-tls1", "-cipher", old} << "";
    QTest::newRow("TLS 1.1") << QStringList{"-tls1_1", "-cipher", old} << "";
    QTest::newRow("AES128-SHA (no forward secrecy, no AEAD)")
        << QStringList{"-tls1_2", "-cipher", "AES128-SHA"} << "";
    QTest::newRow("ECDHE with CBC (no AEAD)")
        << QStringList{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"} << "";
    QTest::newRow("TLS 1.2") << QStringList{"-tls1_2"} << "TLSv1.2";
    QTest::newRow("TLS 1.3") << QStringList{"-tls1_3"} << "TLSv1.3";
}

void TestHttpHostile::tlsVersionsAndSuites()
{
    QFETCH(QStringList, client);
    QFETCH(QString, protocol);
    if (!m_tlsLogger) {
        const QString cert = m_tlsDir.filePath(QStringLiteral("cert.pem"));
        const QString key = m_tlsDir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(m_tlsSim.start({QStringLiteral("--fixed")}));
        m_tlsLogger = std::make_unique<HttpLogger>();
        QVERIFY2(m_tlsLogger->start(m_tlsSim.port(), {QStringLiteral("/s"), QStringLiteral("-1"),
                                                      QStringLiteral("//httpcert=") + cert,
                                                      QStringLiteral("//httpkey=") + key}),
                 m_tlsLogger->proc().transcript());
    }
    QProcess s_client;
    s_client.start(QStringLiteral("openssl"),
                   QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                               QStringLiteral("127.0.0.1:%1").arg(m_tlsLogger->port()),
                               QStringLiteral("-ign_eof")} +
                       client);
    QVERIFY(s_client.waitForStarted(10000));
    s_client.write(get("/api/state"));
    s_client.closeWriteChannel();
    QVERIFY(s_client.waitForFinished(20000));
    const QString out = QString::fromUtf8(s_client.readAllStandardOutput());
    const QString err = QString::fromUtf8(s_client.readAllStandardError());
    // The client offered what the row says (it refused nothing itself).
    QVERIFY2(!err.contains(QLatin1String("no protocols available")) &&
                 !err.contains(QLatin1String("no cipher")),
             qPrintable(err));
    static const QRegularExpression agreed(QStringLiteral("New, (TLSv[0-9.]+), Cipher is (\\S+)"));
    const QRegularExpressionMatch session = agreed.match(out);
    if (protocol.isEmpty()) {
        // The server ended the handshake (with an alert, or by closing).
        QVERIFY2(s_client.exitCode() != 0, qPrintable(out));
        QVERIFY2(!session.hasMatch() && !out.contains(QLatin1String("HTTP/1.1")), qPrintable(out));
        QVERIFY2(err.contains(QLatin1String("alert")) || err.contains(QLatin1String("unexpected eof")),
                 qPrintable(err));
        return;
    }
    QVERIFY2(out.contains(QLatin1String("HTTP/1.1 200")), qPrintable(out + err));
    QCOMPARE(session.captured(1), protocol);
    // A forward-secret AEAD suite (TLS 1.3 suites are all of that kind).
    const QString cipher = session.captured(2);
    QVERIFY2(cipher.startsWith(QLatin1String("TLS_")) ||
                 (cipher.startsWith(QLatin1String("ECDHE-")) &&
                  (cipher.contains(QLatin1String("GCM")) || cipher.contains(QLatin1String("CHACHA20")))),
             qPrintable(cipher));
}

void TestHttpHostile::secondLoggerCannotShareThePort()
{
    // SO_REUSEADDR only: a second process on the same port is told so and serves nothing.
    Logger second;
    QVERIFY(second.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("/p"), QString::number(m_sim.port()), QStringLiteral("/s"),
                          QStringLiteral("-1"), QStringLiteral("/http"), QString::number(m_logger->port())}));
    QVERIFY2(second.proc().waitErr([](const QString& l) { return l.contains("cannot listen"); }, 10000),
             second.proc().transcript());
    second.proc().signal(SIGTERM);
    QVERIFY(second.proc().waitEnd(10000));
    QCOMPARE(request(m_logger->port(), get("/api/state")).status, 200);
}

void TestHttpHostile::sigtermWithClientsConnectedEndsAtOnceAndLosesNothing()
{
    const quint16 port = m_logger->port();
    // The closing save writes only after the first 52 seconds of a run.
    QVERIFY(waitState(
        port,
        [this](const QJsonObject& s) {
            return QDateTime::fromString(s.value("measuredAt").toString(), Qt::ISODate) >=
                   m_started.addSecs(55);
        },
        90000));
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0 && sendAll(fd, get("/api/events")));
        held.push_back(fd);
    }
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0 && sendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127"));
        held.push_back(fd);
    }
    m_logger->proc().pump(300);

    QElapsedTimer ending;
    ending.start();
    m_logger->proc().signal(SIGTERM);
    QVERIFY2(m_logger->proc().waitEnd(5000), "the logger did not end within 5 s of SIGTERM");
    qInfo("ended %lld ms after SIGTERM with 40 clients connected", ending.elapsed());
    QCOMPARE(m_logger->proc().exitCode(), 0);
    closeAll(held);
    QVERIFY(!m_logger->proc().transcript().contains(Token));

    // Every answered measurement is a row.
    int rows = 0;
    QDirIterator it(m_logger->home(), {QStringLiteral("*.txt")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                ++rows;
        }
    }
    QCOMPARE(rows, answeredMeasurements());
}

QTEST_GUILESS_MAIN(TestHttpHostile)
#include "itst_http_hostile.moc"
