// The web server's rules on a request head, without a server: which heads are refused before a
// body is read and with which status, which Host names are answered, what counts as cross-site,
// the page's security policy, the limit on failed relay commands per client with its log lines,
// the shares of connections and streams, and the private key file's mode.

#include "http/httpconfig.h"
#include "http/httpguard.h"
#include "shell/settings.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace kvtx;

// Registers RequestHead with Qt's meta-type system, which QTest needs before the type can be a
// column of requestHeads_data and be read back with QFETCH.
Q_DECLARE_METATYPE(kvtx::RequestHead)

class TestHttpGuard : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs each private slot as a test; a slot ending in _data fills the table of the slot
    // with the same name, which then runs once per row.
    void requestHeads_data();
    void requestHeads();
    void meterPaths_data();
    void meterPaths();
    void hosts_data();
    void hosts();
    void pagePolicy();
    void failedTokensAreLimitedAndSummed();
    void failuresCountPerClient_data();
    void failuresCountPerClient();
    void ceilingOverAllClients();
    void clientTableIsBounded();
    void clientGroups_data();
    void clientGroups();
    void fairShares_data();
    void fairShares();
    void keyFileMustBePrivate_data();
    void keyFileMustBePrivate();
    void controlNeedsAStrongTokenAndHttps_data();
    void controlNeedsAStrongTokenAndHttps();
};

namespace {

// Every row starts from this GET head and changes only the fields it tests. The Host is an IPv4
// literal, which HostAllowed accepts, and 3 headers is far below the 4000 that a row refuses with
// 431.
RequestHead getHead(const QByteArray& path)
{
    RequestHead h;
    h.method = "GET";
    h.path = path;
    h.host = "127.0.0.1:8080";
    h.headerCount = 3;
    return h;
}

// A POST to a relay path with Content-Length "2" by default. The length is kept as text, so rows
// can send values such as "-5" or "2x". Passing an empty QByteArray leaves the head with no length
// at all.
RequestHead relayHead(const QByteArray& length = "2")
{
    RequestHead h = getHead("/api/relays/1");
    h.method = "POST";
    h.contentLength = length;
    return h;
}

} // namespace

