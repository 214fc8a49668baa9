// The web server's rules on a request head, without a server: which heads are refused before a
// body is read and with which status, which Host names are answered, what counts as cross-site,
// the page's security policy, and the limit on failed relay commands with its log lines.

#include "http/httpconfig.h"
#include "http/httpguard.h"
#include "shell/settings.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvtx;

Q_DECLARE_METATYPE(kvtx::RequestHead)

class TestHttpGuard : public QObject
{
    Q_OBJECT

private slots:
    void requestHeads_data();
    void requestHeads();
    void meterPaths_data();
    void meterPaths();
    void hosts_data();
    void hosts();
    void pagePolicy();
    void failedTokensAreLimitedAndSummed();
    void controlNeedsAStrongTokenAndHttps_data();
    void controlNeedsAStrongTokenAndHttps();
};

namespace {

RequestHead getHead(const QByteArray& path)
{
    RequestHead h;
    h.method = "GET";
    h.path = path;
    h.host = "127.0.0.1:8080";
    h.headerCount = 3;
    return h;
}

RequestHead relayHead(const QByteArray& length = "2")
{
    RequestHead h = getHead("/api/relays/1");
    h.method = "POST";
    h.contentLength = length;
    return h;
}

} // namespace

void TestHttpGuard::requestHeads_data()
{
    QTest::addColumn<RequestHead>("head");
    QTest::addColumn<int>("status");
    const auto with = [](RequestHead h, auto change) {
        change(h);
        return h;
    };
    QTest::newRow("page") << getHead("/") << 0;
    QTest::newRow("HEAD") << with(getHead("/api/state"), [](RequestHead& h) { h.method = "HEAD"; }) << 0;
    QTest::newRow("relay command") << relayHead() << 0;
    QTest::newRow("relay command, same origin") << with(relayHead(), [](RequestHead& h) {
        h.origin = "http://127.0.0.1:8080";
        h.fetchSite = "same-origin";
    }) << 0;
    QTest::newRow("single range") << with(getHead("/api/days/x"), [](RequestHead& h) {
        h.range = "bytes=0-99";
    }) << 0;
    QTest::newRow("GET with Content-Length 0")
        << with(getHead("/"), [](RequestHead& h) { h.contentLength = "0"; }) << 0;

    // Refused on the head, before a byte of a body is read.
    QTest::newRow("chunked POST") << with(relayHead(QByteArray()), [](RequestHead& h) {
        h.transferEncoding = "chunked";
    }) << 411;
    QTest::newRow("chunked GET") << with(getHead("/"), [](RequestHead& h) { h.transferEncoding = "chunked"; })
                                 << 400;
    QTest::newRow("Content-Length and chunked")
        << with(relayHead(), [](RequestHead& h) { h.transferEncoding = "gzip, chunked"; }) << 411;
    QTest::newRow("POST without length") << relayHead(QByteArray()) << 411;
    QTest::newRow("POST of 1 KiB + 1") << relayHead("1025") << 413;
    QTest::newRow("POST of 64 MiB") << relayHead("67108864") << 413;
    QTest::newRow("POST, negative length") << relayHead("-5") << 400;
    QTest::newRow("POST, length no number") << relayHead("2x") << 400;
    QTest::newRow("POST to the page") << with(relayHead(), [](RequestHead& h) { h.path = "/"; }) << 405;
    QTest::newRow("POST to /api/state")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/state"; }) << 405;
    QTest::newRow("relay command of a meter")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/ttyUSB0-DEV_3/relays/2"; }) << 0;
    QTest::newRow("POST to a meter's state")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/ttyUSB0-DEV_3/state"; }) << 405;
    QTest::newRow("POST to the meters")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/relays/1"; }) << 405;
    QTest::newRow("relay command of a meter, another site")
        << with(relayHead(), [](RequestHead& h) {
               h.path = "/api/meters/DEV_3/relays/1";
               h.origin = "http://evil.example";
           }) << 403;
    QTest::newRow("PUT") << with(getHead("/api/relays/1"), [](RequestHead& h) { h.method = "PUT"; }) << 405;
    QTest::newRow("GET with a body") << with(getHead("/"), [](RequestHead& h) { h.contentLength = "100"; })
                                     << 400;
    QTest::newRow("many-part Range") << with(getHead("/api/days/x"), [](RequestHead& h) {
        h.range = "bytes=0-1,2-3,4-5";
    }) << 416;
    QTest::newRow("too many headers")
        << with(getHead("/"), [](RequestHead& h) { h.headerCount = 4000; }) << 431;
    QTest::newRow("rebound Host") << with(getHead("/api/state"), [](RequestHead& h) {
        h.host = "evil.example";
    }) << 421;
    QTest::newRow("rebound Host on a POST")
        << with(relayHead(), [](RequestHead& h) { h.host = "attacker.test:8080"; }) << 421;
    QTest::newRow("cross-site by Sec-Fetch-Site")
        << with(relayHead(), [](RequestHead& h) { h.fetchSite = "cross-site"; }) << 403;
    QTest::newRow("same-site is another site too")
        << with(relayHead(), [](RequestHead& h) { h.fetchSite = "same-site"; }) << 403;
    QTest::newRow("foreign Origin") << with(relayHead(), [](RequestHead& h) {
        h.origin = "http://evil.example";
    }) << 403;
    QTest::newRow("Origin of another port")
        << with(relayHead(), [](RequestHead& h) { h.origin = "http://127.0.0.1:9090"; }) << 403;
    QTest::newRow("Origin null") << with(relayHead(), [](RequestHead& h) { h.origin = "null"; }) << 403;
    QTest::newRow("Origin with https on a plain server")
        << with(relayHead(), [](RequestHead& h) { h.origin = "https://127.0.0.1:8080"; }) << 403;
    QTest::newRow("cross-site GET is read as usual")
        << with(getHead("/api/state"), [](RequestHead& h) { h.fetchSite = "cross-site"; }) << 0;
}

