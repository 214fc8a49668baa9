// The web server of a headless logger that polls four meters behind one Modbus TCP gateway (the
// simulator answers every unit id): the list of meters, each meter's own state, stream and
// relays, hostile meter ids, the metrics with meter and line labels, and the page in Chromium.

#include "httprig.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <set>

using namespace kvtx::httptest;

namespace {

// The logger gets this token for its relay control; cleanupTestCase checks that it never shows up
// in the logger's transcript, so nothing may log it.
const QByteArray Token = "line-test-token-0123456789abcdefghijkl";
// Matches the unit range "1-4" given to the logger at start; the list, state, metrics and page
// checks all count up to it.
constexpr int Meters = 4;
// Displayed as "3.22 kW" on the state and the page, since 3219.1 W rounds to 3.22 kW.
constexpr double FixedPower = 3219.1; // P0T of the simulator's fixed meter

// Used by the polling loop: a reply that is not 200 gives an empty object, which has no "meters"
// array, so the loop keeps waiting rather than failing on an unparsable body.
QJsonObject jsonOf(const Reply& r)
{
    return r.status == 200 ? QJsonDocument::fromJson(r.body).object() : QJsonObject();
}

// What is wrong with a text as the Prometheus exposition format, line by line: every sample
// belongs to a family announced by HELP and TYPE once, before its samples, which come together;
// empty when nothing is.
QString expositionFaults(const QByteArray& text)
{
    // Captures the metric name (1), an optional brace-enclosed label set whose values may hold
    // escaped characters (2), and the value (3) after exactly one space; a trailing timestamp or
    // extra space makes the line fail to match.
    static const QRegularExpression sampleLine(QStringLiteral(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? (\S+)$)"));
    // Captures the comment kind (1) and the metric name it announces (2); the rest of the line
    // must not be empty.
    static const QRegularExpression commentLine(
        QStringLiteral(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)$)"));
    // helped and typed hold every name announced so far; closed holds families whose block has
    // ended, so a later sample of them counts as scattered.
    std::set<QString> helped, typed, closed;
    // The family whose announcements came last; samples are only accepted for it.
    QString current;
    // Checked before splitting, because SkipEmptyParts would otherwise hide a missing final line
    // feed.
    if (!text.endsWith('\n'))
        return QStringLiteral("no line feed at the end");
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        if (const auto c = commentLine.match(line); c.hasMatch()) {
            // HELP and TYPE are tracked apart, so one of each per name passes and a second HELP or
            // a second TYPE of the same name fails.
            std::set<QString>& seen = c.captured(1) == QLatin1String("HELP") ? helped : typed;
            if (!seen.insert(c.captured(2)).second)
                return QStringLiteral("announced twice: ") + line;
            // A HELP followed by a TYPE of the same name keeps the family open; only a new name
            // closes the previous one.
            if (current != c.captured(2)) {
                if (!current.isEmpty())
                    closed.insert(current);
                current = c.captured(2);
            }
            continue;
        }
        const auto s = sampleLine.match(line);
        if (!s.hasMatch())
            return QStringLiteral("not a sample: ") + line;
        bool number = false;
        s.captured(3).toDouble(&number);
        if (!number && !QStringList{"NaN", "+Inf", "-Inf"}.contains(s.captured(3)))
            return QStringLiteral("not a number: ") + line;
        QString family = s.captured(1);
        // Suffixes are stripped only while the name differs from the current family, so a metric
        // whose own name ends in _count stays itself; e.g. kvtx_line_cycle_seconds_bucket under
        // current kvtx_line_cycle_seconds loses "_bucket", then matches and keeps its other suffix
        // checks from firing.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (family != current && family.endsWith(QLatin1String(suffix)))
                family.chop(int(strlen(suffix)));
        }
        // A sample passes only in the family announced last, with both HELP and TYPE seen, and
        // never in one already closed.
        if (family != current || !typed.count(family) || !helped.count(family) || closed.count(family))
            return QStringLiteral("outside its family: ") + line;
    }
    return {};
}

} // namespace

