// What the web server says, without a server: the listen address, the token comparison, the
// day-file names it serves, the state document and the metrics text.

#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "http/httpconfig.h"
#include "http/httpsetup.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "http/livefeed.h"
#include "http/livestate.h"
#include "shell/settings.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <future>

using namespace kvtx;

namespace {

void fillMeasured(LiveSnapshot& s)
{
    s.meter = QStringLiteral("10.0.0.7");
    s.model = QStringLiteral("KVT3");
    s.units = {QStringLiteral("KVT3 A"), QStringLiteral("QM4.0100"), QString(), QString(), QString()};
    s.connection = QStringLiteral("connected");
    s.hasMeasurement = true;
    s.measuredAt = QDateTime::fromMSecsSinceEpoch(1800000000000LL, Qt::UTC);
    for (int i = 0; i < MeasuredCount; ++i)
        s.values[static_cast<size_t>(i)] = 1.5 * (i + 1);
    s.values[V02] = std::nullopt; // a value the meter did not give
    for (int i = 0; i < MeasuredCount; ++i)
        s.sample.Values[static_cast<size_t>(i)] = 1.5 * (i + 1);
    s.sample.Values[V02] = DecodeFloatFailure;
    s.relayAvailable = {true, false};
    s.relayBits = 1;
    s.line.exchanges = 10;
    s.line.answered = 9;
    s.line.errors[size_t(LineErrorKind::Timeout)] = 1;
    s.line.responseCount = 9;
    s.line.responseSecondsSum = 0.09;
    s.line.responseBuckets.fill(9);
}

// The samples of a metric family, "labels value" per line, without the meter label.
QStringList samples(const QByteArray& text, const QString& name)
{
    QStringList out;
    for (const QString& line : QString::fromUtf8(text).split('\n')) {
        if (line.startsWith(name + '{'))
            out << line.mid(name.size())
                       .remove(QStringLiteral("meter=\"10.0.0.7\","))
                       .remove(QStringLiteral("meter=\"10.0.0.7\""));
    }
    return out;
}

// A line "l" of four meters as the server sees it: DEV_1 online and measured, DEV_2 offline
// with its last measurement, DEV_3 identifying and never measured, DEV_4 online without P0T.
// `now` is 2.5 s after the measurements.
struct LineFixture
{
    LineHealthSnapshot health;
    std::vector<std::shared_ptr<const LiveSnapshot>> snapshots;
    QDateTime now;

    LineFixture()
    {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(1800000000000LL, Qt::UTC);
        now = at.addMSecs(2500);
        health.lineName = QStringLiteral("l");
        health.open = true;
        health.rounds = 42;
        health.overruns = 3;
        health.reopens = 1;
        const MeterLineState states[] = {MeterLineState::Online, MeterLineState::Offline,
                                         MeterLineState::Identifying, MeterLineState::Online};
        for (int i = 0; i < 4; ++i) {
            MeterHealth m;
            m.unit = quint8(i + 1);
            m.shortName = QStringLiteral("DEV_%1").arg(i + 1);
            m.id = QStringLiteral("l-") + m.shortName;
            m.state = states[i];
            m.since = at.addSecs(-60);
            if (i != 2)
                m.lastGood = at.addMSecs(i == 1 ? -30000 : 0);
            m.cycles = quint64(10 + i);
            m.probes = i == 1 ? 7 : 0;
            health.meters << m;
            if (i == 2) {
                snapshots.push_back(nullptr);
                continue;
            }
            auto s = std::make_shared<LiveSnapshot>();
            fillMeasured(*s);
            s->meter = m.id;
            if (i == 3)
                s->values[P0T] = std::nullopt;
            snapshots.push_back(s);
        }
    }
};

} // namespace

class TestLiveState : public QObject
{
    Q_OBJECT

private slots:
    void listenAddress_data();
    void listenAddress();
    void configFromSettings();
    void tokenComparison();
    void tokenLeavesTheEnvironment();
    void dayFileNames_data();
    void dayFileNames();
    void missingValues();
    void stateDocument();
    void metrics();
    void meterList();
    void pageStartsWithTheState();
    void lineMetrics();
    void feedHandsOverAndEnds();
    void feedOfSeveralMeters();
};