// Status 0 means the head is accepted. Any other number is the HTTP status it is refused with.
void TestHttpGuard::requestHeads_data()
{
    QTest::addColumn<RequestHead>("head");
    QTest::addColumn<int>("status");
    // The base head is taken by value, so the lambda changes a copy. Each row then differs from
    // getHead or relayHead in exactly the fields the lambda sets.
    const auto with = [](RequestHead h, auto change) {
        change(h);
        return h;
    };
    // These first rows pass: HEAD is treated like GET, a single byte range is allowed, and a
    // Content-Length of 0 on a GET counts as no body.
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
        // A chunked body on a POST gives 411, because the command needs a declared length. The
        // same header on a GET gives 400, as the next row shows.
        h.transferEncoding = "chunked";
    }) << 411;
    QTest::newRow("chunked GET") << with(getHead("/"), [](RequestHead& h) { h.transferEncoding = "chunked"; })
                                 << 400;
    // Here a Content-Length of "2" is present, yet a Transfer-Encoding ending in chunked still
    // gives 411. So the length given does not excuse the chunked coding.
    QTest::newRow("Content-Length and chunked")
        << with(relayHead(), [](RequestHead& h) { h.transferEncoding = "gzip, chunked"; }) << 411;
    QTest::newRow("POST without length") << relayHead(QByteArray()) << 411;
    // 1025 is one byte past 1 KiB, so by these rows a relay command body may be at most 1024
    // bytes. The 64 MiB row checks that a large value is refused on its size too.
    QTest::newRow("POST of 1 KiB + 1") << relayHead("1025") << 413;
    QTest::newRow("POST of 64 MiB") << relayHead("67108864") << 413;
    // A length that is negative or not all digits is a malformed head (400), not a size refusal
    // (413).
    QTest::newRow("POST, negative length") << relayHead("-5") << 400;
    QTest::newRow("POST, length no number") << relayHead("2x") << 400;
    // POST is accepted only on relay paths. The page and the state path answer 405 to it.
    QTest::newRow("POST to the page") << with(relayHead(), [](RequestHead& h) { h.path = "/"; }) << 405;
    QTest::newRow("POST to /api/state")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/state"; }) << 405;
    // The relay path of one meter is accepted like /api/relays/2. The meter's state path is not a
    // POST target. "/api/meters/relays/1" reads as meter "relays" followed by "/1", so it is no
    // relay path either.
    QTest::newRow("relay command of a meter")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/ttyUSB0-DEV_3/relays/2"; }) << 0;
    QTest::newRow("POST to a meter's state")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/ttyUSB0-DEV_3/state"; }) << 405;
    QTest::newRow("POST to the meters")
        << with(relayHead(), [](RequestHead& h) { h.path = "/api/meters/relays/1"; }) << 405;
    // The Origin check applies to meter-prefixed relay paths just as to the plain one.
    QTest::newRow("relay command of a meter, another site")
        << with(relayHead(), [](RequestHead& h) {
               h.path = "/api/meters/DEV_3/relays/1";
               h.origin = "http://evil.example";
           }) << 403;
    // PUT is refused with 405 even on a path where POST is allowed.
    QTest::newRow("PUT") << with(getHead("/api/relays/1"), [](RequestHead& h) { h.method = "PUT"; }) << 405;
    // A GET declaring a 100-byte body is refused with 400. Compare the Content-Length 0 row above,
    // which passes.
    QTest::newRow("GET with a body") << with(getHead("/"), [](RequestHead& h) { h.contentLength = "100"; })
                                     << 400;
    // A Range with several parts is refused with 416. The single range above passes.
    QTest::newRow("many-part Range") << with(getHead("/api/days/x"), [](RequestHead& h) {
        h.range = "bytes=0-1,2-3,4-5";
    }) << 416;
    // A head with 4000 header lines is refused with 431 before anything else in it is used.
    QTest::newRow("too many headers")
        << with(getHead("/"), [](RequestHead& h) { h.headerCount = 4000; }) << 431;
    // The second argument to CheckRequestHead is default-constructed, so no extra host names are
    // allowed. A Host that is neither an address nor a local name gives 421, on a GET as well as
    // on a POST.
    QTest::newRow("rebound Host") << with(getHead("/api/state"), [](RequestHead& h) {
        h.host = "evil.example";
    }) << 421;
    QTest::newRow("rebound Host on a POST")
        << with(relayHead(), [](RequestHead& h) { h.host = "attacker.test:8080"; }) << 421;
    // On a POST, any Sec-Fetch-Site other than "same-origin" is refused, "same-site" included. A
    // missing header passes, as the plain relay row shows.
    QTest::newRow("cross-site by Sec-Fetch-Site")
        << with(relayHead(), [](RequestHead& h) { h.fetchSite = "cross-site"; }) << 403;
    QTest::newRow("same-site is another site too")
        << with(relayHead(), [](RequestHead& h) { h.fetchSite = "same-site"; }) << 403;
    // The Origin must match the Host in scheme, name and port. So "null", another port, and https
    // against this plain server all give 403.
    QTest::newRow("foreign Origin") << with(relayHead(), [](RequestHead& h) {
        h.origin = "http://evil.example";
    }) << 403;
    QTest::newRow("Origin of another port")
        << with(relayHead(), [](RequestHead& h) { h.origin = "http://127.0.0.1:9090"; }) << 403;
    QTest::newRow("Origin null") << with(relayHead(), [](RequestHead& h) { h.origin = "null"; }) << 403;
    QTest::newRow("Origin with https on a plain server")
        << with(relayHead(), [](RequestHead& h) { h.origin = "https://127.0.0.1:8080"; }) << 403;
    // The cross-site checks apply only to commands. A GET from another site is answered normally.
    QTest::newRow("cross-site GET is read as usual")
        << with(getHead("/api/state"), [](RequestHead& h) { h.fetchSite = "cross-site"; }) << 0;
}

// Each row runs the check on the head alone, with a default-constructed second argument.
void TestHttpGuard::requestHeads()
{
    QFETCH(RequestHead, head);
    QFETCH(int, status);
    const Refusal r = CheckRequestHead(head, {});
    QCOMPARE(r.status, status);
    // The refusal text must be non-empty exactly when a status is set, so no refusal is ever sent
    // without a body text.
    QCOMPARE(r.text.isEmpty(), status == 0);
}