// QtTest runs the slots in declaration order, and all of them share one simulator and one logger
// started by initTestCase; relayCommands must run before relayReachesItsMeter, because it asserts
// that the simulator's accumulated output holds no function 5 request yet.
class TestHttpLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyMeterListedOnlineWithPower();
    void eachMeterHasItsOwnState();
    void meterPaths_data();
    void meterPaths();
    void relayCommands_data();
    void relayCommands();
    void relayReachesItsMeter();
    void streamOfOneMeter();
    void metricsOfEveryMeterAndTheLine();
    void pageListsTheMeters();
    void cleanupTestCase();

private:
    // Full meter id from the simulator's port and the unit; with port 5020 and unit 3 it gives
    // "127_0_0_1_5020-DEV_3", whose part before "-DEV_" is the line name.
    [[nodiscard]] QByteArray id(int unit) const
    {
        return "127_0_0_1_" + QByteArray::number(m_sim.port()) + "-DEV_" + QByteArray::number(unit);
    }

    // Its output lines accumulate over every test, which lets the relay tests search all requests
    // the meters have received.
    Simulator m_sim;
    // Stays null when initTestCase skips, so cleanupTestCase has nothing to stop.
    std::unique_ptr<HttpLogger> m_logger;
};

void TestHttpLine::initTestCase()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    // --fixed gives the constant readings the tests compare exactly, such as 230.5 V and 3219.1 W.
    QVERIFY(m_sim.start({QStringLiteral("--fixed"), QStringLiteral("--verbose")}));
    m_logger = std::make_unique<HttpLogger>();
    // On failure, the logger's transcript becomes the message.
    QVERIFY2(m_logger->start(
                 m_sim.port(),
                 {QStringLiteral("/meters"), QStringLiteral("1-4"), QStringLiteral("/httpcontrol")}, Token),
             m_logger->proc().transcript());
}

void TestHttpLine::cleanupTestCase()
{
    if (m_logger) {
        // A SIGTERM must end the logger within 15 s with exit code 0.
        m_logger->proc().signal(SIGTERM);
        QVERIFY(m_logger->proc().waitEnd(15000));
        QCOMPARE(m_logger->proc().exitCode(), 0);
        QVERIFY(!m_logger->proc().transcript().contains(Token));
    }
}

void TestHttpLine::everyMeterListedOnlineWithPower()
{
    const quint16 port = m_logger->port();
    QJsonObject list;
    // Meters come online only after polling rounds, so the list is polled every 100 ms for up to
    // 20 s, and the last list seen is printed if time runs out.
    const QDeadlineTimer deadline(20000);
    const auto allMeasured = [](const QJsonObject& l) {
        const QJsonArray meters = l.value("meters").toArray();
        for (const QJsonValue& m : meters) {
            if (m.toObject().value("state") != "online" || !m.toObject().value("power").isDouble())
                return false;
        }
        // Checked after the loop, so an empty or short list stays false even though no entry
        // failed.
        return meters.size() == Meters;
    };
    while (!allMeasured(list = jsonOf(request(port, get("/api/meters"))))) {
        QVERIFY2(!deadline.hasExpired(), QJsonDocument(list).toJson().constData());
        QTest::qWait(100);
    }
    const QJsonArray meters = list.value("meters").toArray();
    // The list is expected in unit order, entry i being unit i + 1.
    for (int i = 0; i < Meters; ++i) {
        const QJsonObject m = meters.at(i).toObject();
        QCOMPARE(m.value("id").toString(), QString::fromLatin1(id(i + 1)));
        QCOMPARE(m.value("name").toString(), QStringLiteral("DEV_%1").arg(i + 1));
        QCOMPARE(m.value("unit").toInt(), i + 1);
        QCOMPARE(m.value("power").toDouble(), FixedPower);
        QVERIFY(m.value("ageSeconds").isDouble() && m.value("ageSeconds").toDouble() >= 0);
        QVERIFY(QDateTime::fromString(m.value("lastGood").toString(), Qt::ISODateWithMs).isValid());
        QVERIFY(QDateTime::fromString(m.value("since").toString(), Qt::ISODateWithMs).isValid());
    }
    const QJsonObject line = list.value("line").toObject();
    // The line is named by the gateway address and port alone, without any "-DEV_" part.
    QCOMPARE(line.value("name").toString(), QStringLiteral("127_0_0_1_%1").arg(m_sim.port()));
    QCOMPARE(line.value("open").toBool(), true);
    QCOMPARE(line.value("online").toInt(), Meters);
    // At least one round must have run, since every meter already reported power.
    QVERIFY(line.value("rounds").toDouble() >= 1);
    QVERIFY(line.value("lastCycleMs").isDouble() && line.value("maxCycleMs").isDouble());
    QVERIFY(line.value("overruns").isDouble() && line.value("reopens").isDouble());
}