void TestLiveState::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("bare port: loopback only") << "8080"
                                              << "127.0.0.1" << 8080;
    QTest::newRow("every address") << "0.0.0.0:8080"
                                   << "0.0.0.0" << 8080;
    QTest::newRow("one address") << "192.168.7.20:9000"
                                 << "192.168.7.20" << 9000;
    QTest::newRow("IPv6") << "[::1]:8080"
                          << "::1" << 8080;
    QTest::newRow("port 0") << "0"
                            << "" << 0;
    QTest::newRow("port too large") << "65536"
                                    << "" << 0;
    QTest::newRow("not a number") << "http"
                                  << "" << 0;
    QTest::newRow("empty address") << ":8080"
                                   << "" << 0;
    QTest::newRow("host name") << "localhost:8080"
                               << "" << 0;
    QTest::newRow("IPv6 without brackets") << "::1:8080"
                                           << "" << 0;
    QTest::newRow("IPv6 without port") << "[::1]"
                                       << "" << 0;
}

void TestLiveState::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString why;
    const std::optional<ListenAddress> a = ParseListenAddress(text, &why);
    QCOMPARE(a.has_value(), !host.isEmpty());
    if (a) {
        QCOMPARE(a->host, host);
        QCOMPARE(int(a->port), port);
    } else {
        QVERIFY(!why.isEmpty());
    }
}

void TestLiveState::configFromSettings()
{
    Settings s;
    QStringList warnings;
    QVERIFY(!HttpConfigFromSettings(s, "t", warnings)); // no /http: nothing runs
    QVERIFY(warnings.isEmpty());

    s.HttpListen = QStringLiteral("8080");
    s.HttpControl = true;
    std::optional<HttpConfig> c = HttpConfigFromSettings(s, QByteArray(), warnings);
    QVERIFY(c && !c->control); // control without a token: read-only, said once
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("KVTX_HTTP_TOKEN"));

    warnings.clear();
    const QByteArray secret = "secret-secret-secret-secret-secret";
    c = HttpConfigFromSettings(s, secret, warnings);
    QVERIFY(c && c->control && c->token == secret && warnings.isEmpty());
    s.HttpControl = false;
    c = HttpConfigFromSettings(s, secret, warnings);
    QVERIFY(c && !c->control && c->token.isEmpty()); // a token alone switches nothing

    s.HttpListen = QStringLiteral("nowhere:80");
    QVERIFY(!HttpConfigFromSettings(s, secret, warnings));
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("not serving"));
    QVERIFY(!warnings.first().contains("secret"));
}

void TestLiveState::tokenComparison()
{
    QVERIFY(ConstantTimeEquals("s3cret", "s3cret"));
    QVERIFY(!ConstantTimeEquals("s3creT", "s3cret"));
    QVERIFY(!ConstantTimeEquals("s3cre", "s3cret"));
    QVERIFY(!ConstantTimeEquals("s3crett", "s3cret"));
    QVERIFY(!ConstantTimeEquals("", "s3cret"));
    QVERIFY(!ConstantTimeEquals("", "")); // no token configured never matches
    QVERIFY(!ConstantTimeEquals("x", ""));
}

// The relay token is taken out of the environment when the logger starts, so that the programs
// it starts (the history viewer) never see it; with /http or without.
void TestLiveState::tokenLeavesTheEnvironment()
{
    for (const bool serving : {false, true}) {
        kvtx::Settings settings;
        if (serving) {
            QTcpServer probe; // a free loopback port
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            const QString port = QString::number(probe.serverPort());
            probe.close();
            (void)kvtx::ApplyCommandLine({"/http", port, "/httpcontrol"}, settings);
        }
        kvtx::DeviceImage image;
        kvtx::NotifyHub hub;
        kvtx::AppCore core(settings, image, hub, kvtx::SystemClock::instance());
        qputenv(kvtx::HttpTokenVariable, "t0ken-t0ken-t0ken");
        QStringList warnings;
        const auto session = kvtx::StartHttp(core, warnings);
        QVERIFY(!qEnvironmentVariableIsSet(kvtx::HttpTokenVariable));
        QVERIFY2(!serving || session, qPrintable(warnings.join('\n')));
    }
}

void TestLiveState::dayFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("served");
    QTest::newRow("day file") << "2026-12-16_13-45-07.txt" << true;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("path") << "../2026-12-16_13-45-07.txt" << false;
    QTest::newRow("other extension") << "2026-12-16_13-45-07.tx" << false;
    QTest::newRow("letters") << "2026-12-16_13-45-0a.txt" << false;
    QTest::newRow("trailing slash") << "2026-12-16_13-45-07.txt/" << false;
    QTest::newRow("empty") << "" << false;
}

