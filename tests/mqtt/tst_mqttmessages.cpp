// The texts of the MQTT publisher: broker addresses, topic prefixes, the state object of a
// sample, Home Assistant's discovery configurations, relay commands and the configuration taken
// from the command line.

#include "mqtt/mqttmessages.h"
#include "mqtt/mqttsetup.h"
#include "shell/commandline.h"
#include "shell/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace kvtx;

class TestMqttMessages : public QObject
{
    Q_OBJECT

private slots:
    void brokerAddress_data();
    void brokerAddress();
    void topicNames_data();
    void topicNames();
    void stateObject();
    void stateObjectNumbers();
    void discoveryOfKvt3WithControl();
    void discoveryOfKvt1WithoutControl();
    void relayCommand_data();
    void relayCommand();
    void configFromCommandLine_data();
    void configFromCommandLine();
};

void TestMqttMessages::brokerAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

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

void TestMqttMessages::brokerAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, tls);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString why;
    const auto a = ParseBrokerAddress(text, tls, &why);
    QCOMPARE(a.has_value(), valid);
    if (valid) {
        QCOMPARE(a->host, host);
        QCOMPARE(int(a->port), port);
    } else {
        QVERIFY(!why.isEmpty());
    }
}

void TestMqttMessages::topicNames_data()
{
    QTest::addColumn<QString>("linkOrPrefix");
    QTest::addColumn<bool>("isPrefix");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("node");

    QTest::newRow("host text") << "127.0.0.1" << false << "kvtx/127.0.0.1" << "kvtx_127_0_0_1";
    QTest::newRow("serial link name") << "DEV_7" << false << "kvtx/DEV_7" << "kvtx_DEV_7";
    QTest::newRow("wildcards and slash in the link name")
        << "a+b#c/d" << false << "kvtx/a_b_c_d" << "kvtx_a_b_c_d";
    QTest::newRow("control characters") << QStringLiteral("m\x01x\ty\u0085") << false << "kvtx/m_x_y_"
                                        << "kvtx_m_x_y_";
    QTest::newRow("empty link name") << "" << false << "kvtx/_" << "kvtx__";
    QTest::newRow("prefix kept with its levels") << "site/hall-2/meter" << true << "site/hall-2/meter"
                                                 << "site_hall-2_meter";
    QTest::newRow("prefix: empty levels and outer slashes go") << "/site//a/" << true << "site/a" << "site_a";
    QTest::newRow("prefix: wildcards go") << "site/+/#" << true << "site/_/_" << "site____";
    QTest::newRow("prefix of slashes only is empty") << "///" << true << "" << "_";
}

void TestMqttMessages::topicNames()
{
    QFETCH(QString, linkOrPrefix);
    QFETCH(bool, isPrefix);
    QFETCH(QString, expected);
    QFETCH(QString, node);
    const QString prefix = isPrefix ? SanitizeTopicPrefix(linkOrPrefix) : DefaultTopicPrefix(linkOrPrefix);
    QCOMPARE(prefix, expected);
    QCOMPARE(DiscoveryNodeId(prefix), node);
}

// The keys in the file's column order (V02 once), the values in the file's units as numbers, the
// time in UTC with milliseconds.
void TestMqttMessages::stateObject()
{
    SampleRecord s;
    const QDateTime local(QDate(2026, 3, 10), QTime(3, 30, 15, 250), QTimeZone(3600)); // 02:30:15.250 UTC
    s.SampleTime = toSampleTime(local.toLocalTime());
    s.SampleDeviceId = 7;
    for (int i = 0; i < MeasuredCount; ++i)
        s.Values[size_t(i)] = 1000 + i + 0.5;
    s.Values[P0T] = 3219.1000000000004; // full precision, not the file's two decimals
    s.DI1 = 12345;
    s.DI2 = -2;
    const QByteArray json = StateJson(s, QStringLiteral("KVT3 \"A\""));

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject o = doc.object();
    QCOMPARE(o.value("time").toString(), QStringLiteral("2026-03-10T02:30:15.250Z"));
    QCOMPARE(o.value("device").toInt(), 7);
    QCOMPARE(o.value("unit").toString(), QStringLiteral("KVT3 \"A\""));
    QCOMPARE(o.value("P0T").toDouble(), 3219.1000000000004);
    QCOMPARE(o.value("V02").toDouble(), 1001.5);
    QCOMPARE(o.value("AEN").toDouble(), 1034.5);
    QCOMPARE(o.value("DI1").toInt(), 12345);
    QCOMPARE(o.value("DI2").toInt(), -2);
    QVERIFY(!o.contains("P01")); // not a column of the file
    QVERIFY(!o.contains("PF1"));

    // The order of the file's header line, after time, device and unit.
    const QStringList header = QStringLiteral("V01 V02 V03 V12 V23 V31 VAN VAL I01 I02 I03 I0N IAV PFT FRQ P0T Q0T "
                                              "S0T IAE EAE IRE ERE AEN DI1 DI2")
                                   .split(QLatin1Char(' '));
    QStringList keys{"time", "device", "unit"};
    keys += header;
    qsizetype at = 0;
    for (const QString& key : keys) {
        const qsizetype found = json.indexOf("\"" + key.toLatin1() + "\":", at);
        QVERIFY2(found >= at, qPrintable(key));
        at = found;
    }
    QCOMPARE(o.size(), keys.size());
}

