// The texts of the MQTT publisher: broker addresses, topic prefixes, the state object of a
// sample, Home Assistant's discovery configurations, relay commands and the configuration taken
// from the command line.

#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "line/lineoptions.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttpublisher.h"
#include "mqtt/mqttsetup.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimeZone>
#include <QtTest>

#include <bit>
#include <cmath>
#include <limits>

using namespace kvtx;

// QtTest runs each private slot as a test function. A slot named X_data supplies the rows that
// slot X then reads with QFETCH, so every such pair must keep matching names and column types.
class TestMqttMessages : public QObject
{
    Q_OBJECT

private slots:
    void brokerAddress_data();
    void brokerAddress();
    void topicNames_data();
    void topicNames();
    void defaultPrefix_data();
    void defaultPrefix();
    void clientId();
    void stateObject();
    void stateObjectNumbers_data();
    void stateObjectNumbers();
    void discoveryOfKvt3WithControl();
    void discoveryOfKvt1WithoutControl();
    void discoveryUnitsAreHomeAssistants();
    void discoveryOfLineMeters();
    void lineMeterPrefixes_data();
    void lineMeterPrefixes();
    void switchConfigOnlyWhenKnown_data();
    void switchConfigOnlyWhenKnown();
    void relayCommand_data();
    void relayCommand();
    void configFromCommandLine_data();
    void configFromCommandLine();
    void passwordLeavesTheEnvironment();
};

// Rows for ParseBrokerAddress. The port defaults to 1883, or 8883 with TLS, unless the text gives
// one. An IPv6 host is accepted only in brackets. A port must be a number from 1 to 65535, so 0,
// 65536, "mqtt" and an empty port are rejected, as are a URL, a blank in the host and a missing
// host.
void TestMqttMessages::brokerAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    // The host and port columns are only read when valid is true, so the invalid rows carry "" and
    // 0 there.
    QTest::newRow("host alone") << "broker.lan" << false << true << "broker.lan" << 1883;
    QTest::newRow("host alone with TLS") << "broker.lan" << true << true << "broker.lan" << 8883;
    QTest::newRow("host and port") << "127.0.0.1:1884" << false << true << "127.0.0.1" << 1884;
    QTest::newRow("port given with TLS") << "localhost:9999" << true << true << "localhost" << 9999;
    QTest::newRow("IPv6 in brackets") << "[::1]:1885" << false << true << "::1" << 1885;
    QTest::newRow("IPv6 in brackets, no port") << "[fd00::5]" << true << true << "fd00::5" << 8883;
    QTest::newRow("IPv6 without brackets") << "fd00::5" << false << false << "" << 0;
    QTest::newRow("port 0") << "h:0" << false << false << "" << 0;
    QTest::newRow("port too big") << "h:65536" << false << false << "" << 0;
    QTest::newRow("port not a number") << "h:mqtt" << false << false << "" << 0;
    QTest::newRow("empty port") << "h:" << false << false << "" << 0;
    QTest::newRow("no host") << ":1883" << false << false << "" << 0;
    QTest::newRow("blank in host") << "my broker" << false << false << "" << 0;
    QTest::newRow("URL is not a host") << "mqtt://h" << false << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:1883" << false << false << "" << 0;
}

// A valid row must give exactly the expected host and port. A rejected row must leave a reason in
// why, so every rejection explains itself.
void TestMqttMessages::brokerAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, tls);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);
    // why starts empty, so a non-empty why after a failed parse shows that ParseBrokerAddress
    // wrote it.
    QString why;
    const auto a = ParseBrokerAddress(text, tls, &why);
    QCOMPARE(a.has_value(), valid);
    if (valid) {
        QCOMPARE(a->host, host);
        // The parsed port is cast to int so that QCOMPARE compares the same type as the column.
        QCOMPARE(int(a->port), port);
    } else {
        QVERIFY(!why.isEmpty());
    }
}

// Rows give a raw prefix, the cleaned prefix, and the Home Assistant node id made from it. The
// wildcards + and # and control characters become "_", empty levels and outer slashes are dropped,
// and the node id turns each "/" into "_". For example, "/site//a/" cleans to "site/a", whose node
// is "site_a".
void TestMqttMessages::topicNames_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("node");

    QTest::newRow("prefix kept with its levels") << "site/hall-2/meter" << "site/hall-2/meter" << "site_hall-2_meter";
    QTest::newRow("prefix: empty levels and outer slashes go") << "/site//a/" << "site/a" << "site_a";
    QTest::newRow("prefix: wildcards go") << "site/+/#" << "site/_/_" << "site____";
    QTest::newRow("prefix: control characters go") << QStringLiteral("m\x01x\ty\u0085") << "m_x_y_" << "m_x_y_";
    // Slashes alone clean to an empty prefix, yet the node id is still "_" and never empty.
    QTest::newRow("prefix of slashes only is empty") << "///" << "" << "_";
}

void TestMqttMessages::topicNames()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QFETCH(QString, node);
    // The node id is taken from the cleaned prefix, not the raw text, as DiscoveryNodeId would be
    // used after sanitizing.
    const QString prefix = SanitizeTopicPrefix(given);
    QCOMPARE(prefix, expected);
    QCOMPARE(DiscoveryNodeId(prefix), node);
}