void TestHttpLine::eachMeterHasItsOwnState()
{
    // The full id and the short name must both resolve to the same meter, whose state always names
    // it by the full id.
    for (int unit = 1; unit <= Meters; ++unit) {
        // By id and by short name alike.
        for (const QByteArray& name : {id(unit), "DEV_" + QByteArray::number(unit)}) {
            const Reply r = request(m_logger->port(), get("/api/meters/" + name + "/state"));
            QCOMPARE(r.status, 200);
            QVERIFY(r.headers.contains("Content-Type: application/json"));
            QVERIFY(r.headers.contains("X-Content-Type-Options: nosniff"));
            const QJsonObject s = QJsonDocument::fromJson(r.body).object();
            QCOMPARE(s.value("meter").toObject().value("name").toString(), QString::fromLatin1(id(unit)));
            QCOMPARE(s.value("connection").toString(), QStringLiteral("connected"));
            QCOMPARE(s.value("V01").toDouble(), 230.5);
            QCOMPARE(s.value("P0T").toDouble(), FixedPower);
            QCOMPARE(s.value("display").toObject().value("P0T").toString(), QStringLiteral("3.22 kW"));
            QCOMPARE(s.value("control").toBool(), true);
        }
    }
}

void TestHttpLine::meterPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QList<int>>("statuses"); // any of them
    QTest::addColumn<QByteArray>("says");     // in the body

    // The statuses column lists every acceptable answer, because several hostile paths may fairly
    // be refused as either bad or unknown.
    QTest::newRow("unknown unit") << QByteArray("/api/meters/DEV_9/state") << QList<int>{404}
                                  << QByteArray("/api/meters");
    QTest::newRow("unknown id") << QByteArray("/api/meters/ttyUSB0-DEV_1/state") << QList<int>{404}
                                << QByteArray();
    QTest::newRow("climbing out") << QByteArray("/api/meters/../state") << QList<int>{400, 404}
                                  << QByteArray();
    QTest::newRow("climbing out, encoded")
        << QByteArray("/api/meters/..%2F..%2Fmetrics/state") << QList<int>{400, 404} << QByteArray();
    QTest::newRow("encoded id") << QByteArray("/api/meters/DEV%5F1/state") << QList<int>{200, 400, 404}
                                << QByteArray();
    QTest::newRow("a zero byte") << QByteArray("/api/meters/DEV_1%00x/state") << QList<int>{400, 404}
                                 << QByteArray();
    QTest::newRow("quotes and tags") << QByteArray("/api/meters/%3Cscript%3E%22/state")
                                     << QList<int>{400, 404} << QByteArray();
    // 8000 characters may also be refused as too long a URI (414) or too large a header (431).
    QTest::newRow("very long id") << "/api/meters/" + QByteArray(8000, 'A') + "/state"
                                  << QList<int>{400, 404, 414, 431} << QByteArray();
    QTest::newRow("empty id") << QByteArray("/api/meters//state") << QList<int>{400, 404} << QByteArray();
    QTest::newRow("meter alone") << QByteArray("/api/meters/DEV_1") << QList<int>{404} << QByteArray();
    QTest::newRow("no such part") << QByteArray("/api/meters/DEV_1/metrics") << QList<int>{404}
                                  << QByteArray();
    // The relay path exists, but only for POST, so a GET gets 405.
    QTest::newRow("relay is a POST") << QByteArray("/api/meters/DEV_1/relays/1") << QList<int>{405}
                                     << QByteArray();
    // The meter's day files come back as a JSON array, checked by its opening bracket.
    QTest::newRow("its day files") << QByteArray("/api/meters/DEV_2/days") << QList<int>{200}
                                   << QByteArray("[");
    // The paths of one meter name no meter on a line: a clear 404 that points to the list.
    QTest::newRow("single state") << QByteArray("/api/state") << QList<int>{404} << QByteArray("/api/meters");
    QTest::newRow("single stream") << QByteArray("/api/events") << QList<int>{404}
                                   << QByteArray("/api/meters");
    QTest::newRow("single days") << QByteArray("/api/days") << QList<int>{404} << QByteArray("/api/meters");
}

