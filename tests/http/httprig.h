#pragma once

// Pieces of the web server's tests: the headless logger on the simulator with /http on a free
// loopback port, and plain HTTP over a socket of the test's own (so that it can send what no
// client library would: broken request lines, huge headers, half a request).

#include "../integration/headlessrig.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtx::httptest {

using namespace kvtx::headless;

// Binds a socket to a loopback source address (such as "127.0.0.2": another client for the
// server); false on failure.
inline bool bindSource(int fd, const char* from)
{
    sockaddr_in source{};
    source.sin_family = AF_INET;
    return ::inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
}

// A connected loopback socket with receive and send time-outs, from the source address `from`
// when given; -1 on failure.
inline int connectTo(quint16 port, int timeoutMs = 5000, const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from && !bindSource(fd, from)) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reads until the peer closes, the time-out of the socket passes, or `enough` bytes came.
inline QByteArray readSome(int fd, qsizetype enough = 1 << 22)
{
    QByteArray out;
    char buf[16384];
    while (out.size() < enough) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

struct Reply
{
    int status = 0; // 0: no answer
    QByteArray headers;
    QByteArray body;
};

inline Reply parseReply(const QByteArray& raw)
{
    Reply r;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.1 ") || end < 0)
        return r;
    r.status = raw.mid(9, 3).toInt();
    r.headers = raw.left(end);
    r.body = raw.mid(end + 4);
    return r;
}

// One request with "Connection: close" sent whole (from the source address `from` when
// given); the reply as it came.
inline Reply request(quint16 port, const QByteArray& raw, int timeoutMs = 5000, const char* from = nullptr)
{
    const int fd = connectTo(port, timeoutMs, from);
    if (fd < 0)
        return {};
    const bool sent = sendAll(fd, raw);
    const QByteArray reply = readSome(fd);
    ::close(fd);
    Reply r = parseReply(reply);
    if (!sent && r.status == 0)
        r.status = -1; // the server closed while we were still sending
    return r;
}

inline QByteArray get(const QByteArray& path, const QByteArray& extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

inline QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extra = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// /api/state as JSON; empty when it did not answer 200.
inline QJsonObject state(quint16 port)
{
    const Reply r = request(port, get("/api/state"));
    return r.status == 200 ? QJsonDocument::fromJson(r.body).object() : QJsonObject();
}

// Waits until /api/state satisfies the test; false on time-out.
inline bool waitState(quint16 port, const std::function<bool(const QJsonObject&)>& test, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QJsonObject s = state(port);
        if (!s.isEmpty() && test(s))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// A page in headless Chromium driven by cdp_page.py over the DevTools protocol: ask() sends one
// command and returns its answer line (empty when none came in time).
class ChromiumPage
{
public:
    bool start(const QString& chromium, const QString& url)
    {
        if (!m_page.start(QStringLiteral("/usr/bin/python3"),
                          {qEnvironmentVariable("KVTX_SOURCE_DIR") + QStringLiteral("/tests/http/cdp_page.py"),
                           chromium, url, m_profile.path()}))
            return false;
        const bool ready = m_page.waitOut([](const QString& l) { return l == QLatin1String("ready"); }, 30000);
        m_answers = m_page.out().size();
        return ready;
    }
    QString ask(const QByteArray& command)
    {
        m_page.process().write(command + '\n');
        if (!m_page.waitOut([&](const QString&) { return m_page.out().size() > m_answers; }, 30000))
            return QString();
        return m_page.out().at(m_answers++);
    }
    // Ends the browser and the script.
    bool close()
    {
        m_page.process().closeWriteChannel();
        return m_page.waitEnd(20000);
    }
    [[nodiscard]] QByteArray transcript() const { return m_page.transcript(); }

private:
    QTemporaryDir m_profile;
    LineProcess m_page;
    qsizetype m_answers = 0;
};

// What Prometheus' own checker says of a metrics text: empty when it accepts it.
inline QString promtoolComplaint(const QString& promtool, const QByteArray& metrics)
{
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!check.waitForStarted(10000))
        return QStringLiteral("promtool did not start");
    check.write(metrics);
    check.closeWriteChannel();
    if (!check.waitForFinished(30000))
        return QStringLiteral("promtool did not end");
    if (check.exitCode() == 0)
        return {};
    return QString::fromLocal8Bit(check.readAllStandardOutput() + check.readAllStandardError());
}

// The logger, headless, on the simulator at simPort, serving on a free loopback port.
class HttpLogger
{
public:
    bool start(quint16 simPort, const QStringList& extra = {}, const QByteArray& token = {})
    {
        m_port = closedPort();
        QProcessEnvironment env = m_logger.proc().process().processEnvironment();
        if (!token.isEmpty())
            env.insert(QStringLiteral("KVTX_HTTP_TOKEN"), QString::fromUtf8(token));
        m_logger.proc().process().setProcessEnvironment(env);
        if (!m_logger.start(QStringList{QStringLiteral("/headless"), QStringLiteral("/a"),
                                        QStringLiteral("127.0.0.1"), QStringLiteral("/p"),
                                        QString::number(simPort), QStringLiteral("/http"),
                                        QString::number(m_port)} +
                            extra))
            return false;
        return m_logger.proc().waitOut(
            [](const QString& l) { return l.contains(QLatin1String("HTTP serving on")); }, 10000);
    }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString home() const { return m_logger.home(); }
    LineProcess& proc() { return m_logger.proc(); }
    // Waits until a measurement has been shown.
    bool waitMeasured(int timeoutMs = 20000)
    {
        return waitState(
            m_port,
            [](const QJsonObject& s) {
                return s.value("connection") == "connected" && !s.value("measuredAt").isNull();
            },
            timeoutMs);
    }

private:
    Logger m_logger;
    quint16 m_port = 0;
};

} // namespace kvtx::httptest