// One prefix per meter: host, port and device address on TCP (meters behind one gateway differ
// by address only), serial port and address on RTU (two buses with address 1 each); the short
// form of earlier versions where port and address are the defaults.
void TestMqttMessages::defaultPrefix_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("tcpPort");
    QTest::addColumn<QString>("serialPort");
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("expected");

    QTest::newRow("TCP, defaults: short form") << false << "192.168.7.1" << "502" << "" << 1 << "kvtx/192.168.7.1";
    // The port is trimmed before it is compared with the default, so " 502" still gives the short
    // form.
    QTest::newRow("TCP, port written with a blank") << false << "10.0.0.5" << " 502" << "" << 1 << "kvtx/10.0.0.5";
    QTest::newRow("gateway, address 2") << false << "gw.lan" << "502" << "" << 2 << "kvtx/gw.lan:502-2";
    QTest::newRow("gateway, address 3") << false << "gw.lan" << "502" << "" << 3 << "kvtx/gw.lan:502-3";
    QTest::newRow("TCP, other port") << false << "127.0.0.1" << "1502" << "" << 1 << "kvtx/127.0.0.1:1502-1";
    // "/" in a host is replaced as well, so "a+b#c/d" stays one topic level, "a_b_c_d", and cannot
    // add levels under "kvtx".
    QTest::newRow("TCP, wildcards in the host") << false << "a+b#c/d" << "502" << "" << 1 << "kvtx/a_b_c_d";
    // An empty host still yields a non-empty level "_".
    QTest::newRow("TCP, empty host") << false << "" << "502" << "" << 1 << "kvtx/_";
    // On RTU the host and TCP port play no part. With no serial port named, only "DEV_" and the
    // address follow "kvtx/".
    QTest::newRow("RTU, default port: short form") << true << "192.168.7.1" << "502" << "" << 7 << "kvtx/DEV_7";
    // Only the last part of the serial path is kept: "/dev/ttyUSB0" with address 1 gives
    // "ttyUSB0-DEV_1".
    QTest::newRow("RTU, first bus") << true << "" << "502" << "/dev/ttyUSB0" << 1 << "kvtx/ttyUSB0-DEV_1";
    QTest::newRow("RTU, second bus") << true << "" << "502" << "/dev/ttyUSB1" << 1 << "kvtx/ttyUSB1-DEV_1";
    QTest::newRow("RTU, Windows port") << true << "" << "502" << "COM3" << 12 << "kvtx/COM3-DEV_12";
    // The "\\.\" device prefix is dropped too, leaving "COM10".
    QTest::newRow("RTU, Windows device path") << true << "" << "502" << "\\\\.\\COM10" << 1 << "kvtx/COM10-DEV_1";
}

void TestMqttMessages::defaultPrefix()
{
    QFETCH(bool, rtu);
    QFETCH(QString, host);
    QFETCH(QString, tcpPort);
    QFETCH(QString, serialPort);
    QFETCH(int, address);
    QFETCH(QString, expected);
    MeterLink link;
    link.rtu = rtu;
    link.host = host;
    link.tcpPort = tcpPort;
    link.serialPort = serialPort;
    link.address = address;
    const QString prefix = DefaultTopicPrefix(link);
    QCOMPARE(prefix, expected);
    // Every default prefix must pass through SanitizeTopicPrefix unchanged. ":" and "." are not
    // wildcards, so "kvtx/gw.lan:502-2" keeps them.
    QCOMPARE(SanitizeTopicPrefix(prefix), prefix); // a valid prefix as it is
}

// Two loggers with the same prefix on two machines (containers reuse process ids) still differ.
void TestMqttMessages::clientId()
{
    // The client id is "kvtx-", then the prefix with "/", "." and ":" turned into "_", then "-",
    // the host name cleaned the same way, "-" and the process id. For example, "kvtx/gw.lan:502-2"
    // becomes "kvtx_gw_lan_502-2" with "-" kept.
    QCOMPARE(MqttClientId("kvtx/gw.lan:502-2", "box-1", 7), QStringLiteral("kvtx-kvtx_gw_lan_502-2-box-1-7"));
    QCOMPARE(MqttClientId("kvtx/m", "hall.example", 7), QStringLiteral("kvtx-kvtx_m-hall_example-7"));
    QVERIFY(MqttClientId("kvtx/m", "a", 7) != MqttClientId("kvtx/m", "b", 7));
    // An empty host name becomes "_", so the id keeps all four parts.
    QCOMPARE(MqttClientId("kvtx/m", "", 7), QStringLiteral("kvtx-kvtx_m-_-7"));
}