void TestHttpLine::meterPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, says);
    // Each row is sent as one GET, and afterwards meter 1's state must still answer 200.
    const Reply r = request(m_logger->port(), get(path));
    QVERIFY2(statuses.contains(r.status), QByteArray::number(r.status) + ' ' + r.body);
    QVERIFY2(r.body.contains(says), r.body.constData());
    QVERIFY(!r.body.contains("<script>")); // nothing of the path comes back
    // The server and the meters go on.
    QCOMPARE(request(m_logger->port(), get("/api/meters/DEV_1/state")).status, 200);
}

void TestHttpLine::relayCommands_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<int>("status");
    // Ends in CRLF so that further header lines, such as an Origin, can follow it in the extra
    // column.
    const QByteArray bearer = "Authorization: Bearer " + Token + "\r\n";

    QTest::newRow("no token") << QByteArray("/api/meters/DEV_3/relays/1") << QByteArray("ON") << QByteArray()
                              << 401;
    // A valid token from a foreign Origin is still refused, with 403.
    QTest::newRow("another site") << QByteArray("/api/meters/DEV_3/relays/1") << QByteArray("ON")
                                  << bearer + "Origin: http://evil.example\r\n"
                                  << 403;
    QTest::newRow("unknown meter") << QByteArray("/api/meters/DEV_7/relays/1") << QByteArray("ON") << bearer
                                   << 404;
    QTest::newRow("hostile meter") << QByteArray("/api/meters/%2E%2E/relays/1") << QByteArray("ON") << bearer
                                   << 400;
    QTest::newRow("climbing out") << QByteArray("/api/meters/..%2F/relays/1") << QByteArray("ON") << bearer
                                  << 405;
    QTest::newRow("no such relay") << QByteArray("/api/meters/DEV_3/relays/3") << QByteArray("ON") << bearer
                                   << 404;
    QTest::newRow("wrong body") << QByteArray("/api/meters/DEV_3/relays/1") << QByteArray("on please")
                                << bearer << 400;
    QTest::newRow("relay of no meter") << QByteArray("/api/relays/1") << QByteArray("ON") << bearer << 404;
    QTest::newRow("no relay path") << QByteArray("/api/meters/DEV_3/state") << QByteArray("ON") << bearer
                                   << 405;
}

void TestHttpLine::relayCommands()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, extra);
    QFETCH(int, status);
    // Every row is a POST; none of them may be accepted.
    const Reply r = request(m_logger->port(), post(path, body, extra));
    QVERIFY2(r.status == status, QByteArray::number(r.status) + ' ' + r.body);
    // Refusals of every kind still carry the restrictive Content-Security-Policy header.
    QVERIFY(r.headers.contains("Content-Security-Policy: default-src 'none'"));
    // None of them reached a meter.
    QVERIFY(!m_sim.proc().out().join('\n').contains(QLatin1String(" fn=5 ")));
}