void TestLiveState::dayFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, served);
    QCOMPARE(IsDayFileName(name), served);
}

void TestLiveState::missingValues()
{
    QCOMPARE(MeasuredOrMissing(V01, 230.5), std::optional<double>(230.5));
    QCOMPARE(MeasuredOrMissing(EAE, 0.0), std::optional<double>(0.0));
    QVERIFY(!MeasuredOrMissing(V01, DecodeFloatFailure));
    // An energy counter the codec could not decode, scaled to Wh as every energy is.
    QVERIFY(!MeasuredOrMissing(IAE, DecodeFloatFailure * KiloFactor));
    QVERIFY(!MeasuredOrMissing(V01, std::nan("")));
    QVERIFY(!MeasuredOrMissing(P0T, INFINITY));
}

void TestLiveState::stateDocument()
{
    LiveSnapshot before;
    before.meter = QStringLiteral("DEV_5");
    before.connection = QStringLiteral("connecting");
    const QJsonObject b = QJsonDocument::fromJson(StateDocument(before)).object();
    QVERIFY(b.contains("state") && b.value("state").isNull()); // no cycle yet: no values
    QVERIFY(b.value("measuredAt").isNull());
    QCOMPARE(b.value("connection").toString(), QStringLiteral("connecting"));
    QVERIFY(b.value("display").toObject().value("V01").isNull());

    LiveSnapshot measured;
    fillMeasured(measured);
    const QJsonObject o = QJsonDocument::fromJson(measured.document()).object();
    QCOMPARE(measured.document(), StateDocument(measured)); // made once, the same bytes
    QCOMPARE(o.value("V01").toDouble(), 1.5);               // the MQTT state object's keys
    QVERIFY(o.contains("V02") && o.value("V02").isNull());
    QCOMPARE(o.value("meter").toObject().value("model").toString(), QStringLiteral("KVT3"));
    QCOMPARE(o.value("display").toObject().value("V01").toString(), QStringLiteral("1.50 V"));
    QVERIFY(o.value("display").toObject().value("V02").isNull());
    QCOMPARE(o.value("display").toObject().value("P0T").toString(), QStringLiteral("21.00 W"));
    QCOMPARE(o.value("display").toObject().value("IAE").toString(), QStringLiteral("46.50 Wh"));
    const QJsonArray relays = o.value("relays").toArray();
    QCOMPARE(relays.at(0).toObject().value("on").toBool(), true);
    QCOMPARE(relays.at(1).toObject().value("available").toBool(), false);
    QCOMPARE(o.value("line").toObject().value("errors").toObject().value("timeout").toInt(), 1);
    QVERIFY(o.value("line").toObject().value("recentMeanMs").isNull());
}