// The keys in the file's column order (V02 once), the values in the file's units as numbers, the
// time in UTC with milliseconds.
void TestMqttMessages::stateObject()
{
    SampleRecord s;
    // An offset of 3600 seconds is UTC+1, so 03:30:15.250 here is 02:30:15.250 UTC, the instant
    // the "time" key must show.
    const QDateTime local(QDate(2026, 3, 10), QTime(3, 30, 15, 250), QTimeZone(3600)); // 02:30:15.250 UTC
    // The time goes through the machine's local zone first, so the expected UTC text holds
    // whatever zone the test runs in.
    s.SampleTime = toSampleTime(local.toLocalTime());
    s.SampleDeviceId = 7;
    // Each value is 1000 + index + 0.5, so a value reveals its index: V02 reads 1001.5 and AEN
    // reads 1034.5.
    for (int i = 0; i < MeasuredCount; ++i)
        s.Values[size_t(i)] = 1000 + i + 0.5;
    s.Values[P0T] = 3219.1000000000004; // the codec's one decimal of W, not the double's noise
    s.DI1 = 12345;
    s.DI2 = -2;
    // The unit contains quotes, so parsing the result back shows that StateJson escapes them.
    const QByteArray json = StateJson(s, QStringLiteral("KVT3 \"A\""));

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject o = doc.object();
    QCOMPARE(o.value("time").toString(), QStringLiteral("2026-03-10T02:30:15.250Z"));
    QCOMPARE(o.value("device").toInt(), 7);
    QCOMPARE(o.value("unit").toString(), QStringLiteral("KVT3 \"A\""));
    QCOMPARE(o.value("P0T").toDouble(), 3219.1);
    // The raw text is checked, not just the parsed double: 3219.1000000000004 must be written
    // "3219.1".
    QVERIFY(json.contains("\"P0T\":3219.1,"));
    QCOMPARE(o.value("V02").toDouble(), 1001.5);
    QCOMPARE(o.value("AEN").toDouble(), 1034.5);
    QCOMPARE(o.value("DI1").toInt(), 12345);
    QCOMPARE(o.value("DI2").toInt(), -2);
    // The sample holds a value at every measured index, yet these keys must stay out of the
    // object.
    QVERIFY(!o.contains("P01")); // not a column of the file
    QVERIFY(!o.contains("PF1"));

    // The order of the file's header line, after time, device and unit.
    const QStringList header = QStringLiteral("V01 V02 V03 V12 V23 V31 VAN VAL I01 I02 I03 I0N IAV PFT FRQ P0T Q0T "
                                              "S0T IAE EAE IRE ERE AEN DI1 DI2")
                                   .split(QLatin1Char(' '));
    QStringList keys{"time", "device", "unit"};
    keys += header;
    // at only moves forward. Each key must be found at or after the previous key's position, which
    // proves the order. Searching for the quoted key with its colon keeps the search from matching
    // text inside a value.
    qsizetype at = 0;
    for (const QString& key : keys) {
        const qsizetype found = json.indexOf("\"" + key.toLatin1() + "\":", at);
        QVERIFY2(found >= at, qPrintable(key));
        at = found;
    }
    // Once the order is proven, equal size rules out extra keys: 3 + 25 = 28.
    QCOMPARE(o.size(), keys.size());
}

namespace {

// A value as the poll engine makes it from the meter's float: decoded, then scaled to W, Wh ...
double fromMeter(int index, quint32 floatBits)
{
    // The float's four bytes are laid out most significant first and handed to DecodeFloat at
    // offset 0.
    const std::array<std::uint8_t, 4> b{std::uint8_t(floatBits >> 24), std::uint8_t(floatBits >> 16),
                                        std::uint8_t(floatBits >> 8), std::uint8_t(floatBits)};
    double v = DecodeFloat(b, 0);
    // Values kept in kilo units are scaled up. For example, 3.2191 kW becomes 3219.1 W and 1234.5
    // kWh becomes 1234500 Wh.
    if (IsKiloValue(index))
        v *= KiloFactor;
    return v;
}

quint32 bitsOf(float f)
{
    // bit_cast returns the float's IEEE 754 bit pattern unchanged, with no numeric conversion.
    return std::bit_cast<quint32>(f);
}

} // namespace

// Each value as the meter gave it, with the decimals the codec keeps; what the codec could not
// decode is null, never a number (an energy counter that seems to fall to -1e-17 Wh would be a
// meter reset to Home Assistant).
void TestMqttMessages::stateObjectNumbers_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 49.98f is not exactly 49.98 as a float. The text must still be "49.98", so StateJson writes
    // the decimals the codec keeps, not the full digits of the double.
    QTest::newRow("frequency 49.98") << int(FRQ) << fromMeter(FRQ, bitsOf(49.98f)) << QByteArray("49.98");
    // A whole value is written without ".0".
    QTest::newRow("frequency 50") << int(FRQ) << fromMeter(FRQ, bitsOf(50.0f)) << QByteArray("50");
    QTest::newRow("voltage, four decimals") << int(V12) << fromMeter(V12, bitsOf(399.8874f)) << QByteArray("399.8874");
    QTest::newRow("negative power factor") << int(PFT) << fromMeter(PFT, bitsOf(-0.9012f)) << QByteArray("-0.9012");
    // 3.2191f times the kilo factor carries float noise in the double, yet the text is "3219.1".
    QTest::newRow("power in W, one decimal") << int(P0T) << fromMeter(P0T, bitsOf(3.2191f)) << QByteArray("3219.1");
    QTest::newRow("energy in Wh") << int(IAE) << fromMeter(IAE, bitsOf(1234.5f)) << QByteArray("1234500");
    // A large energy is written as a plain integer, "9876543000", not in exponent form.
    QTest::newRow("large energy") << int(AEN) << fromMeter(AEN, bitsOf(9876543.0f)) << QByteArray("9876543000");
    QTest::newRow("zero") << int(EAE) << fromMeter(EAE, 0) << QByteArray("0");
    // Negative zero is written "0", never "-0".
    QTest::newRow("negative zero") << int(Q0T) << -0.0 << QByteArray("0");
    // These are the IEEE 754 bit patterns of a quiet NaN and of positive infinity. The codec
    // rejects both, and the key becomes JSON null.
    QTest::newRow("energy not decodable (NaN)") << int(IAE) << fromMeter(IAE, 0x7FC00000) << QByteArray("null");
    QTest::newRow("energy not decodable (infinity)") << int(ERE) << fromMeter(ERE, 0x7F800000) << QByteArray("null");
    QTest::newRow("voltage not decodable") << int(V01) << fromMeter(V01, 0xFFC00000) << QByteArray("null");
    // 3e38 is a finite float, but the codec does not accept it, so an out-of-range value is null
    // too.
    QTest::newRow("too large for the codec") << int(I01) << fromMeter(I01, bitsOf(3e38f)) << QByteArray("null");
    // NaN and infinity put straight into the sample, bypassing the codec, must also come out as
    // null.
    QTest::newRow("NaN in the sample") << int(VAN) << nan << QByteArray("null");
    QTest::newRow("infinity in the sample") << int(I0N) << std::numeric_limits<double>::infinity()
                                            << QByteArray("null");
}