void TestMqttMessages::stateObjectNumbers()
{
    SampleRecord s;
    s.SampleTime = toSampleTime(QDateTime::currentDateTime());
    s.Values[V01] = std::numeric_limits<double>::quiet_NaN();
    s.Values[I01] = std::numeric_limits<double>::infinity();
    s.Values[IAE] = 1234500.0;
    s.Values[PFT] = -0.9012;
    const QJsonObject o = QJsonDocument::fromJson(StateJson(s, QString())).object();
    QVERIFY(!o.isEmpty());
    QVERIFY(o.value("V01").isNull()); // JSON has no NaN
    QVERIFY(o.value("I01").isNull());
    QCOMPARE(o.value("IAE").toDouble(), 1234500.0);
    QCOMPARE(o.value("PFT").toDouble(), -0.9012);
    QVERIFY(StateJson(s, QString()).contains("\"IAE\":1234500,"));
}

void TestMqttMessages::discoveryOfKvt3WithControl()
{
    MeterDescription m;
    m.model = "KVT3";
    m.identity = "KVT3 A";
    m.linkName = "127.0.0.1";
    m.ip = "192.0.2.10";
    m.mac = "02:4B:56:54:33:0C";
    m.relays = {true, false};
    const auto configs = DiscoveryConfigs("kvtx/127.0.0.1", m, true);

    QMap<QString, QJsonObject> byTopic;
    for (const MqttMessage& c : configs) {
        QVERIFY(c.retained);
        byTopic.insert(c.topic, QJsonDocument::fromJson(c.payload).object());
    }
    // 23 values (no pulse counters on a KVT3), switch 1, and an empty config removing switch 2.
    QCOMPARE(configs.size(), size_t(25));
    const QJsonObject p = byTopic.value("homeassistant/sensor/kvtx_127_0_0_1/P0T/config");
    QCOMPARE(p.value("state_topic").toString(), QStringLiteral("kvtx/127.0.0.1/state"));
    QCOMPARE(p.value("value_template").toString(), QStringLiteral("{{ value_json.P0T }}"));
    QCOMPARE(p.value("unit_of_measurement").toString(), QStringLiteral("W"));
    QCOMPARE(p.value("device_class").toString(), QStringLiteral("power"));
    QCOMPARE(p.value("state_class").toString(), QStringLiteral("measurement"));
    QCOMPARE(p.value("unique_id").toString(), QStringLiteral("kvtx_127_0_0_1_P0T"));
    QCOMPARE(p.value("availability_topic").toString(), QStringLiteral("kvtx/127.0.0.1/status"));
    const QJsonObject device = p.value("device").toObject();
    QCOMPARE(device.value("model").toString(), QStringLiteral("KVT3"));
    QCOMPARE(device.value("hw_version").toString(), QStringLiteral("KVT3 A"));
    QCOMPARE(device.value("identifiers").toArray().first().toString(), QStringLiteral("kvtx_127_0_0_1"));
    QCOMPARE(device.value("connections").toArray(),
             (QJsonArray{QJsonArray{"mac", "02:4b:56:54:33:0c"}, QJsonArray{"ip", "192.0.2.10"}}));

    struct Expect
    {
        const char* key;
        const char* unit;
        const char* deviceClass;
        const char* stateClass;
    };
    for (const Expect& e : {Expect{"IAE", "Wh", "energy", "total_increasing"},
                            Expect{"IRE", "varh", "", "total_increasing"},
                            Expect{"AEN", "VAh", "", "total_increasing"},
                            Expect{"Q0T", "var", "reactive_power", "measurement"},
                            Expect{"S0T", "VA", "apparent_power", "measurement"},
                            Expect{"PFT", "", "power_factor", "measurement"},
                            Expect{"FRQ", "Hz", "frequency", "measurement"},
                            Expect{"V12", "V", "voltage", "measurement"},
                            Expect{"I0N", "A", "current", "measurement"}}) {
        const QJsonObject o = byTopic.value(QStringLiteral("homeassistant/sensor/kvtx_127_0_0_1/%1/config").arg(e.key));
        QVERIFY2(!o.isEmpty(), e.key);
        QCOMPARE(o.value("unit_of_measurement").toString(), QString::fromLatin1(e.unit));
        QCOMPARE(o.value("device_class").toString(), QString::fromLatin1(e.deviceClass));
        QCOMPARE(o.value("state_class").toString(), QString::fromLatin1(e.stateClass));
    }
    QVERIFY(!byTopic.contains("homeassistant/sensor/kvtx_127_0_0_1/DI1/config"));

    const QJsonObject sw = byTopic.value("homeassistant/switch/kvtx_127_0_0_1/relay1/config");
    QCOMPARE(sw.value("command_topic").toString(), QStringLiteral("kvtx/127.0.0.1/relay/1/set"));
    QCOMPARE(sw.value("state_topic").toString(), QStringLiteral("kvtx/127.0.0.1/relay/1"));
    QCOMPARE(sw.value("payload_on").toString(), QStringLiteral("ON"));
    QCOMPARE(sw.value("payload_off").toString(), QStringLiteral("OFF"));
    QVERIFY(byTopic.contains("homeassistant/switch/kvtx_127_0_0_1/relay2/config"));
    QVERIFY(byTopic.value("homeassistant/switch/kvtx_127_0_0_1/relay2/config").isEmpty());
}