void TestLiveState::metrics()
{
    LiveSnapshot s;
    fillMeasured(s);
    s.units[1] = QStringLiteral("QM\"4\\x\ny"); // label values are escaped
    const QByteArray text = MetricsText(s);

    // Every family has its HELP and TYPE; counters end in _total.
    QCOMPARE(samples(text, "kvtx_voltage_volts"),
             QStringList({"{phase=\"L1\"} 1.5", "{phase=\"L3\"} 4.5"})); // L2 missing: no sample
    QCOMPARE(samples(text, "kvtx_active_power_watts"),
             QStringList({"{phase=\"L1\"} 16.5", "{phase=\"L2\"} 18", "{phase=\"L3\"} 19.5",
                          "{phase=\"total\"} 21"}));
    // Energies in joules: IAE 46.5 Wh.
    QCOMPARE(samples(text, "kvtx_active_energy_joules_total").first(),
             QStringLiteral("{direction=\"import\"} 167400"));
    QVERIFY(text.contains("# TYPE kvtx_active_energy_joules_total counter\n"));
    QVERIFY(text.contains("module1=\"QM\\\"4\\\\x\\ny\""));
    QCOMPARE(samples(text, "kvtx_up"), QStringList({"{} 1"}));
    QCOMPARE(samples(text, "kvtx_relay_on"), QStringList({"{relay=\"1\"} 1"})); // relay 2 not switchable
    QCOMPARE(samples(text, "kvtx_modbus_errors_total").size(), LineErrorKindCount);
    QVERIFY(samples(text, "kvtx_modbus_errors_total").contains("{kind=\"timeout\"} 1"));
    QVERIFY(samples(text, "kvtx_modbus_response_seconds_bucket").contains("{le=\"+Inf\"} 9"));
    QCOMPARE(samples(text, "kvtx_modbus_response_seconds_count"), QStringList({"{} 9"}));
    QVERIFY(!text.contains("kvtx_modbus_recent_response_mean_seconds")); // no recent answer: absent
    QVERIFY(!text.contains("kvtx_digital_input_pulses_total"));          // KVT3: no pulse counters
    QVERIFY(!text.contains("nan") && !text.contains("NaN"));
    QVERIFY(!text.contains("kvtx_mqtt_queued_states")); // without /mqtt
    LiveSnapshot publishing;
    fillMeasured(publishing);
    publishing.mqttQueued = 17;
    QCOMPARE(samples(MetricsText(publishing), "kvtx_mqtt_queued_states"), QStringList({"{} 17"}));
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith('#'))
            continue;
        const QString name = line.left(line.indexOf('{'));
        QVERIFY2(text.contains("# TYPE " + name.toUtf8()) || name.endsWith("_bucket") ||
                     name.endsWith("_sum") || name.endsWith("_count"),
                 qPrintable(line));
    }

    // Values at the meter's resolution, whatever the conversions added: four decimals, one for
    // power and energy (kW and kWh to four decimals); joules of whole watt hours tenths.
    LiveSnapshot noisy;
    fillMeasured(noisy);
    noisy.values[P0T] = 11696.100000000002;
    noisy.values[V12] = 399.27160000000003;
    noisy.values[IAE] = 1234.1 * 1.0000000000000002;
    const QByteArray clean = MetricsText(noisy);
    QVERIFY(samples(clean, "kvtx_active_power_watts").contains("{phase=\"total\"} 11696.1"));
    QCOMPARE(samples(clean, "kvtx_phase_to_phase_voltage_volts").first(), QStringLiteral("{phase=\"L1-L2\"} 399.2716"));
    QCOMPARE(samples(clean, "kvtx_active_energy_joules_total").first(), QStringLiteral("{direction=\"import\"} 4442760"));
    // Phase-to-phase voltages are not named like the line's health (kvtx_line_*).
    QVERIFY(!clean.contains("kvtx_line_"));
    const QJsonObject state = QJsonDocument::fromJson(noisy.document()).object();
    QCOMPARE(state.value("display").toObject().value("P0T").toString(), QStringLiteral("11.70 kW"));

    // Before the first cycle: identity, health, no values.
    LiveSnapshot before;
    before.meter = QStringLiteral("10.0.0.7");
    const QByteArray empty = MetricsText(before);
    QCOMPARE(samples(empty, "kvtx_up"), QStringList({"{} 0"}));
    QVERIFY(!empty.contains("kvtx_voltage_volts{"));
    QVERIFY(empty.contains("kvtx_modbus_exchanges_total{meter=\"10.0.0.7\"} 0"));
}

void TestLiveState::meterList()
{
    const LineFixture f;
    const QJsonObject o = QJsonDocument::fromJson(MetersDocument(f.health, f.snapshots, f.now)).object();
    const QJsonArray meters = o.value("meters").toArray();
    QCOMPARE(meters.size(), 4);
    const QJsonObject on = meters.at(0).toObject();
    QCOMPARE(on.value("id").toString(), QStringLiteral("l-DEV_1"));
    QCOMPARE(on.value("name").toString(), QStringLiteral("DEV_1"));
    QCOMPARE(on.value("unit").toInt(), 1);
    QCOMPARE(on.value("state").toString(), QStringLiteral("online"));
    QCOMPARE(on.value("power").toDouble(), 1.5 * (P0T + 1));
    QCOMPARE(on.value("ageSeconds").toDouble(), 2.5);
    QCOMPARE(on.value("lastGood").toString(), QStringLiteral("2027-01-15T08:00:00.000Z"));
    QCOMPARE(on.value("since").toString(), QStringLiteral("2027-01-15T07:59:00.000Z"));
    QCOMPARE(on.value("cycles").toInt(), 10);
    QCOMPARE(on.value("powerText").toString(), QStringLiteral("21.00 W"));
    // Offline: its last power is no current value; its age is that of its last good answer
    // (30 s before its last measurement, which the line kept showing).
    const QJsonObject off = meters.at(1).toObject();
    QCOMPARE(off.value("state").toString(), QStringLiteral("offline"));
    QVERIFY(off.value("power").isNull() && off.value("powerText").isNull());
    QCOMPARE(off.value("ageSeconds").toDouble(), 32.5);
    QCOMPARE(off.value("probes").toInt(), 7);
    // Never measured, never answered.
    const QJsonObject silent = meters.at(2).toObject();
    QCOMPARE(silent.value("state").toString(), QStringLiteral("identifying"));
    QVERIFY(silent.value("power").isNull() && silent.value("ageSeconds").isNull() && silent.value("lastGood").isNull());
    // Online, but P0T was not given: null, never a number.
    QVERIFY(meters.at(3).toObject().value("power").isNull());

    const QJsonObject line = o.value("line").toObject();
    QCOMPARE(line.value("name").toString(), QStringLiteral("l"));
    QCOMPARE(line.value("online").toInt(), 2);
    QCOMPARE(line.value("open").toBool(), true);
    QVERIFY(line.value("lastCycleMs").isNull() && line.value("maxCycleMs").isNull()); // no round yet
    QCOMPARE(line.value("rounds").toInt(), 42);
    QCOMPARE(line.value("overruns").toInt(), 3);
    QCOMPARE(line.value("reopens").toInt(), 1);

    LineFixture rounded;
    rounded.health.lastCycleMs = 120;
    rounded.health.maxCycleMs = 480;
    const QJsonObject l = QJsonDocument::fromJson(MetersDocument(rounded.health, rounded.snapshots, rounded.now))
                              .object()
                              .value("line")
                              .toObject();
    QCOMPARE(l.value("lastCycleMs").toInt(), 120);
    QCOMPARE(l.value("maxCycleMs").toInt(), 480);
}