void TestMqttMessages::stateObjectNumbers()
{
    QFETCH(int, index);
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    SampleRecord s;
    s.SampleTime = toSampleTime(QDateTime::currentDateTime());
    // Only the value under test is set; the other values keep SampleRecord's defaults.
    s.Values[size_t(index)] = value;
    const QByteArray json = StateJson(s, QString());
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QByteArray key = MeasuredNames[size_t(index)];
    // The trailing comma in the match ensures the whole number was written and is not a prefix of
    // a longer one. Every measured key is followed by DI1 and DI2, so a comma always follows it.
    QVERIFY2(json.contains("\"" + key + "\":" + text + ","), json.constData());
    if (text == "null")
        QVERIFY(o.value(QString::fromLatin1(key)).isNull());
    else
        QCOMPARE(o.value(QString::fromLatin1(key)).toDouble(), text.toDouble());
}

namespace {

// Indexes configs by topic, so a duplicate topic overwrites the earlier entry; callers compare the
// map's size with the vector's to catch duplicates. An empty payload maps to an empty object,
// which is how a removal is recognized.
QMap<QString, QJsonObject> byTopic(const std::vector<MqttMessage>& configs)
{
    QMap<QString, QJsonObject> out;
    for (const MqttMessage& c : configs) {
        // Discovery configs are expected to be retained, so the broker hands them to Home
        // Assistant when it subscribes later. Here a non-retained one only logs a warning and does
        // not fail the test.
        if (!c.retained)
            qWarning("not retained: %s", qPrintable(c.topic));
        out.insert(c.topic, c.payload.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(c.payload).object());
    }
    return out;
}

// In the discovery tests below, the second field appears as both sw_version values and the third
// as the device's manufacturer.
const PublisherInfo Publisher{QStringLiteral("KVTx Energy Logger"), QStringLiteral("1.0.0.1"), QStringLiteral("Kestrimo")};

} // namespace