// "below" means MeterPathOf returns a value. "meter" and "local" are what it splits the path into.
// "shape" is IsMeterIdShape applied to the expected id.
void TestHttpGuard::meterPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("below");      // a path below a meter at all
    QTest::addColumn<QByteArray>("meter"); // the id as sent
    QTest::addColumn<QByteArray>("local"); // the path one meter has
    QTest::addColumn<bool>("shape");      // the id may name a meter

    // The local path is "/api" followed by what comes after the id. For example,
    // ".../DEV_5/relays/1" becomes "/api/relays/1". When nothing follows the id, the local path is
    // empty.
    QTest::newRow("state") << QByteArray("/api/meters/ttyUSB0-DEV_5/state") << true << QByteArray("ttyUSB0-DEV_5")
                           << QByteArray("/api/state") << true;
    QTest::newRow("relay") << QByteArray("/api/meters/DEV_5/relays/1") << true << QByteArray("DEV_5")
                           << QByteArray("/api/relays/1") << true;
    QTest::newRow("day file") << QByteArray("/api/meters/DEV_5/days/2026-12-16_13-45-07.txt") << true
                              << QByteArray("DEV_5") << QByteArray("/api/days/2026-12-16_13-45-07.txt") << true;
    QTest::newRow("meter alone") << QByteArray("/api/meters/DEV_5") << true << QByteArray("DEV_5") << QByteArray()
                                 << true;
    // Without the trailing slash the list is not below a meter. With the slash, the path splits
    // into an empty id, which fails the shape check.
    QTest::newRow("the list") << QByteArray("/api/meters") << false << QByteArray() << QByteArray() << false;
    QTest::newRow("the list with a slash") << QByteArray("/api/meters/") << true << QByteArray() << QByteArray()
                                           << false;
    QTest::newRow("one meter's path") << QByteArray("/api/state") << false << QByteArray() << QByteArray() << false;
    QTest::newRow("prefix only alike") << QByteArray("/api/metersX/DEV_1/state") << false << QByteArray()
                                       << QByteArray() << false;
    // ".." is split off like any id, and only IsMeterIdShape rejects it. So a caller must check
    // the shape as well as split the path.
    QTest::newRow("climbing") << QByteArray("/api/meters/../state") << true << QByteArray("..")
                              << QByteArray("/api/state") << false;
    QTest::newRow("empty id") << QByteArray("/api/meters//state") << true << QByteArray() << QByteArray("/api/state")
                              << false;
    // Dots, quotes and non-ASCII bytes all fail the shape check, even though the path splits.
    QTest::newRow("dot") << QByteArray("/api/meters/127.0.0.1/state") << true << QByteArray("127.0.0.1")
                         << QByteArray("/api/state") << false;
    QTest::newRow("quote") << QByteArray("/api/meters/a\"b/state") << true << QByteArray("a\"b")
                           << QByteArray("/api/state") << false;
    QTest::newRow("not ASCII") << QByteArray("/api/meters/DEV_\xc3\xa9/state") << true
                               << QByteArray("DEV_\xc3\xa9") << QByteArray("/api/state") << false;
    // An id of exactly MaxMeterIdLength bytes has a valid shape. One more byte fails the shape
    // check but still splits normally.
    const QByteArray longest(MaxMeterIdLength, 'a');
    QTest::newRow("longest id") << "/api/meters/" + longest + "/state" << true << longest << QByteArray("/api/state")
                                << true;
    QTest::newRow("one too long") << "/api/meters/" + longest + "b/state" << true << longest + 'b'
                                  << QByteArray("/api/state") << false;
}

// The shape check is also run for rows where MeterPathOf returns nothing. In those rows the
// expected id is empty, so the shape must be false.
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

// These rows pass: IP literals with or without a port, bracketed IPv6, "localhost" in any case,
// the configured name in any case, and no Host at all. Names that only begin like an allowed one
// are refused.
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
    // A bare run of digits is not taken as an address, so it falls through to the name check and
    // fails.
    QTest::newRow("address in short form") << QByteArray("2130706433") << false;
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << false;
    QTest::newRow("bracket not closed") << QByteArray("[::1:80") << false;
    QTest::newRow("given name with more") << QByteArray("meter-hall.lan.evil.example") << false;
}

void TestHttpGuard::hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, allowed);
    // Exactly one extra allowed name is configured. The "given name" rows test it against
    // different case and against added labels.
    QCOMPARE(HostAllowed(host, {QStringLiteral("meter-hall.lan")}), allowed);
}