void TestHttpLine::relayReachesItsMeter()
{
    const QByteArray bearer = "Authorization: Bearer " + Token + "\r\n";
    // The logger accepts the command with 202 and switches the relay afterwards, so the
    // simulator's output is then awaited for up to 10 s.
    const Reply r = request(m_logger->port(), post("/api/meters/DEV_3/relays/1", "ON", bearer));
    QVERIFY2(r.status == 202, QByteArray::number(r.status) + ' ' + r.body);
    QVERIFY2(m_sim.proc().waitOut(
                 [](const QString& l) { return l.startsWith(QLatin1String("REQ unit=3 fn=5 ")); }, 10000),
             m_sim.proc().transcript());
    // Meter 3's alone.
    for (const QString& l : m_sim.proc().out())
        QVERIFY2(!l.contains(QLatin1String(" fn=5 ")) || l.contains(QLatin1String(" unit=3 fn=5 ")), qPrintable(l));
    // The logger's own log must tie the command to meter 3, with a line prefixed by its short
    // name.
    QVERIFY(m_logger->proc().waitOut(
        [](const QString& l) {
            return l.startsWith(QLatin1String("[DEV_3] ")) && l.contains("HTTP relay/1: ON");
        },
        5000));
}

void TestHttpLine::streamOfOneMeter()
{
    // The stream never ends by itself, so it is read on a raw socket and closed once the first
    // event has been seen.
    const int fd = connectTo(m_logger->port(), 10000);
    QVERIFY(fd >= 0);
    QVERIFY(sendAll(fd, get("/api/meters/DEV_2/events")));
    // The first event is DEV_2's state.
    QByteArray got;
    char buf[16384];
    const QDeadlineTimer deadline(15000);
    qsizetype data = -1, end = -1;
    // Reads until a "data: " field and the blank line ending it have both arrived, or until 15 s
    // pass, the peer closes, or recv fails.
    while (end < 0 && !deadline.hasExpired()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0); // the socket's own time-out bounds it
        if (n <= 0)
            break;
        got.append(buf, n);
        // Both positions are searched again over the whole buffer after each read, since the event
        // may arrive in pieces.
        if ((data = got.indexOf("data: ")) >= 0)
            end = got.indexOf("\n\n", data);
    }
    ::close(fd);
    QVERIFY2(got.startsWith("HTTP/1.1 200") && got.contains("text/event-stream"), got.left(400).constData());
    QVERIFY2(end > 0, got.left(400).constData());
    // The JSON sits between the 6-byte "data: " and the blank line; with data at 120 and end at
    // 400 it is the 274 bytes from offset 126.
    const QJsonObject s = QJsonDocument::fromJson(got.mid(data + 6, end - data - 6)).object();
    QCOMPARE(s.value("meter").toObject().value("name").toString(), QString::fromLatin1(id(2)));
}

