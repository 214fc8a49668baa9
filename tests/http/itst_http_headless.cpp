// The web server of a headless logger on the simulator: every endpoint, the token, the path
// tricks and hostile requests as one table; a relay switched from the page; clients that send
// slowly, read nothing or come in a hundred at once never stop the measuring.

#include "httprig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtTest>

#include <cmath>
#include <vector>

using namespace kvtx::httptest;

namespace {

const QByteArray Token = "correct-horse-battery-staple-0123456789";
const QByteArray DayFile = "2026-12-16_13-45-07.txt";
const QByteArray DayText = "# Unit and modules\tKVT3 A\r\n# date time\tDevice\r\n16/12/2026 13:45:07\t1\r\n";

} // namespace

class TestHttpHeadless : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void stateAndMetricsShowTheMeter();
    void daysListed();
    void relayFromThePage();
    void slowAndSilentClientsDoNotStopMeasuring();
    void readOnlyWithoutControl();
    void httpsWithItsCertificate();
    void cleanupTestCase();

private:
    Simulator m_sim;
    std::unique_ptr<HttpLogger> m_logger;
    QTemporaryDir m_outside;
};

void TestHttpHeadless::initTestCase()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    QVERIFY(m_sim.start({QStringLiteral("--fixed")}));
    m_logger = std::make_unique<HttpLogger>();
    // The data folder with a day file, and links named like day files that lead elsewhere.
    const QString folder = m_logger->home() + QStringLiteral("/Documents/Kestrimo/KVT3/127.0.0.1/");
    QVERIFY(QDir().mkpath(folder));
    QFile day(folder + DayFile);
    QVERIFY(day.open(QIODevice::WriteOnly) && day.write(DayText) == DayText.size());
    day.close();
    QFile secret(m_outside.filePath(QStringLiteral("secret.txt")));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("outside\n") > 0);
    secret.close();
    QVERIFY(QFile::link(secret.fileName(), folder + QStringLiteral("2026-12-01_00-00-00.txt")));
    QVERIFY(QFile::link(folder + DayFile, folder + QStringLiteral("2026-12-02_00-00-00.txt")));
    QVERIFY(QFile::link(m_outside.path(), folder + QStringLiteral("2026-12-03_00-00-00.txt")));
    QVERIFY2(m_logger->start(m_sim.port(), {QStringLiteral("/httpcontrol")}, Token),
             m_logger->proc().transcript());
    QVERIFY2(m_logger->waitMeasured(), m_logger->proc().transcript());
}

void TestHttpHeadless::cleanupTestCase()
{
    if (m_logger) {
        // The token is never written anywhere the user or a journal would see it.
        m_logger->proc().signal(SIGTERM);
        QVERIFY(m_logger->proc().waitEnd(15000));
        QCOMPARE(m_logger->proc().exitCode(), 0);
        QVERIFY(!m_logger->proc().transcript().contains(Token));
    }
}