// The policy lists one sha256 hash for the body of each inline script and style. It finds a script
// tag even with a space before ">", and lists the hashes in page order.
void TestHttpGuard::pagePolicy()
{
    const QByteArray page = "<html><style>b{}</style><script>one()</script><p>x<script >two()</script>";
    // Builds a CSP hash source in its quoted form, 'sha256-' followed by the base64 digest of the
    // exact inline text.
    const auto hash = [](const QByteArray& text) {
        return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
    };
    const QByteArray policy = PageSecurityPolicy(page);
    // QVERIFY2 prints the whole policy when the check fails, so the difference shows in the log.
    QVERIFY2(policy.contains("script-src " + hash("one()") + " " + hash("two()") + ";"), policy.constData());
    QVERIFY(policy.contains("style-src " + hash("b{}") + ";"));
    QVERIFY(policy.contains("default-src 'none'"));
    QVERIFY(policy.contains("connect-src 'self'"));
    QVERIFY(policy.contains("frame-ancestors 'none'"));
    // Neither 'unsafe-inline' nor 'unsafe-eval' may appear. Scripts are allowed only by their
    // hashes.
    QVERIFY(!policy.contains("unsafe"));
    // A page without inline script allows none.
    QVERIFY(PageSecurityPolicy("<p>plain").contains("script-src 'none';"));
}