void TestHttpLine::metricsOfEveryMeterAndTheLine()
{
    const Reply m = request(m_logger->port(), get("/metrics"));
    QCOMPARE(m.status, 200);
    QVERIFY(m.headers.contains("Content-Type: text/plain; version=0.0.4"));
    const QString faults = expositionFaults(m.body);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    // Every series carries the line label; series of one meter carry the meter label in front of
    // it.
    const QByteArray line = "line=\"127_0_0_1_" + QByteArray::number(m_sim.port()) + '"';
    for (int unit = 1; unit <= Meters; ++unit) {
        // For unit 2 on port 5020 this gives {meter="127_0_0_1_5020-DEV_2",line="127_0_0_1_5020",
        // to which each check appends its own closing labels.
        const QByteArray labels = "{meter=\"" + id(unit) + "\"," + line;
        QVERIFY2(m.body.contains("kvtx_voltage_volts" + labels + ",phase=\"L1\"} 230.5\n"),
                 m.body.constData());
        QVERIFY(m.body.contains("kvtx_active_power_watts" + labels + ",phase=\"total\"} 3219.1\n"));
        QVERIFY(m.body.contains("kvtx_line_meter_up" + labels + "} 1\n"));
        QVERIFY(m.body.contains("kvtx_line_meter_last_good_age_seconds" + labels + "} "));
        QVERIFY(m.body.contains("kvtx_line_meter_probes_total" + labels + "} 0\n"));
    }
    // Four meters share one voltage family, which must be announced once rather than once per
    // meter.
    QCOMPARE(m.body.count("# TYPE kvtx_voltage_volts gauge\n"), 1);
    // Line-wide series carry only the line label.
    for (const QByteArray series : {"kvtx_line_cycle_seconds", "kvtx_line_overruns_total",
                                    "kvtx_line_reopens_total", "kvtx_line_rounds_total", "kvtx_line_open"})
        QVERIFY2(m.body.contains(series + "{" + line + "} "), series.constData());
    QVERIFY(m.body.contains("kvtx_http_live_streams{" + line + "} "));

    // Prometheus' own check, where it is installed.
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // Without promtool, the test ends here and passes on the checks above, without a skip.
    if (promtool.isEmpty())
        return;
    const QString complaint = promtoolComplaint(promtool, m.body);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void TestHttpLine::pageListsTheMeters()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    ChromiumPage page;
    // The address's hash names meter 2 by its short name; it is the meter shown in full.
    QVERIFY2(page.start(chromium, QStringLiteral("http://127.0.0.1:%1/#DEV_2").arg(m_logger->port())), page.transcript());
    const auto ask = [&page](const QByteArray& command) { return page.ask(command); };
    const QByteArray byId = "document.getElementById";

    // Every meter with its state and power; the one the address names shown in full.
    QCOMPARE(ask("wait 15 document.querySelectorAll('#meters tr').length == 5"), QStringLiteral("ok true"));
    // The meter list is shown because the line has more than one meter.
    QCOMPARE(ask("get " + byId + "('metersec').hidden"), QStringLiteral("ok false"));
    const QString list = ask("get " + byId + "('meters').innerText");
    for (int unit = 1; unit <= Meters; ++unit)
        QVERIFY2(list.contains(QStringLiteral("DEV_%1").arg(unit)), qPrintable(list));
    // Each meter must appear online and at 3.22 kW, exactly once per meter.
    QVERIFY2(list.count(QStringLiteral("online")) == Meters &&
                 list.count(QStringLiteral("3.22 kW")) == Meters,
             qPrintable(list));
    // The meter chosen by the hash is shown under its full id.
    QCOMPARE(ask("wait 15 " + byId + "('meter').textContent.startsWith('" + id(2) + "')"),
             QStringLiteral("ok true"));
    QCOMPARE(ask("wait 15 document.body.innerText.includes('230.50 V')"), QStringLiteral("ok true"));
    QCOMPARE(ask("wait 15 document.querySelectorAll('#relays button').length > 0"),
             QStringLiteral("ok true"));
    // Another meter chosen from the list: its stream follows. Until its own state has come, the
    // relay buttons on screen (the previous meter's) cannot be pressed.
    QCOMPARE(ask("get (" + byId +
                 "('m-DEV_4').click(), (b => b.length > 0 && b.every(x => x.disabled))"
                 "([...document.querySelectorAll('#relays button')]))"),
             QStringLiteral("ok true"));
    // After the click, the stream follows meter 4.
    QCOMPARE(ask("wait 15 " + byId + "('meter').textContent.startsWith('" + id(4) + "')"),
             QStringLiteral("ok true"));
    // Buttons become usable again once meter 4's own state has arrived.
    QCOMPARE(ask("wait 15 [...document.querySelectorAll('#relays button')].some(b => !b.disabled)"),
             QStringLiteral("ok true"));
    // The update counter must have moved, showing pushes come from the new stream.
    QCOMPARE(ask("wait 15 " + byId + "('updates').textContent != 'updates: 0'"), QStringLiteral("ok true"));
    // After the switch, the hash holds meter 4's full id, not its short name.
    QCOMPARE(ask("get location.hash"), QStringLiteral("ok \"#") + QString::fromLatin1(id(4)) + '"');
    QVERIFY(page.close());
}

// Runs under QCoreApplication, so the test needs no display; the browser tests drive Chromium as a
// separate process.
QTEST_GUILESS_MAIN(TestHttpLine)
#include "itst_http_line.moc"