// A meter that tells its MAC address: the device and its entities are named after it, not after
// the prefix, so that they stay when the meter gets another address; the configs under the
// prefix's node go.
void TestMqttMessages::discoveryOfKvt3WithControl()
{
    MeterDescription m;
    m.model = "KVT3";
    m.identity = "KVT3 A";
    m.linkName = "127.0.0.1";
    m.ip = "192.0.2.10";
    m.mac = "02:4B:56:54:33:0C";
    m.relays = {RelayPresence::Present, RelayPresence::Absent};
    const auto configs = DiscoveryConfigs("kvtx/127.0.0.1", m, true, Publisher);
    const QMap<QString, QJsonObject> topics = byTopic(configs);
    // Equal sizes mean no two configs share a topic.
    QCOMPARE(topics.size(), qsizetype(configs.size())); // each topic once
    // A MAC gives the node id: lower case, colons dropped, prefixed with "kvtx_". So
    // "02:4B:56:54:33:0C" becomes "kvtx_024b5654330c".
    QCOMPARE(MeterNodeId("kvtx/127.0.0.1", m), QStringLiteral("kvtx_024b5654330c"));

    // 23 values (no pulse counters on a KVT3), switch 1, an empty config removing switch 2, and
    // the 25 + 2 configs under the prefix's node removed.
    QCOMPARE(configs.size(), size_t(25 + 27));
    // Sensor topics are "homeassistant/sensor/<node>/<key>/config", so the key is the fourth
    // level.
    const QString node = QStringLiteral("homeassistant/sensor/kvtx_024b5654330c/");
    const QJsonObject p = topics.value(node + "P0T/config");
    QCOMPARE(p.value("name").toString(), QStringLiteral("Active power"));
    QCOMPARE(p.value("state_topic").toString(), QStringLiteral("kvtx/127.0.0.1/state"));
    QCOMPARE(p.value("value_template").toString(), QStringLiteral("{{ value_json.P0T }}"));
    QCOMPARE(p.value("unique_id").toString(), QStringLiteral("kvtx_024b5654330c_P0T"));
    // The entity id lower-cases the key: P0T becomes "p0t".
    QCOMPARE(p.value("default_entity_id").toString(), QStringLiteral("sensor.kvtx_024b5654330c_p0t"));
    QVERIFY(!p.contains("object_id")); // deprecated by Home Assistant
    QVERIFY(!p.contains("availability_topic"));
    // With mode "all", the entity is available only while both the logger's status topic and the
    // meter's own topic say "online".
    QCOMPARE(p.value("availability_mode").toString(), QStringLiteral("all"));
    const QJsonArray availability = p.value("availability").toArray();
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0].toObject().value("topic").toString(), QStringLiteral("kvtx/127.0.0.1/status"));
    QCOMPARE(availability[1].toObject().value("topic").toString(), QStringLiteral("kvtx/127.0.0.1/meter"));
    for (const QJsonValue& a : availability) {
        QCOMPARE(a.toObject().value("payload_available").toString(), QStringLiteral("online"));
        QCOMPARE(a.toObject().value("payload_not_available").toString(), QStringLiteral("offline"));
    }
    const QJsonObject device = p.value("device").toObject();
    QCOMPARE(device.value("identifiers").toArray(), QJsonArray{"kvtx_024b5654330c"});
    QCOMPARE(device.value("name").toString(), QStringLiteral("KVT3 127.0.0.1"));
    QCOMPARE(device.value("model").toString(), QStringLiteral("KVT3"));
    QCOMPARE(device.value("manufacturer").toString(), QStringLiteral("Kestrimo"));
    QCOMPARE(device.value("hw_version").toString(), QStringLiteral("KVT3 A"));
    QCOMPARE(device.value("sw_version").toString(), QStringLiteral("1.0.0.1"));
    // The MAC appears lower case under connections even though it was given in upper case.
    QCOMPARE(device.value("connections").toArray(),
             (QJsonArray{QJsonArray{"mac", "02:4b:56:54:33:0c"}, QJsonArray{"ip", "192.0.2.10"}}));
    QCOMPARE(p.value("origin").toObject(),
             (QJsonObject{{"name", "KVTx Energy Logger"}, {"sw_version", "1.0.0.1"}}));
    // digitalInputs is not set here, and no DI1 sensor is announced.
    QVERIFY(!topics.contains(node + "DI1/config"));

    const QJsonObject sw = topics.value("homeassistant/switch/kvtx_024b5654330c/relay1/config");
    QCOMPARE(sw.value("command_topic").toString(), QStringLiteral("kvtx/127.0.0.1/relay/1/set"));
    QCOMPARE(sw.value("state_topic").toString(), QStringLiteral("kvtx/127.0.0.1/relay/1"));
    QCOMPARE(sw.value("default_entity_id").toString(), QStringLiteral("switch.kvtx_024b5654330c_relay1"));
    QCOMPARE(sw.value("payload_on").toString(), QStringLiteral("ON"));
    QCOMPARE(sw.value("payload_off").toString(), QStringLiteral("OFF"));
    // The switch carries exactly the sensors' availability list.
    QCOMPARE(sw.value("availability").toArray(), availability);
    QVERIFY(topics.contains("homeassistant/switch/kvtx_024b5654330c/relay2/config"));
    // Relay 2 is Absent, so its config is published with an empty payload, which removes it.
    QVERIFY(topics.value("homeassistant/switch/kvtx_024b5654330c/relay2/config").isEmpty());

    // What earlier versions announced under the prefix's node is removed.
    for (const char* old : {"homeassistant/sensor/kvtx_127_0_0_1/P0T/config", "homeassistant/sensor/kvtx_127_0_0_1/DI2/config",
                            "homeassistant/switch/kvtx_127_0_0_1/relay1/config"}) {
        QVERIFY2(topics.contains(old), old);
        QVERIFY(topics.value(old).isEmpty());
    }
}

// A meter that does not tell its MAC address (behind a gateway, without a network module): the
// prefix names it, so that two meters behind one gateway are two devices.
void TestMqttMessages::discoveryOfKvt1WithoutControl()
{
    MeterDescription m;
    m.model = "KVT1";
    m.identity = "KVT1 B";
    m.linkName = "gw.lan:502-3";
    m.relays = {RelayPresence::Present, RelayPresence::Present};
    m.digitalInputs = true;
    const auto configs = DiscoveryConfigs("kvtx/gw.lan:502-3", m, false, Publisher);
    // digitalInputs is true, so DI1 and DI2 raise the sensors to 25. Control is off, so both
    // switch configs are empty.
    QCOMPARE(configs.size(), size_t(27)); // 25 values and two empty switch configs
    int switches = 0;
    for (const MqttMessage& c : configs) {
        if (c.topic.startsWith("homeassistant/switch/")) {
            ++switches;
            QVERIFY(c.payload.isEmpty()); // without control no switch is offered
            continue;
        }
        const QJsonObject o = QJsonDocument::fromJson(c.payload).object();
        QCOMPARE(o.value("state_topic").toString(), QStringLiteral("kvtx/gw.lan:502-3/state"));
        // The identifier keeps "-" from "502-3", while the entity id turns it into "_", as in
        // "sensor.kvtx_gw_lan_502_3_".
        QCOMPARE(o.value("device").toObject().value("identifiers").toArray(), QJsonArray{"kvtx_gw_lan_502-3"});
        // Without a MAC or IP, the device has no connections entry.
        QVERIFY(!o.value("device").toObject().contains("connections"));
        QVERIFY(c.topic.startsWith("homeassistant/sensor/kvtx_gw_lan_502-3/"));
        QVERIFY2(o.value("default_entity_id").toString().startsWith("sensor.kvtx_gw_lan_502_3_"),
                 qPrintable(o.value("default_entity_id").toString()));
    }
    QCOMPARE(switches, 2);
    // Another address behind the same gateway is another device.
    QVERIFY(MeterNodeId("kvtx/gw.lan:502-3", m) != MeterNodeId("kvtx/gw.lan:502-4", m));
}