// Time is in milliseconds, and the window is one minute after a client's first failure. The
// limiter also returns the log lines for the caller to write.
void TestHttpGuard::failedTokensAreLimitedAndSummed()
{
    FailureLimiter limiter;
    const QString a = QStringLiteral("10.0.0.9");
    // All times below are offsets from this start, so each window edge can be stated exactly.
    qint64 t = 1'000'000;
    QVERIFY(!limiter.blocked(t, a));
    // The first failure is logged at once, the next ones only counted.
    const QStringList first = limiter.failed(t, a);
    // Only the first failure in a quiet period produces a line at once. Later failures wait for
    // the summary.
    QCOMPARE(first.size(), 1);
    QVERIFY(first.first().contains("refused from 10.0.0.9"));
    // Together with the first one, this records MaxFailures failures for the client, one second
    // apart. None of them is blocked beforehand.
    for (int i = 1; i < FailureLimiter::MaxFailures; ++i) {
        QVERIFY(!limiter.blocked(t + i * 1000, a));
        QVERIFY(limiter.failed(t + i * 1000, a).isEmpty());
    }
    // Other clients fail meanwhile, once each: counted, not logged one by one.
    for (int i = 0; i < 20; ++i) {
        // Twenty other clients fail once each, after the first client's last failure. They count
        // towards the summary but produce no lines now.
        const QString other = QStringLiteral("10.0.1.%1").arg(i);
        QVERIFY(!limiter.blocked(t + 6000 + i, other));
        QVERIFY(limiter.failed(t + 6000 + i, other).isEmpty());
    }
    // From now on every attempt of this client is refused, whatever its token, until its first
    // failure is a minute old.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(limiter.blocked(t + 10'000 + i, a));
    // No summary is produced while the first minute is still running.
    QVERIFY(!limiter.summary(t + 59'999));
    QVERIFY(!limiter.blocked(t + 60'000, a)); // the first failure has left the minute
    // One line for the whole minute, naming what was refused and from where (a few addresses).
    const std::optional<QString> sum = limiter.summary(t + 61'000);
    QVERIFY(sum);
    // 24 is this client's MaxFailures failures plus the 20 others, which holds with MaxFailures of
    // 4. The 1000 are the blocked attempts, counted separately.
    QVERIFY2(sum->contains(": 24 with a wrong or missing token, 1000 after too many"), qPrintable(*sum));
    // The summary names the client but caps the address list. Fewer than 12 commas appear even
    // though 21 clients failed.
    QVERIFY(sum->contains("10.0.0.9") && sum->count(',') < 12);
    // A summary comes only when something happened since the last one.
    QVERIFY(!limiter.summary(t + 62'000)); // nothing new
    // A quiet minute later, a failure is logged at once again.
    QCOMPARE(limiter.failed(t + 200'000, a).size(), 1);
}

// sameClient is true when both addresses fall into one counting group. IPv6 is grouped by its /64
// prefix, an IPv4-mapped address by its IPv4 address, and IPv4 per address.
void TestHttpGuard::failuresCountPerClient_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("sameClient");
    QTest::newRow("two IPv4 addresses") << "10.0.0.9"
                                        << "10.0.0.10" << false;
    QTest::newRow("two loopback addresses") << "127.0.0.2"
                                            << "127.0.0.1" << false;
    QTest::newRow("IPv6, the same /64") << "2001:db8:1:2::1"
                                        << "2001:db8:1:2:ffff:1:2:3" << true;
    QTest::newRow("IPv6, the next /64") << "2001:db8:1:2::1"
                                        << "2001:db8:1:3::1" << false;
    QTest::newRow("IPv4-mapped IPv6 is its IPv4 address") << "::ffff:10.0.0.9"
                                                          << "10.0.0.9" << true;
    QTest::newRow("IPv4 and the IPv6 /64 it could be mistaken for") << "10.0.0.9"
                                                                    << "::a00:9" << false;
}

// The first address fails MaxFailures times and is then blocked. The other address is blocked only
// if it shares the group. If not, it can fail MaxFailures-1 times and still pass.
void TestHttpGuard::failuresCountPerClient()
{
    QFETCH(QString, failing);
    QFETCH(QString, other);
    QFETCH(bool, sameClient);
    FailureLimiter limiter;
    const qint64 t = 5'000'000;
    for (int i = 0; i < FailureLimiter::MaxFailures; ++i) {
        QVERIFY(!limiter.blocked(t + i, failing));
        (void)limiter.failed(t + i, failing);
    }
    QVERIFY(limiter.blocked(t + 100, failing));
    // The other address (with the right token, or a wrong one) goes on as usual unless it is the
    // same client.
    QCOMPARE(limiter.blocked(t + 200, other), sameClient);
    if (!sameClient) {
        for (int i = 0; i < FailureLimiter::MaxFailures - 1; ++i) {
            QVERIFY(!limiter.blocked(t + 300 + i, other));
            (void)limiter.failed(t + 300 + i, other);
        }
        QVERIFY(!limiter.blocked(t + 400, other));
    }
    // Until its first failure is a minute old.
    QVERIFY(limiter.blocked(t + FailureLimiter::WindowMs - 1, failing));
    QVERIFY(!limiter.blocked(t + FailureLimiter::WindowMs, failing));
}

void TestHttpGuard::ceilingOverAllClients()
{
    FailureLimiter limiter;
    const qint64 t = 9'000'000;
    // Many clients, each below its own limit, together reach the ceiling.
    const int perClient = FailureLimiter::MaxFailures - 1;
    // Each client fails MaxFailures-1 times, so none is blocked on its own. Together they record
    // clients*perClient failures, the largest multiple of perClient not above GlobalCeiling.
    const int clients = FailureLimiter::GlobalCeiling / perClient;
    int ceilingLines = 0;
    for (int c = 0; c < clients; ++c) {
        for (int i = 0; i < perClient; ++i) {
            // Each c gives a distinct address. For example, c = 450 gives 10.1.2.50.
            const QString address = QStringLiteral("10.1.%1.%2").arg(c / 200).arg(c % 200);
            const qint64 now = t + c * 10 + i;
            QVERIFY2(!limiter.blocked(now, address), qPrintable(address));
            for (const QString& line : limiter.failed(now, address)) {
                // The ceiling must be logged exactly once, and its line must carry the ceiling's
                // number.
                if (line.contains("from all clients")) {
                    ++ceilingLines;
                    QVERIFY2(line.contains(QString::number(FailureLimiter::GlobalCeiling)), qPrintable(line));
                }
            }
        }
    }
    // One line for the whole burst, not one per failure after the ceiling.
    QCOMPARE(ceilingLines, 1);
    // Now everyone is refused, a client that never failed too.
    QVERIFY(limiter.blocked(t + 30'000, QStringLiteral("192.0.2.1")));
    QVERIFY(limiter.blocked(t + 30'000, QStringLiteral("2001:db8::1")));
    // Failures recorded anyway do not log the ceiling again within the minute.
    for (const QString& line : limiter.failed(t + 31'000, QStringLiteral("192.0.2.2")))
        QVERIFY2(!line.contains("from all clients"), qPrintable(line));
    // Once the oldest have left the minute, the others go on.
    QVERIFY(!limiter.blocked(t + 31'000 + FailureLimiter::WindowMs, QStringLiteral("192.0.2.1")));
}

void TestHttpGuard::clientTableIsBounded()
{
    FailureLimiter limiter;
    const qint64 t = 20'000'000;
    // Failures of far more clients than are kept (recorded without asking first, as the server
    // never does: the ceiling stops it long before).
    for (int c = 0; c < 3 * FailureLimiter::MaxClients; ++c)
        (void)limiter.failed(t + c, QStringLiteral("10.2.%1.%2").arg(c / 250).arg(c % 250));
    // 3*MaxClients distinct addresses fail, but the table keeps at most MaxClients entries.
    QCOMPARE(limiter.clients(), FailureLimiter::MaxClients);
    // A client that found the table full still counts towards the ceiling.
    QVERIFY(limiter.blocked(t + 10'000, QStringLiteral("192.0.2.7")));
    // A minute after their last failure, clients are forgotten.
    QVERIFY(!limiter.blocked(t + 3 * FailureLimiter::MaxClients + FailureLimiter::WindowMs,
                             QStringLiteral("10.9.9.9")));
    // The blocked() call made one window after the last failure leaves the table empty. So
    // checking is what forgets old clients.
    QCOMPARE(limiter.clients(), 0);
    // The next client is tracked again.
    (void)limiter.failed(t + 200'000, QStringLiteral("10.9.9.9"));
    // After pruning, a new failure creates an entry again.
    QCOMPARE(limiter.clients(), 1);
}

void TestHttpGuard::clientGroups_data()
{
    // ClientGroup turns an address into the key used for counting. IPv4 stays as it is,
    // IPv4-mapped becomes its IPv4 address, IPv6 becomes its /64 prefix, and unparsable text
    // becomes "?".
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("IPv4") << "192.0.2.10"
                          << "192.0.2.10" << false;
    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "127.0.0.1" << true;
    QTest::newRow("another IPv4 loopback") << "127.0.0.3"
                                           << "127.0.0.3" << true;
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.10"
                                 << "192.0.2.10" << false;
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1"
                                          << "127.0.0.1" << true;
    QTest::newRow("IPv6") << "2001:db8:aa:bb:1:2:3:4"
                          << "2001:db8:aa:bb::/64" << false;
    QTest::newRow("IPv6, the same /64") << "2001:db8:aa:bb:ffff:ffff:ffff:ffff"
                                        << "2001:db8:aa:bb::/64" << false;
    // IPv6 loopback groups under "::/64" but still counts as loopback. Every 127.x address, mapped
    // or not, counts as loopback too.
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::/64" << true;
    QTest::newRow("not an address") << "nonsense"
                                    << "?" << false;
}

void TestHttpGuard::clientGroups()
{
    QFETCH(QString, address);
    QFETCH(QString, group);
    QFETCH(bool, loopback);
    // The group comes from the text, while the loopback test takes a QHostAddress. Both must agree
    // for mapped addresses.
    QCOMPARE(ClientGroup(address), group);
    QCOMPARE(IsLoopbackClient(QHostAddress(address)), loopback);
}

void TestHttpGuard::fairShares_data()
{
    // 12 places, 3 per client, the last 2 for loopback only.
    QTest::addColumn<QStringList>("held"); // one entry per place held, by client
    // Entries in "held" are group keys, as ClientGroup would give them. They are taken first, as
    // if from loopback, so they may also fill the reserve.
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<int>("verdict");
    using V = FairShares::Verdict;
    // Nine places held by three clients at their share of 3 each.
    const QStringList threeClientsFull = {"a", "a", "a", "b", "b", "b", "c", "c", "c"};
    QTest::newRow("the first") << QStringList() << "a" << false << int(V::Taken);
    QTest::newRow("within the client's share") << QStringList{"a", "a"} << "a" << false << int(V::Taken);
    QTest::newRow("beyond the client's share")
        << QStringList{"a", "a", "a"} << "a" << false << int(V::ClientShare);
    QTest::newRow("another client meanwhile") << QStringList{"a", "a", "a"} << "b" << false << int(V::Taken);
    // 12 places minus the 2 kept for loopback leaves 10. Client d takes the tenth, the last place
    // open to the network.
    QTest::newRow("the last before the reserve") << threeClientsFull << "d" << false << int(V::Taken);
    // With 10 held, a network client gets Reserved, while a loopback client gets the 11th place.
    QTest::newRow("the reserve, from the network")
        << (threeClientsFull + QStringList{"d"}) << "e" << false << int(V::Reserved);
    QTest::newRow("the reserve, from loopback")
        << (threeClientsFull + QStringList{"d"}) << "127.0.0.1" << true << int(V::Taken);
    // Loopback is held to the per-client share too. The reserve only adds places; it lifts no
    // share.
    QTest::newRow("loopback holds its share too")
        << QStringList{"127.0.0.1", "127.0.0.1", "127.0.0.1"} << "127.0.0.1" << true << int(V::ClientShare);
    // With all 12 held, even loopback gets Full.
    QTest::newRow("all taken") << (threeClientsFull + QStringList{"d", "127.0.0.1", "::/64"}) << "127.0.0.2"
                               << true << int(V::Full);
}

void TestHttpGuard::fairShares()
{
    QFETCH(QStringList, held);
    QFETCH(QString, client);
    QFETCH(bool, loopback);
    QFETCH(int, verdict);
    // 12 places, 3 per client, and the last 2 for loopback only.
    FairShares shares(12, 3, 2);
    for (const QString& group : held)
        QCOMPARE(shares.take(group, true), FairShares::Verdict::Taken);
    // check() must give the same verdict as take() without taking a place, and take() must then
    // agree with it.
    QCOMPARE(int(shares.check(client, loopback)), verdict);
    QCOMPARE(int(shares.take(client, loopback)), verdict);
    // The held count grows only when the verdict is Taken.
    QCOMPARE(shares.held(), int(held.size()) + (verdict == int(FairShares::Verdict::Taken) ? 1 : 0));
    // A place given back can be taken again; nothing is kept for a client that holds none.
    if (verdict != int(FairShares::Verdict::Taken) && !held.isEmpty()) {
        // After a ClientShare refusal, one of the client's own places is freed. Otherwise the
        // first holder's is freed. For example, in "all taken" freeing "a" leaves 11 places, which
        // loopback may take.
        const QString holder = verdict == int(FairShares::Verdict::ClientShare) ? client : held.first();
        shares.release(holder);
        QCOMPARE(shares.take(client, loopback), FairShares::Verdict::Taken);
    }
    for (const QString& group : held + QStringList{client})
        shares.release(group);
    // In the refused rows the retry leaves held.size() places, one fewer than the releases made.
    // So releasing a group that holds nothing must leave the count unchanged.
    QCOMPARE(shares.held(), 0);
    // A group left with no place is dropped from the client count.
    QCOMPARE(shares.clients(), 0);
    // Releasing a name that never took a place changes nothing.
    shares.release(QStringLiteral("never held")); // no effect
    QCOMPARE(shares.held(), 0);
}

void TestHttpGuard::keyFileMustBePrivate_data()
{
    // HTTPS is served only when the key's mode has no group or other bits. 0400 passes as well as
    // 0600.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("serving");
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    // Any read or write bit for group or others refuses, write as well as read.
    QTest::newRow("0640, group reads") << 0640 << false;
    QTest::newRow("0644, everyone reads") << 0644 << false;
    QTest::newRow("0604, others read") << 0604 << false;
    QTest::newRow("0620, group writes") << 0620 << false;
}

void TestHttpGuard::keyFileMustBePrivate()
{
    QFETCH(int, mode);
    QFETCH(bool, serving);
    QTemporaryDir dir;
    // Both files exist and are non-empty, so the mode is the only thing this test varies.
    for (const char* name : {"cert.pem", "key.pem"}) {
        QFile f(dir.filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("-----BEGIN X-----\n") > 0);
    }
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    // chmod sets the exact mode under test, whatever the process umask left on the new file.
    QCOMPARE(::chmod(QFile::encodeName(key).constData(), mode_t(mode)), 0);
    Settings s;
    // Listening on every address with a certificate and key asks for HTTPS.
    s.HttpListen = QStringLiteral("0.0.0.0:8443");
    s.HttpCertFile = dir.filePath(QStringLiteral("cert.pem"));
    s.HttpKeyFile = key;
    QStringList warnings;
    // A 32-character token is the shortest one that counts as strong.
    const std::optional<HttpConfig> c = HttpConfigFromSettings(s, QByteArray(32, 'k'), warnings);
    QCOMPARE(c.has_value(), serving);
    if (serving) {
        QVERIFY(warnings.isEmpty());
        QVERIFY(c->tls());
        return;
    }
    // A refused key gives exactly one warning and no config, so nothing is served.
    QCOMPARE(warnings.size(), 1);
    // arg(mode, 3, 8) writes the mode in octal, three digits wide. For example, 0640 becomes
    // "640", giving "mode 0640".
    const QString expected =
        QStringLiteral("Option /httpkey: the private key file %1 may be read by others (mode 0%2); "
                       "a key must be readable by its owner only: chmod 600 %1; not serving.")
            .arg(key)
            .arg(mode, 3, 8);
    QCOMPARE(warnings.first(), expected);
}

void TestHttpGuard::controlNeedsAStrongTokenAndHttps_data()
{
    // Every row still serves. Control is kept only with a strong token on loopback, or on the
    // network with HTTPS.
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("withTls");
    QTest::addColumn<bool>("serving");
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("warning"); // a part of the one warning, or empty for none
    // 32 characters is the minimum. The 31-character row below is refused with "at least 32".
    const QByteArray strong(32, 'k');
    // A bare port listens on loopback only, so HTTPS is not needed there.
    QTest::newRow("loopback, strong token") << "8080" << strong << false << true << true << "";
    QTest::newRow("no token") << "8080" << QByteArray() << false << true << false
                              << "KVTX_HTTP_TOKEN is not set";
    QTest::newRow("31 characters") << "8080" << QByteArray(31, 'k') << false << true << false
                                   << "at least 32";
    // The example's placeholder token is refused whatever its length.
    QTest::newRow("the example's placeholder")
        << "8080" << QByteArray(ExampleToken) << false << true << false << "placeholder";
    // Listening on any non-loopback address, IPv4 or IPv6, needs HTTPS for control.
    QTest::newRow("network, no HTTPS") << "0.0.0.0:8080" << strong << false << true << false << "need HTTPS";
    QTest::newRow("IPv6 network, no HTTPS")
        << "[::]:8080" << strong << false << true << false << "need HTTPS";
    // IPv6 loopback counts as loopback, like a bare port.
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
    // The host list is split at commas and trimmed, as the hostNames comparison shows.
    s.HttpHosts = QStringLiteral("meter.lan, other.lan");
    // The key is restricted to its owner so that the mode check passes.
    if (withTls) {
        for (const char* name : {"cert.pem", "key.pem"}) {
            QFile f(dir.filePath(QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("-----BEGIN X-----\n") > 0);
        }
        // A private key is the owner's only.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("key.pem")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        s.HttpCertFile = dir.filePath(QStringLiteral("cert.pem"));
        s.HttpKeyFile = dir.filePath(QStringLiteral("key.pem"));
    }
    QStringList warnings;
    const std::optional<HttpConfig> c = HttpConfigFromSettings(s, token, warnings);
    // In all these rows a config is returned; only control depends on the row.
    QCOMPARE(c.has_value(), serving);
    QCOMPARE(c->control, control);
    // The token is kept only when control is on, so a read-only server holds no token.
    QCOMPARE(c->token, control ? token : QByteArray());
    QCOMPARE(c->tls(), withTls);
    // Allowed host names are kept even when control is off.
    QCOMPARE(c->hostNames, QStringList({QStringLiteral("meter.lan"), QStringLiteral("other.lan")}));
    QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty()) {
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
        // Each warning says the server falls back to read-only, and never repeats the token
        // itself.
        QVERIFY(warnings.first().contains("read-only"));
        if (!token.isEmpty())
            QVERIFY(!warnings.first().contains(QString::fromLatin1(token)));
    }

    // HTTPS asked for but not possible: nothing is served in the clear.
    s.HttpKeyFile = dir.filePath(QStringLiteral("missing.pem"));
    // The certificate is set but the key file does not exist. The result must be no config and a
    // "not serving" warning, not plain HTTP.
    s.HttpCertFile = dir.filePath(QStringLiteral("cert.pem"));
    warnings.clear();
    QVERIFY(!HttpConfigFromSettings(s, token, warnings));
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("not serving"));
}

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication. The .moc include is needed because the
// class with Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHttpGuard)
#include "tst_httpguard.moc"