void TestHttpHeadless::requests_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");

    const QByteArray bearer = "Authorization: Bearer " + Token + "\r\n";
    QTest::newRow("page") << get("/") << 200;
    QTest::newRow("state") << get("/api/state") << 200;
    QTest::newRow("metrics") << get("/metrics") << 200;
    QTest::newRow("days") << get("/api/days") << 200;
    QTest::newRow("day file") << get("/api/days/" + DayFile) << 200;
    QTest::newRow("unknown path") << get("/etc/passwd") << 404;

    // The relays: POST with the token only. Four failures here and one in relayFromThePage stay
    // below the limit of failures a minute, after which every attempt answers 429.
    QTest::newRow("relay without token") << post("/api/relays/2", "OFF") << 401;
    QTest::newRow("relay, token one letter off")
        << post("/api/relays/2", "OFF", "Authorization: Bearer " + Token.chopped(1) + "X\r\n") << 401;
    QTest::newRow("relay, token without Bearer")
        << post("/api/relays/2", "OFF", "Authorization: " + Token + "\r\n") << 401;
    QTest::newRow("relay, token in the query") << post("/api/relays/2?token=" + Token, "OFF") << 401;
    QTest::newRow("relay by GET") << get("/api/relays/2", bearer) << 405;
    QTest::newRow("relay, other body") << post("/api/relays/2", "on", bearer) << 400;
    QTest::newRow("relay 3") << post("/api/relays/3", "OFF", bearer) << 404;
    QTest::newRow("relay, body too large") << post("/api/relays/2", QByteArray(4096, 'x'), bearer) << 413;
    QTest::newRow("relay 2 off with the token") << post("/api/relays/2", "OFF", bearer) << 202;

    // Nothing outside the data folder, however the path is spelt.
    QTest::newRow("dot dot") << get("/api/days/../../../etc/passwd") << 404;
    QTest::newRow("encoded slashes") << get("/api/days/..%2F..%2F..%2Fetc%2Fpasswd") << 404;
    QTest::newRow("encoded dots") << get("/api/days/%2e%2e") << 404;
    QTest::newRow("double encoding") << get("/api/days/%252e%252e%252fpasswd") << 404;
    QTest::newRow("backslashes") << get("/api/days/..\\..\\etc\\passwd") << 404;
    QTest::newRow("day file name with a path") << get("/api/days/x/../" + DayFile) << 404;
    QTest::newRow("link to a file outside") << get("/api/days/2026-12-01_00-00-00.txt") << 404;
    QTest::newRow("link to a file inside") << get("/api/days/2026-12-02_00-00-00.txt") << 404;
    QTest::newRow("link to a folder") << get("/api/days/2026-12-03_00-00-00.txt") << 404;
    QTest::newRow("no such day") << get("/api/days/2026-12-04_00-00-00.txt") << 404;

    // Malformed and hostile requests.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15) << 400;
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 400;
    QTest::newRow("unknown method") << QByteArray("BREW /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 405;
    QTest::newRow("huge header") << get("/api/state", "X-Big: " + QByteArray(200'000, 'a') + "\r\n") << 431;
    QTest::newRow("huge request line") << get("/api/state?" + QByteArray(100'000, 'a')) << 414;
    QTest::newRow("negative length") << QByteArray(
                                            "POST /api/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n")
                                     << 400;
}

void TestHttpHeadless::requests()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    const Reply r = request(m_logger->port(), raw);
    // A server that drops the connection while a huge request is still coming in has refused it
    // just as well as one that answers with the status.
    if (!(status >= 400 && (r.status == status || r.status == -1 || r.status == 0)))
        QCOMPARE(r.status, status);
    QVERIFY2(!r.body.contains("outside"), r.body.constData());
    QVERIFY(!r.headers.contains(Token) && !r.body.contains(Token));
    QVERIFY2(m_logger->proc().running(), m_logger->proc().transcript());
    // The server still answers afterwards.
    QCOMPARE(request(m_logger->port(), get("/api/state")).status, 200);
}

void TestHttpHeadless::stateAndMetricsShowTheMeter()
{
    const QJsonObject s = state(m_logger->port());
    QCOMPARE(s.value("V01").toDouble(), 230.5); // the simulator's fixed values, as MQTT has them
    QCOMPARE(s.value("P0T").toDouble(), 3219.1);
    QCOMPARE(s.value("unit").toString(), QStringLiteral("KVT3 A"));
    QCOMPARE(s.value("display").toObject().value("P0T").toString(), QStringLiteral("3.22 kW"));
    QCOMPARE(s.value("meter").toObject().value("model").toString(), QStringLiteral("KVT3"));
    QVERIFY(s.value("line").toObject().value("exchanges").toDouble() > 0);
    QVERIFY(s.value("control").toBool());
    QVERIFY(!s.value("graph").toArray().isEmpty());

    const Reply m = request(m_logger->port(), get("/metrics"));
    QCOMPARE(m.status, 200);
    QVERIFY(m.headers.contains("Content-Type: text/plain; version=0.0.4"));
    QVERIFY(m.body.contains("kvtx_voltage_volts{meter=\"127.0.0.1\",phase=\"L1\"} 230.5\n"));
    QVERIFY(m.body.contains(
        "kvtx_active_energy_joules_total{meter=\"127.0.0.1\",direction=\"import\"} 4444200000\n"));
    QVERIFY(m.body.contains("kvtx_meter_info{meter=\"127.0.0.1\",model=\"KVT3\",unit=\"KVT3 A\""));
    QVERIFY(m.body.contains("kvtx_up{meter=\"127.0.0.1\"} 1\n"));
}

void TestHttpHeadless::daysListed()
{
    const Reply r = request(m_logger->port(), get("/api/days"));
    QCOMPARE(r.status, 200);
    const QJsonArray days = QJsonDocument::fromJson(r.body).array();
    // Only the real day file; the links named like day files are not offered.
    QCOMPARE(days.size(), 1);
    QCOMPARE(days.at(0).toObject().value("name").toString(), QString::fromLatin1(DayFile));
    QCOMPARE(days.at(0).toObject().value("size").toInt(), DayText.size());
    QCOMPARE(days.at(0).toObject().value("date").toString(), QStringLiteral("2026-12-16"));

    const Reply file = request(m_logger->port(), get("/api/days/" + DayFile));
    QCOMPARE(file.status, 200);
    QVERIFY(file.headers.contains("attachment"));
    // Chunked: the text is there, byte for byte.
    QVERIFY2(file.body.contains(DayText), file.body.constData());
}

void TestHttpHeadless::relayFromThePage()
{
    const quint16 port = m_logger->port();
    const QByteArray bearer = "Authorization: Bearer " + Token + "\r\n";
    const auto relay1 = [](const QJsonObject& s) {
        return s.value("relays").toArray().at(0).toObject().value("on");
    };
    QVERIFY(waitState(
        port, [&](const QJsonObject& s) { return relay1(s) == QJsonValue(false); }, 10000));
    QCOMPARE(request(port, post("/api/relays/1", "ON", bearer)).status, 202);
    QVERIFY2(waitState(
                 port, [&](const QJsonObject& s) { return relay1(s) == QJsonValue(true); }, 10000),
             m_logger->proc().transcript());
    QVERIFY(m_logger->proc().waitLog(QStringLiteral("HTTP relay/1: ON"), 5000));
    // Back off: refused (409 with the reason) while relay 1 was switched less than 5 s ago,
    // taken after that.
    const QDeadlineTimer offDeadline(30000);
    Reply off;
    while ((off = request(port, post("/api/relays/1", "OFF", bearer))).status == 409) {
        QVERIFY2(off.body.startsWith("relay 1 was switched ") &&
                     off.body.contains(" s ago; wait 5 s between switchings"),
                 off.body.constData());
        QVERIFY(!offDeadline.hasExpired());
        m_logger->proc().pump(500); // the next try
    }
    QCOMPARE(off.status, 202);
    QVERIFY(waitState(
        port, [&](const QJsonObject& s) { return relay1(s) == QJsonValue(false); }, 10000));
    // A refused command is logged without the token that was tried.
    const Reply wrong = request(port, post("/api/relays/1", "ON", "Authorization: Bearer guess\r\n"));
    QCOMPARE(wrong.status, 401);
    QVERIFY(wrong.headers.contains("WWW-Authenticate: Bearer"));
    QVERIFY(m_logger->proc().waitOut(
        [](const QString& l) { return l.contains("HTTP relay command refused") && !l.contains("guess"); }, 5000));
}

void TestHttpHeadless::slowAndSilentClientsDoNotStopMeasuring()
{
    const quint16 port = m_logger->port();
    const auto exchanges = [port] {
        return state(port).value("line").toObject().value("exchanges").toDouble();
    };
    const auto errors = [port] {
        const QJsonObject e = state(port).value("line").toObject().value("errors").toObject();
        double sum = 0;
        for (const QJsonValue& v : e)
            sum += v.toDouble();
        return sum;
    };
    const double errorsBefore = errors();

    // A hundred live pages, each reading nothing after its request, with small buffers so that
    // they fill, and later one client that sends half a request and then nothing.
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        QVERIFY(sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        silent.push_back(fd);
    }
    // Streams beyond the limit are refused while a hundred are open, and answered at once.
    std::vector<int> more;
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        const int fd = connectTo(port);
        QVERIFY(fd >= 0 && sendAll(fd, get("/api/events")));
        if (parseReply(readSome(fd, 200)).status == 503)
            ++refused;
        more.push_back(fd);
    }
    QVERIFY2(refused >= 1, qPrintable(QString::number(refused)));
    for (const int fd : more)
        ::close(fd);
    const int half = connectTo(port, 15000);
    QVERIFY(sendAll(half, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

    // Meanwhile the logger goes on measuring and answering.
    const double start = exchanges();
    QVERIFY(waitState(
        port,
        [&](const QJsonObject& s) {
            return s.value("line").toObject().value("exchanges").toDouble() >= start + 12;
        },
        20000));
    QCOMPARE(request(port, get("/metrics")).status, 200);

    // The half request is given up by the server after its read time-out (an error status or
    // the connection closed), well before our own 15-second limit.
    QDeadlineTimer halfDeadline(15000);
    const QByteArray halfReply = readSome(half);
    QVERIFY(!halfDeadline.hasExpired());
    QVERIFY2(halfReply.isEmpty() || halfReply.startsWith("HTTP/1.1 4"), halfReply.constData());
    ::close(half);

    for (const int fd : silent)
        ::close(fd);
    QCOMPARE(errors(), errorsBefore); // no exchange with the meter failed meanwhile
    QVERIFY2(m_logger->proc().running(), m_logger->proc().transcript());
}

void TestHttpHeadless::readOnlyWithoutControl()
{
    HttpLogger logger;
    QVERIFY2(logger.start(m_sim.port(), {}, Token), logger.proc().transcript()); // token, but no /httpcontrol
    QVERIFY(logger.waitMeasured());
    QVERIFY(!state(logger.port()).value("control").toBool(true));
    QCOMPARE(
        request(logger.port(), post("/api/relays/1", "ON", "Authorization: Bearer " + Token + "\r\n")).status,
        403);
}

namespace {

// One request over TLS, the server's certificate checked against `ca` and the address; the
// reply as it came (nothing when the handshake or the check failed).
QByteArray httpsRequest(quint16 port, const QByteArray& raw, const QList<QSslCertificate>& ca)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(ca);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForEncrypted(10000))
        return {};
    socket.write(raw);
    QByteArray reply;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(200))
            reply += socket.readAll();
    }
    return reply + socket.readAll();
}

} // namespace