// Every sensor against Home Assistant's table of device classes, the units it accepts for each
// and the state classes that make sense: a unit it does not accept keeps the entity out of the
// statistics (and the Energy dashboard).
void TestMqttMessages::discoveryUnitsAreHomeAssistants()
{
    // The device classes, units and state classes this test accepts for each sensor.
    struct Allowed
    {
        QStringList units;
        QStringList stateClasses;
    };
    const QStringList measurement{"measurement"};
    const QStringList counter{"total", "total_increasing"};
    const QMap<QString, Allowed> table{
        {"voltage", {{"V", "mV", "µV", "kV", "MV"}, measurement}},
        {"current", {{"A", "mA"}, measurement}},
        {"power", {{"mW", "W", "kW", "MW", "GW", "TW"}, measurement}},
        {"reactive_power", {{"mvar", "var", "kvar"}, measurement}},
        {"apparent_power", {{"mVA", "VA", "kVA"}, measurement}},
        {"power_factor", {{"", "%"}, measurement}},
        {"frequency", {{"Hz", "kHz", "MHz", "GHz"}, measurement}},
        {"energy", {{"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal", "Gcal"}, counter}},
        {"reactive_energy", {{"varh", "kvarh"}, counter}},
    };
    MeterDescription m;
    m.model = "KVT1";
    m.digitalInputs = true;
    int checked = 0;
    // Model KVT1 with digital inputs yields all 25 sensors, which the final count relies on.
    for (const MqttMessage& c : DiscoveryConfigs("kvtx/m", m, false, Publisher)) {
        if (!c.topic.startsWith("homeassistant/sensor/"))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(c.payload).object();
        // Section 3 of the sensor topic is the state key, such as "P0T".
        const QString key = c.topic.section('/', 3, 3);
        const QString deviceClass = o.value("device_class").toString();
        const QString unit = o.value("unit_of_measurement").toString();
        const QString stateClass = o.value("state_class").toString();
        // Only AEN, DI1 and DI2 may lack a device class, and they must still be counters, so they
        // count as rising totals.
        if (deviceClass.isEmpty()) {
            // Without a class: apparent energy (Home Assistant has none for VAh) and pulses.
            QVERIFY2(QStringList({"AEN", "DI1", "DI2"}).contains(key), qPrintable(key));
            QCOMPARE(stateClass, QStringLiteral("total_increasing"));
        } else {
            QVERIFY2(table.contains(deviceClass), qPrintable(key + ": " + deviceClass));
            QVERIFY2(table[deviceClass].units.contains(unit), qPrintable(key + ": " + deviceClass + " in " + unit));
            QVERIFY2(table[deviceClass].stateClasses.contains(stateClass), qPrintable(key + ": " + stateClass));
        }
        // The unit is the one the state object's number is in: the file's.
        const auto field = std::find_if(StateFields().cbegin(), StateFields().cend(),
                                        [&](const StateField& f) { return key == QLatin1String(f.key); });
        QVERIFY(field != StateFields().cend());
        QCOMPARE(unit, QString::fromLatin1(field->unit));
        ++checked;
    }
    // Every sensor was checked: 25 in all, none skipped.
    QCOMPARE(checked, 25);
}

// Meters of a line, here two that tell the same MAC address: each is a device named after its
// own prefix, available while the logger's one status and its own availability say "online";
// nothing is removed (an empty config under a shared node would take another meter's device).
void TestMqttMessages::discoveryOfLineMeters()
{
    MeterDescription m;
    m.model = "KVT3";
    m.identity = "KVT3 A";
    m.mac = "02:4B:56:54:33:0C";
    m.relays = {RelayPresence::Present, RelayPresence::Present};
    QSet<QString> nodes;
    for (const QString id : {"ttyUSB0-DEV_1", "ttyUSB0-DEV_2"}) {
        // The meter's prefix is the line prefix plus its id. The status topic sits at the line
        // prefix and is shared by all of the line's meters.
        const MeterTopics topics = LineMeterTopics("site/hall", id);
        QCOMPARE(topics.prefix, "site/hall/" + id);
        QCOMPARE(topics.status, QStringLiteral("site/hall/status"));
        m.linkName = id;
        // This overload takes MeterTopics, and the configs include no removals: 23 values plus two
        // switches.
        const auto configs = DiscoveryConfigs(topics, m, true, Publisher);
        QCOMPARE(configs.size(), size_t(23 + 2)); // the values of a KVT3 and two switches
        // The node comes from the meter's prefix with "/" turned into "_", not from the MAC the
        // two meters share.
        const QString node = "site_hall_" + id;
        for (const MqttMessage& c : configs) {
            // Section 2 of every config topic, sensor or switch, is the node.
            QCOMPARE(c.topic.section('/', 2, 2), node);
            // No config may be empty, because an empty config under a shared node would remove
            // another meter's entities.
            QVERIFY2(!c.payload.isEmpty(), qPrintable(c.topic));
            const QJsonObject o = QJsonDocument::fromJson(c.payload).object();
            QCOMPARE(o.value("device").toObject().value("identifiers").toArray(), QJsonArray{node});
            QCOMPARE(o.value("device").toObject().value("name").toString(), "KVT3 " + id);
            QStringList availability;
            for (const QJsonValue& a : o.value("availability").toArray())
                availability << a.toObject().value("topic").toString();
            QCOMPARE(availability, (QStringList{"site/hall/status", topics.prefix + "/meter"}));
        }
        const QMap<QString, QJsonObject> byName = byTopic(configs);
        QCOMPARE(byName.value("homeassistant/sensor/" + node + "/P0T/config").value("state_topic").toString(),
                 topics.prefix + "/state");
        QCOMPARE(byName.value("homeassistant/switch/" + node + "/relay2/config").value("command_topic").toString(),
                 topics.prefix + "/relay/2/set");
        nodes.insert(node);
    }
    // Both meters got distinct nodes despite the same MAC.
    QCOMPARE(nodes.size(), 2);
}