// The page carries the state it starts from in a data block; no text of the state can end that
// block, and the page's scripts (and so its security policy) stay as they are.
void TestLiveState::pageStartsWithTheState()
{
    const QByteArray page = "<main></main>\n<script id=\"start\" type=\"application/json\"></script>\n<script>run()</script>";
    QCOMPARE(PageWithStartState(page, {}), page);
    const QByteArray start = R"({"state":{"log":["</script><script>alert(1)</script>"]}})";
    const QByteArray out = PageWithStartState(page, start);
    QCOMPARE(out.count("</script>"), 2);
    QVERIFY(out.endsWith("\n<script>run()</script>"));
    const qsizetype from = out.indexOf("application/json\">") + int(strlen("application/json\">"));
    const QByteArray data = out.mid(from, out.indexOf("</script>", from) - from);
    QCOMPARE(QJsonDocument::fromJson(data).object(), QJsonDocument::fromJson(start).object());
    QCOMPARE(PageWithStartState("<p>no block</p>", start), QByteArray("<p>no block</p>"));
}

void TestLiveState::lineMetrics()
{
    LineFixture f;
    const QByteArray text = LineMetricsText(f.health, f.snapshots, f.now, 2);
    const QStringList lines = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
    const auto of = [&](const QString& name) {
        QStringList out;
        for (const QString& l : lines) {
            if (l.startsWith(name + '{'))
                out << l.mid(name.size());
        }
        return out;
    };
    // One family, its samples together, once announced, for every measured meter.
    QCOMPARE(text.count("# TYPE kvtx_active_power_watts gauge\n"), 1);
    QCOMPARE(text.count("# HELP kvtx_active_power_watts "), 1);
    QStringList power = of("kvtx_active_power_watts");
    QCOMPARE(power.size(), 4 + 4 + 3); // DEV_4 without its total, DEV_3 without any
    QVERIFY(power.contains("{meter=\"l-DEV_1\",line=\"l\",phase=\"total\"} 21"));
    QVERIFY(power.contains("{meter=\"l-DEV_2\",line=\"l\",phase=\"total\"} 21"));
    QVERIFY(!text.contains("kvtx_active_power_watts{meter=\"l-DEV_4\",line=\"l\",phase=\"total\"}"));
    QVERIFY(!text.contains("kvtx_voltage_volts{meter=\"l-DEV_3\""));
    const qsizetype first = lines.indexOf(QRegularExpression("^kvtx_active_power_watts\\{.*"));
    for (qsizetype i = first; i < first + power.size(); ++i)
        QVERIFY2(lines[i].startsWith("kvtx_active_power_watts{"), qPrintable(lines[i]));

    // The line's health.
    QCOMPARE(of("kvtx_line_meter_up"),
             QStringList({"{meter=\"l-DEV_1\",line=\"l\"} 1", "{meter=\"l-DEV_2\",line=\"l\"} 0",
                          "{meter=\"l-DEV_3\",line=\"l\"} 0", "{meter=\"l-DEV_4\",line=\"l\"} 1"}));
    QCOMPARE(of("kvtx_line_meter_last_good_age_seconds"),
             QStringList({"{meter=\"l-DEV_1\",line=\"l\"} 2.5", "{meter=\"l-DEV_2\",line=\"l\"} 32.5",
                          "{meter=\"l-DEV_4\",line=\"l\"} 2.5"})); // DEV_3 never answered
    QVERIFY(of("kvtx_line_meter_probes_total").contains("{meter=\"l-DEV_2\",line=\"l\"} 7"));
    QCOMPARE(of("kvtx_line_rounds_total"), QStringList({"{line=\"l\"} 42"}));
    QCOMPARE(of("kvtx_line_overruns_total"), QStringList({"{line=\"l\"} 3"}));
    QCOMPARE(of("kvtx_line_reopens_total"), QStringList({"{line=\"l\"} 1"}));
    QCOMPARE(of("kvtx_line_open"), QStringList({"{line=\"l\"} 1"}));
    QCOMPARE(of("kvtx_http_live_streams"), QStringList({"{line=\"l\"} 2"}));
    QVERIFY(!text.contains("kvtx_line_cycle_seconds")); // no round yet
    f.health.lastCycleMs = 1500;
    f.health.maxCycleMs = 2250;
    const QByteArray rounded = LineMetricsText(f.health, f.snapshots, f.now);
    QVERIFY(rounded.contains("kvtx_line_cycle_seconds{line=\"l\"} 1.5\n"));
    QVERIFY(rounded.contains("kvtx_line_cycle_max_seconds{line=\"l\"} 2.25\n"));
    QVERIFY(!rounded.contains("kvtx_http_live_streams"));
    for (const QByteArray& t : {text, rounded}) {
        for (const QString& line : QString::fromUtf8(t).split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith("# TYPE "))
                QCOMPARE(t.count(line.toUtf8() + '\n'), 1);
        }
    }
}