// HTTPS with the certificate and key given: relays switchable (also off loopback, where plain
// HTTP refuses control), the certificate checked by the client, and no plain HTTP on the port;
// a key file open to others is refused.
void TestHttpHeadless::httpsWithItsCertificate()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);

    // A key that its group or others may read is refused with the command that makes it
    // private, and nothing is served.
    QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ReadOther));
    {
        Logger open;
        QVERIFY(open.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("/p"), QString::number(m_sim.port()), QStringLiteral("/s"),
                            QStringLiteral("-1"), QStringLiteral("/http"), QString::number(closedPort()),
                            QStringLiteral("//httpcert=") + cert, QStringLiteral("//httpkey=") + key}));
        QVERIFY2(open.proc().waitErr(
                     [&](const QString& l) {
                         return l.contains(QStringLiteral("may be read by others (mode 0644)")) &&
                                l.contains(QStringLiteral("chmod 600 ") + key);
                     },
                     10000),
                 open.proc().transcript());
        QVERIFY(!open.proc().transcript().contains("HTTP serving"));
        open.proc().signal(SIGTERM);
        QVERIFY(open.proc().waitEnd(10000));
    }
    QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    HttpLogger logger;
    QVERIFY2(logger.start(m_sim.port(),
                          {QStringLiteral("/httpcontrol"), QStringLiteral("//httpcert=") + cert,
                           QStringLiteral("//httpkey=") + key},
                          Token),
             logger.proc().transcript());
    QVERIFY(logger.proc().waitOut([](const QString& l) { return l.contains("HTTP serving on https://"); }, 1000));
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(cert);
    QVERIFY(!ca.isEmpty());
    QDeadlineTimer deadline(20000);
    Reply r;
    while (!deadline.hasExpired()) {
        r = parseReply(httpsRequest(logger.port(), get("/api/state"), ca));
        if (r.status == 200 && QJsonDocument::fromJson(r.body).object().value("connection") == "connected")
            break;
        logger.proc().pump(300);
    }
    QCOMPARE(r.status, 200);
    QVERIFY(QJsonDocument::fromJson(r.body).object().value("control").toBool());
    QCOMPARE(parseReply(httpsRequest(logger.port(), post("/api/relays/1", "ON"), ca)).status, 401);
    // Plain HTTP on the same port gets no answer.
    QCOMPARE(request(logger.port(), get("/api/state"), 3000).status, 0);
    // A client that trusts another certificate does not talk to it.
    QVERIFY(httpsRequest(logger.port(), get("/api/state"), {}).isEmpty());
    QVERIFY(!logger.proc().transcript().contains(Token));
}

QTEST_GUILESS_MAIN(TestHttpHeadless)
#include "itst_http_headless.moc"