// Two lines whose meters have the same addresses never share a meter prefix: with the default
// prefix of each line, and with one prefix given to both.
void TestMqttMessages::lineMeterPrefixes_data()
{
    QTest::addColumn<QStringList>("lineA");
    QTest::addColumn<QStringList>("lineB");
    QTest::addColumn<QString>("meterA"); // unit 5 of line A under its default prefix

    // The "//port=" option names the serial port. Each line's name comes from it.
    QTest::newRow("two serial ports") << QStringList{"/r", "//port=/dev/ttyUSB0"}
                                      << QStringList{"/r", "//port=/dev/ttyUSB1"} << "kvtx/ttyUSB0/ttyUSB0-DEV_5";
    QTest::newRow("two gateways") << QStringList{"/a", "10.0.0.5"} << QStringList{"/a", "10.0.0.6"}
                                  << "kvtx/10_0_0_5/10_0_0_5-DEV_5";
    // A non-default TCP port joins the line name, as in "gw_lan_1502", while line B on the default
    // port is just "gw_lan".
    QTest::newRow("one host, two ports") << QStringList{"/a", "gw.lan", "/p", "1502"} << QStringList{"/a", "gw.lan"}
                                         << "kvtx/gw_lan_1502/gw_lan_1502-DEV_5";
}

void TestMqttMessages::lineMeterPrefixes()
{
    QFETCH(QStringList, lineA);
    QFETCH(QStringList, lineB);
    QFETCH(QString, meterA);
    // The return value of ApplyCommandLine is ignored, since these rows are meant to be well
    // formed.
    Settings a;
    (void)ApplyCommandLine(lineA, a);
    Settings b;
    (void)ApplyCommandLine(lineB, b);
    const auto meterPrefix = [](const Settings& line, const QString& prefix) {
        return LineMeterTopics(prefix.isEmpty() ? "kvtx/" + LineName(line) : prefix, MeterId(LineName(line), 5)).prefix;
    };
    QCOMPARE(meterPrefix(a, {}), meterA);
    QVERIFY(meterPrefix(a, {}) != meterPrefix(b, {}));
    // Even under one given prefix, the line name inside each meter id keeps the two apart.
    QVERIFY(meterPrefix(a, "site") != meterPrefix(b, "site"));
}

// A switch is offered only for a relay the meter has; its config is removed only when control is
// off or the meter said it has no such relay, never because the read failed.
void TestMqttMessages::switchConfigOnlyWhenKnown_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<int>("presence"); // RelayPresence
    QTest::addColumn<QString>("expected"); // "config", "removed" or "nothing"

    QTest::newRow("control, relay present") << true << int(RelayPresence::Present) << "config";
    QTest::newRow("control, relay absent") << true << int(RelayPresence::Absent) << "removed";
    // A failed read with control on publishes nothing, so a retained config from an earlier run
    // stays on the broker.
    QTest::newRow("control, read failed") << true << int(RelayPresence::Unknown) << "nothing";
    QTest::newRow("no control, relay present") << false << int(RelayPresence::Present) << "removed";
    // Without control, relay 1's config is removed whatever its presence.
    QTest::newRow("no control, read failed") << false << int(RelayPresence::Unknown) << "removed";
}

void TestMqttMessages::switchConfigOnlyWhenKnown()
{
    QFETCH(bool, control);
    QFETCH(int, presence);
    QFETCH(QString, expected);
    MeterDescription m;
    m.model = "KVT3";
    // Relay 2 is fixed as Present, so only relay 1 varies from row to row.
    m.relays = {RelayPresence(presence), RelayPresence::Present};
    const QMap<QString, QJsonObject> topics = byTopic(DiscoveryConfigs("kvtx/m", m, control, Publisher));
    const QString topic = QStringLiteral("homeassistant/switch/kvtx_m/relay1/config");
    // A missing topic means "nothing", an empty payload means "removed", and anything else means a
    // real config.
    const QString got = !topics.contains(topic) ? QStringLiteral("nothing")
                        : topics.value(topic).isEmpty() ? QStringLiteral("removed")
                                                         : QStringLiteral("config");
    QCOMPARE(got, expected);
}

// RelayCommand accepts only the exact bytes "ON" and "OFF". Case, trailing bytes and other words
// all give no command.
void TestMqttMessages::relayCommand_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("expected"); // 1 on, 0 off, -1 none
    QTest::newRow("ON") << QByteArray("ON") << 1;
    QTest::newRow("OFF") << QByteArray("OFF") << 0;
    QTest::newRow("lower case") << QByteArray("on") << -1;
    QTest::newRow("trailing line feed") << QByteArray("ON\n") << -1;
    QTest::newRow("TOGGLE") << QByteArray("TOGGLE") << -1;
    QTest::newRow("1") << QByteArray("1") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    // The length 3 keeps the zero byte, so the payload is not exactly "ON".
    QTest::newRow("embedded zero") << QByteArray("ON\0", 3) << -1;
}