void TestMqttMessages::discoveryOfKvt1WithoutControl()
{
    MeterDescription m;
    m.model = "KVT1";
    m.identity = "KVT1 B";
    m.linkName = "DEV_3";
    m.mac = "02:4B:56:54:31:07";
    m.relays = {true, true};
    m.digitalInputs = true;
    const auto configs = DiscoveryConfigs("plant/m3", m, false);
    QCOMPARE(configs.size(), size_t(27)); // 25 values and two empty switch configs
    int switches = 0;
    for (const MqttMessage& c : configs) {
        if (c.topic.startsWith("homeassistant/switch/")) {
            ++switches;
            QVERIFY(c.payload.isEmpty()); // without control no switch is offered
            continue;
        }
        const QJsonObject o = QJsonDocument::fromJson(c.payload).object();
        QCOMPARE(o.value("state_topic").toString(), QStringLiteral("plant/m3/state"));
        QCOMPARE(o.value("device").toObject().value("model").toString(), QStringLiteral("KVT1"));
        QVERIFY(c.topic.startsWith("homeassistant/sensor/plant_m3/"));
    }
    QCOMPARE(switches, 2);
}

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
    QTest::newRow("embedded zero") << QByteArray("ON\0", 3) << -1;
}

void TestMqttMessages::relayCommand()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, expected);
    const auto r = RelayCommand(payload);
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
    QTest::newRow("default prefix from the address")
        << QStringList{"/a", "10.0.0.5", "/mqtt", "broker"} << QByteArray() << true
        << "broker 1883 kvtx/10.0.0.5 - - 0" << 0;
    QTest::newRow("serial: DEV_ and the device address")
        << QStringList{"/r", "/d", "12", "/mqtt", "broker:1999"} << QByteArray() << true
        << "broker 1999 kvtx/DEV_12 - - 0" << 0;
    QTest::newRow("own prefix, user, password from the environment, control")
        << QStringList{"/mqtt", "b", "/mqtttopic", "site/m1/", "/mqttuser", "logger", "/mqttcontrol"}
        << QByteArray("s3cret") << true << "b 1883 site/m1 logger s3cret 1" << 0;
    QTest::newRow("password without user is not used")
        << QStringList{"/mqtt", "b"} << QByteArray("s3cret") << true << "b 1883 kvtx/192.168.7.1 - - 0" << 1;
    QTest::newRow("bad broker address: a warning, no publishing")
        << QStringList{"/mqtt", "b:port"} << QByteArray() << false << "" << 1;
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
    const auto config = MqttConfigFromSettings(settings, password, w);
    QCOMPARE(config.has_value(), publishes);
    QCOMPARE(w.size(), warnings);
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
    QVERIFY(config->clientId.startsWith("kvtx-"));
}

QTEST_GUILESS_MAIN(TestMqttMessages)
#include "tst_mqttmessages.moc"