void TestHttpGuard::requestHeads()
{
    QFETCH(RequestHead, head);
    QFETCH(int, status);
    const Refusal r = CheckRequestHead(head, {});
    QCOMPARE(r.status, status);
    QCOMPARE(r.text.isEmpty(), status == 0);
}

void TestHttpGuard::meterPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("below");      // a path below a meter at all
    QTest::addColumn<QByteArray>("meter"); // the id as sent
    QTest::addColumn<QByteArray>("local"); // the path one meter has
    QTest::addColumn<bool>("shape");      // the id may name a meter

    QTest::newRow("state") << QByteArray("/api/meters/ttyUSB0-DEV_5/state") << true << QByteArray("ttyUSB0-DEV_5")
                           << QByteArray("/api/state") << true;
    QTest::newRow("relay") << QByteArray("/api/meters/DEV_5/relays/1") << true << QByteArray("DEV_5")
                           << QByteArray("/api/relays/1") << true;
    QTest::newRow("day file") << QByteArray("/api/meters/DEV_5/days/2026-12-16_13-45-07.txt") << true
                              << QByteArray("DEV_5") << QByteArray("/api/days/2026-12-16_13-45-07.txt") << true;
    QTest::newRow("meter alone") << QByteArray("/api/meters/DEV_5") << true << QByteArray("DEV_5") << QByteArray()
                                 << true;
    QTest::newRow("the list") << QByteArray("/api/meters") << false << QByteArray() << QByteArray() << false;
    QTest::newRow("the list with a slash") << QByteArray("/api/meters/") << true << QByteArray() << QByteArray()
                                           << false;
    QTest::newRow("one meter's path") << QByteArray("/api/state") << false << QByteArray() << QByteArray() << false;
    QTest::newRow("prefix only alike") << QByteArray("/api/metersX/DEV_1/state") << false << QByteArray()
                                       << QByteArray() << false;
    QTest::newRow("climbing") << QByteArray("/api/meters/../state") << true << QByteArray("..")
                              << QByteArray("/api/state") << false;
    QTest::newRow("empty id") << QByteArray("/api/meters//state") << true << QByteArray() << QByteArray("/api/state")
                              << false;
    QTest::newRow("dot") << QByteArray("/api/meters/127.0.0.1/state") << true << QByteArray("127.0.0.1")
                         << QByteArray("/api/state") << false;
    QTest::newRow("quote") << QByteArray("/api/meters/a\"b/state") << true << QByteArray("a\"b")
                           << QByteArray("/api/state") << false;
    QTest::newRow("not ASCII") << QByteArray("/api/meters/DEV_\xc3\xa9/state") << true
                               << QByteArray("DEV_\xc3\xa9") << QByteArray("/api/state") << false;
    const QByteArray longest(MaxMeterIdLength, 'a');
    QTest::newRow("longest id") << "/api/meters/" + longest + "/state" << true << longest << QByteArray("/api/state")
                                << true;
    QTest::newRow("one too long") << "/api/meters/" + longest + "b/state" << true << longest + 'b'
                                  << QByteArray("/api/state") << false;
}