void TestMqttMessages::relayCommand()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, expected);
    const auto r = RelayCommand(payload);
    // With no command the result is mapped to -1, so one int column covers all three outcomes.
    QCOMPARE(r.has_value() ? int(*r) : -1, expected);
}

void TestMqttMessages::configFromCommandLine_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("publishes");
    QTest::addColumn<QString>("expected"); // "host port prefix user password control"
    QTest::addColumn<int>("warnings");

    QTest::newRow("no /mqtt: nothing") << QStringList{"/a", "10.0.0.5"} << QByteArray("pw") << false << "" << 0;
    // Expected fields are host, port, prefix, user, password and control, with "-" for empty and 0
    // or 1 for control.
    QTest::newRow("default prefix from the address")
        << QStringList{"/a", "10.0.0.5", "/mqtt", "broker"} << QByteArray() << true
        << "broker 1883 kvtx/10.0.0.5 - - 0" << 0;
    QTest::newRow("meter behind a gateway: port and address")
        << QStringList{"/a", "gw.lan", "/d", "4", "/mqtt", "broker"} << QByteArray() << true
        << "broker 1883 kvtx/gw.lan:502-4 - - 0" << 0;
    // Serial with the default port gives the short "DEV_" prefix; the port comes from
    // "broker:1999".
    QTest::newRow("serial, default port: DEV_ and the device address")
        << QStringList{"/r", "/d", "12", "/mqtt", "broker:1999"} << QByteArray() << true
        << "broker 1999 kvtx/DEV_12 - - 0" << 0;
    QTest::newRow("serial port named")
        << QStringList{"/r", "//port=/dev/ttyUSB1", "/mqtt", "broker"} << QByteArray() << true
        << "broker 1883 kvtx/ttyUSB1-DEV_1 - - 0" << 0;
    // The given prefix loses its trailing slash ("site/m1/" becomes "site/m1"), and the password
    // comes only from the separate argument.
    QTest::newRow("own prefix, user, password from the environment, control")
        << QStringList{"/mqtt", "b", "/mqtttopic", "site/m1/", "/mqttuser", "logger", "/mqttcontrol"}
        << QByteArray("s3cret") << true << "b 1883 site/m1 logger s3cret 1" << 0;
    QTest::newRow("password without user is not used")
        << QStringList{"/mqtt", "b"} << QByteArray("s3cret") << true << "b 1883 kvtx/192.168.7.1 - - 0" << 1;
    QTest::newRow("bad broker address: a warning, no publishing")
        << QStringList{"/mqtt", "b:port"} << QByteArray() << false << "" << 1;
    // An unreadable CA file stops publishing with one warning.
    QTest::newRow("CA file that cannot be read")
        << QStringList{"/mqtt", "b", "//mqttca=/nonexistent/ca.pem"} << QByteArray() << false << "" << 1;
}

void TestMqttMessages::configFromCommandLine()
{
    QFETCH(QStringList, params);
    QFETCH(QByteArray, password);
    QFETCH(bool, publishes);
    QFETCH(QString, expected);
    QFETCH(int, warnings);
    Settings settings;
    (void)ApplyCommandLine(params, settings);
    QStringList w;
    // The password is passed apart from the settings, so it never comes from the command line.
    const auto config = MqttConfigFromSettings(settings, password, w);
    QCOMPARE(config.has_value(), publishes);
    QCOMPARE(w.size(), warnings);
    // No warning may contain the password text.
    for (const QString& line : std::as_const(w))
        QVERIFY2(password.isEmpty() || !line.contains(QString::fromLatin1(password)), qPrintable(line));
    if (!config)
        return;
    const QString got = QStringList{config->broker.host,
                                    QString::number(config->broker.port),
                                    config->prefix,
                                    config->user.isEmpty() ? "-" : config->user,
                                    config->password.isEmpty() ? "-" : QString::fromLatin1(config->password),
                                    config->control ? "1" : "0"}
                            .join(' ');
    QCOMPARE(got, expected);
    // The client id uses this machine's name and process id, the same inputs MqttClientId takes in
    // the clientId test.
    QCOMPARE(config->clientId, MqttClientId(config->prefix, QSysInfo::machineHostName(), QCoreApplication::applicationPid()));
    QVERIFY(!config->publisher.version.isEmpty());
}

// The broker password is taken out of the environment when the logger starts, so that the
// programs it starts (the history viewer) never see it; with /mqtt or without.
void TestMqttMessages::passwordLeavesTheEnvironment()
{
    // Runs once without /mqtt and once with it, since the password must leave the environment in
    // both cases.
    for (const bool publishing : {false, true}) {
        Settings settings;
        if (publishing)
            (void)ApplyCommandLine({"/mqtt", "127.0.0.1:1", "/mqttuser", "u"}, settings);
        DeviceImage image;
        NotifyHub hub;
        AppCore core(settings, image, hub, SystemClock::instance());
        // Set after the core is built and just before StartMqtt, so only StartMqtt can be what
        // removes it.
        qputenv(MqttPasswordVariable, "s3cret");
        QStringList warnings;
        const auto session = StartMqtt(core, warnings);
        QCOMPARE(session != nullptr, publishing);
        // The variable is gone even when nothing is published.
        QVERIFY(!qEnvironmentVariableIsSet(MqttPasswordVariable));
        if (session)
            QCOMPARE(session->config().password, QByteArray("s3cret"));
    }
}

// Runs the tests under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMqttMessages)
#include "tst_mqttmessages.moc"