void TestLiveState::feedOfSeveralMeters()
{
    LiveFeed feed(3);
    QCOMPARE(feed.meters(), 3);
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->meter = QStringLiteral("third");
    feed.publish(snapshot, 2);
    feed.publish(std::make_shared<LiveSnapshot>(), 3); // no such meter: nothing
    QCOMPARE(feed.latest(2)->meter, QStringLiteral("third"));
    QVERIFY(!feed.latest(0) && !feed.latest(1) && !feed.latest(3) && !feed.latest(-1));
    QCOMPARE(feed.waitPublished(0, 60000), std::optional<quint64>(1)); // already published: no wait
    QVERIFY(!feed.waitPublished(1, 20));

    // A publication for any meter wakes the one who waits for all of them; the close wakes it too.
    auto next = std::async(std::launch::async, [&] { return feed.waitPublished(1, 60000); });
    feed.publish(std::make_shared<LiveSnapshot>(), 1);
    QCOMPARE(next.get(), std::optional<quint64>(2));
    QVERIFY(feed.latest(1) && feed.latest(2));
    auto ended = std::async(std::launch::async, [&] { return feed.waitPublished(2, 60000); });
    feed.close();
    QCOMPARE(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    QVERIFY(!ended.get());
}

void TestLiveState::feedHandsOverAndEnds()
{
    LiveFeed feed;
    const auto snapshot = [](quint64 sequence) {
        auto s = std::make_shared<LiveSnapshot>();
        s->sequence = sequence;
        return s;
    };
    feed.publish(snapshot(1));
    QCOMPARE(feed.latest()->sequence, quint64(1));
    QVERIFY(!feed.waitNewer(1, 20)); // nothing newer: nothing after the wait

    // A stream waiting on another thread gets the next snapshot, and the end of the server
    // wakes a waiting stream at once (not after its 60-second wait).
    auto next = std::async(std::launch::async, [&] { return feed.waitNewer(1, 60000); });
    feed.publish(snapshot(2));
    QCOMPARE(next.get()->sequence, quint64(2));
    auto ended = std::async(std::launch::async, [&] { return feed.waitNewer(2, 60000); });
    feed.close();
    // Woken by the close: done well before its own wait would end.
    QCOMPARE(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    QVERIFY(!ended.get());
    QVERIFY(feed.closed());
    QVERIFY(!feed.waitNewer(0, 60000)); // closed: no wait at all
}

QTEST_GUILESS_MAIN(TestLiveState)
#include "tst_livestate.moc"