void TestHttpGuard::meterPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, below);
    QFETCH(QByteArray, meter);
    QFETCH(QByteArray, local);
    QFETCH(bool, shape);
    const std::optional<MeterPath> m = MeterPathOf(path);
    QCOMPARE(m.has_value(), below);
    if (m) {
        QCOMPARE(m->meter, meter);
        QCOMPARE(m->local, local);
    }
    QCOMPARE(IsMeterIdShape(meter), shape);
}

void TestHttpGuard::hosts_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("IPv4 with port") << QByteArray("192.168.7.20:8080") << true;
    QTest::newRow("IPv4") << QByteArray("127.0.0.1") << true;
    QTest::newRow("IPv6") << QByteArray("[::1]:8080") << true;
    QTest::newRow("localhost") << QByteArray("LocalHost:8080") << true;
    QTest::newRow("given name") << QByteArray("Meter-Hall.lan:8080") << true;
    QTest::newRow("HTTP/1.0 without Host") << QByteArray() << true;
    QTest::newRow("other name") << QByteArray("evil.example:8080") << false;
    QTest::newRow("name ending like an address") << QByteArray("127.0.0.1.evil.example") << false;
    QTest::newRow("localhost as a subdomain") << QByteArray("localhost.evil.example") << false;
    QTest::newRow("address in short form") << QByteArray("2130706433") << false;
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << false;
    QTest::newRow("bracket not closed") << QByteArray("[::1:80") << false;
    QTest::newRow("given name with more") << QByteArray("meter-hall.lan.evil.example") << false;
}

void TestHttpGuard::hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, allowed);
    QCOMPARE(HostAllowed(host, {QStringLiteral("meter-hall.lan")}), allowed);
}

void TestHttpGuard::pagePolicy()
{
    const QByteArray page = "<html><style>b{}</style><script>one()</script><p>x<script >two()</script>";
    const auto hash = [](const QByteArray& text) {
        return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
    };
    const QByteArray policy = PageSecurityPolicy(page);
    QVERIFY2(policy.contains("script-src " + hash("one()") + " " + hash("two()") + ";"), policy.constData());
    QVERIFY(policy.contains("style-src " + hash("b{}") + ";"));
    QVERIFY(policy.contains("default-src 'none'"));
    QVERIFY(policy.contains("connect-src 'self'"));
    QVERIFY(policy.contains("frame-ancestors 'none'"));
    QVERIFY(!policy.contains("unsafe"));
    // A page without inline script allows none.
    QVERIFY(PageSecurityPolicy("<p>plain").contains("script-src 'none';"));
}

void TestHttpGuard::failedTokensAreLimitedAndSummed()
{
    FailureLimiter limiter;
    const QString a = QStringLiteral("10.0.0.9");
    qint64 t = 1'000'000;
    QVERIFY(!limiter.blocked(t, a));
    // The first failure is logged at once, the next ones only counted.
    const std::optional<QString> first = limiter.failed(t, a);
    QVERIFY(first && first->contains("refused from 10.0.0.9"));
    for (int i = 1; i < FailureLimiter::MaxFailures; ++i) {
        QVERIFY(!limiter.blocked(t + i * 1000, a));
        QVERIFY(!limiter.failed(t + i * 1000, a));
    }
    // From now on every attempt is refused, whatever its token, until the first failure is a
    // minute old.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(limiter.blocked(t + 10'000 + i, QStringLiteral("10.0.0.%1").arg(i % 20)));
    QVERIFY(!limiter.summary(t + 59'999));
    QVERIFY(!limiter.blocked(t + 60'000, a)); // the first failure has left the minute
    // One line for the whole minute, naming what was refused and from where (a few addresses).
    const std::optional<QString> sum = limiter.summary(t + 61'000);
    QVERIFY(sum);
    QVERIFY2(sum->contains(": 4 with a wrong or missing token, 1000 after too many"), qPrintable(*sum));
    QVERIFY(sum->contains("10.0.0.9") && sum->count(',') < 12);
    QVERIFY(!limiter.summary(t + 62'000)); // nothing new
    // A quiet minute later, a failure is logged at once again.
    QVERIFY(limiter.failed(t + 200'000, a));
}

void TestHttpGuard::controlNeedsAStrongTokenAndHttps_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("withTls");
    QTest::addColumn<bool>("serving");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("warning"); // a part of the one warning, or empty for none
    const QByteArray strong(32, 'k');
    QTest::newRow("loopback, strong token") << "8080" << strong << false << true << true << "";
    QTest::newRow("no token") << "8080" << QByteArray() << false << true << false
                              << "KVTX_HTTP_TOKEN is not set";
    QTest::newRow("31 characters") << "8080" << QByteArray(31, 'k') << false << true << false
                                   << "at least 32";
    QTest::newRow("the example's placeholder")
        << "8080" << QByteArray(ExampleToken) << false << true << false << "placeholder";
    QTest::newRow("network, no HTTPS") << "0.0.0.0:8080" << strong << false << true << false << "need HTTPS";
    QTest::newRow("IPv6 network, no HTTPS")
        << "[::]:8080" << strong << false << true << false << "need HTTPS";
    QTest::newRow("IPv6 loopback") << "[::1]:8080" << strong << false << true << true << "";
    QTest::newRow("network with HTTPS") << "0.0.0.0:8080" << strong << true << true << true << "";
}

void TestHttpGuard::controlNeedsAStrongTokenAndHttps()
{
    QFETCH(QString, listen);
    QFETCH(QByteArray, token);
    QFETCH(bool, withTls);
    QFETCH(bool, serving);
    QFETCH(bool, control);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    Settings s;
    s.HttpListen = listen;
    s.HttpControl = true;
    s.HttpHosts = QStringLiteral("meter.lan, other.lan");
    if (withTls) {
        for (const char* name : {"cert.pem", "key.pem"}) {
            QFile f(dir.filePath(QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("-----BEGIN X-----\n") > 0);
        }
        s.HttpCertFile = dir.filePath(QStringLiteral("cert.pem"));
        s.HttpKeyFile = dir.filePath(QStringLiteral("key.pem"));
    }
    QStringList warnings;
    const std::optional<HttpConfig> c = HttpConfigFromSettings(s, token, warnings);
    QCOMPARE(c.has_value(), serving);
    QCOMPARE(c->control, control);
    QCOMPARE(c->token, control ? token : QByteArray());
    QCOMPARE(c->tls(), withTls);
    QCOMPARE(c->hostNames, QStringList({QStringLiteral("meter.lan"), QStringLiteral("other.lan")}));
    QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty()) {
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
        QVERIFY(warnings.first().contains("read-only"));
        if (!token.isEmpty())
            QVERIFY(!warnings.first().contains(QString::fromLatin1(token)));
    }

    // HTTPS asked for but not possible: nothing is served in the clear.
    s.HttpKeyFile = dir.filePath(QStringLiteral("missing.pem"));
    s.HttpCertFile = dir.filePath(QStringLiteral("cert.pem"));
    warnings.clear();
    QVERIFY(!HttpConfigFromSettings(s, token, warnings));
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("not serving"));
}

QTEST_GUILESS_MAIN(TestHttpGuard)
#include "tst_httpguard.moc"
