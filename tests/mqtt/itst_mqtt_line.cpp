// The headless logger with several meters behind one Modbus TCP gateway (the simulator answers
// every unit id) publishing to a broker of the test's own: one connection and one status for the
// process, each meter under <prefix>/<meter id> with its own availability, states and Home
// Assistant device named after its own prefix; a relay command on one meter's topic switches
// that meter alone; a clean stop says "offline" for every meter, then for the logger.

#include "brokerrig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtTest>

using namespace kvtx::headless;
using namespace kvtx::mqtttest;

namespace {

constexpr int Meters = 4;

// The names the logger gives a line of meters behind 127.0.0.1:<port>.
struct LineNames
{
    quint16 port = 0;
    [[nodiscard]] QString prefix() const { return QStringLiteral("kvtx/127_0_0_1_%1").arg(port); }
    [[nodiscard]] QString id(int unit) const { return QStringLiteral("127_0_0_1_%1-DEV_%2").arg(port).arg(unit); }
    [[nodiscard]] QString meter(int unit) const { return prefix() + QLatin1Char('/') + id(unit); }
    // The prefix's node rule on the meter's prefix: "/" and "." become "_".
    [[nodiscard]] QString node(int unit) const
    {
        return QStringLiteral("kvtx_127_0_0_1_%1_127_0_0_1_%1-DEV_%2").arg(port).arg(unit);
    }
};

QJsonObject json(const QString& payload)
{
    return QJsonDocument::fromJson(payload.toUtf8()).object();
}

// kvtx-sim on a free loopback port that takes commands on its standard input ("fault silence").
bool startCommandedSimulator(LineProcess& sim, quint16* port)
{
    const QString program = qEnvironmentVariable("KVTX_SIM");
    if (program.isEmpty() || !sim.start(program, {QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                                  QStringLiteral("--fixed")}))
        return false;
    static const QRegularExpression re(QStringLiteral("^TCP port (\\d+)"));
    if (!sim.waitOut([](const QString& l) { return re.match(l).hasMatch(); }, 10000))
        return false;
    for (const QString& l : sim.out()) {
        const auto m = re.match(l);
        if (m.hasMatch())
            *port = quint16(m.captured(1).toUInt());
    }
    return *port != 0;
}

// The index of the last message with this topic and payload, -1 when there is none.
qsizetype lastAt(const QList<QPair<QString, QString>>& all, const QString& topic, const QString& payload)
{
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        if (all[i].first == topic && all[i].second == payload)
            return i;
    }
    return -1;
}

} // namespace

class TestMqttLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void fourMetersOnOneConnection();
    void silentMetersGoOfflineAlone();
};

void TestMqttLine::init()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    if (!toolsAvailable())
        QFAIL("mosquitto, mosquitto-clients and openssl are needed (scripts/install-deps.sh installs them)");
}

void TestMqttLine::fourMetersOnOneConnection()
{
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("kvtx/#"), QStringLiteral("homeassistant/#")}));
    Simulator gateway;
    QVERIFY(gateway.start({QStringLiteral("--fixed"), QStringLiteral("--verbose")}));
    const LineNames names{gateway.port()};

    Logger logger;
    QVERIFY(logger.start({"/headless", "/a", "127.0.0.1", "/p", QString::number(gateway.port()), "/meters",
                          "1-4", "/s", "0", "/mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                          "/mqttcontrol"}));
    LineProcess& p = logger.proc();

    // Every meter: available, its states with the simulator's values and its own unit id.
    for (int unit = 1; unit <= Meters; ++unit) {
        QVERIFY2(sub.waitFor(names.meter(unit) + "/meter", "online", 20000), p.transcript());
        QVERIFY2(sub.waitFor(names.meter(unit) + "/state",
                             [](const QString& s) { return s.contains(QLatin1String("\"P0T\":3219.1,")); }, 20000),
                 p.transcript());
        const QJsonObject state = json(sub.payloads(names.meter(unit) + "/state").constLast());
        QCOMPARE(state.value("device").toInt(), unit);
        QCOMPARE(state.value("V01").toDouble(), 230.5);
    }

    // One device per meter, named after its own prefix, available while the logger and that
    // meter are.
    const auto nonEmpty = [](const QString& s) { return !s.isEmpty(); };
    for (int unit = 1; unit <= Meters; ++unit) {
        const QString topic = "homeassistant/sensor/" + names.node(unit) + "/P0T/config";
        QVERIFY2(sub.waitFor(topic, nonEmpty, 10000), p.transcript());
        const QJsonObject config = json(sub.payloads(topic).constLast());
        const QJsonObject device = config.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray{names.node(unit)});
        QVERIFY2(device.value("name").toString().endsWith(QLatin1Char(' ') + names.id(unit)),
                 qPrintable(device.value("name").toString()));
        QCOMPARE(config.value("state_topic").toString(), names.meter(unit) + "/state");
        QCOMPARE(config.value("availability_mode").toString(), QStringLiteral("all"));
        QStringList availability;
        for (const QJsonValue& a : config.value("availability").toArray())
            availability << a.toObject().value("topic").toString();
        QCOMPARE(availability, (QStringList{names.prefix() + "/status", names.meter(unit) + "/meter"}));
        const QString relay = "homeassistant/switch/" + names.node(unit) + "/relay1/config";
        QVERIFY(sub.waitFor(relay, nonEmpty, 10000));
        QCOMPARE(json(sub.payloads(relay).constLast()).value("command_topic").toString(),
                 names.meter(unit) + "/relay/1/set");
    }
    // Exactly these four devices: none under a MAC address the meters share, none under the
    // process's prefix alone, and nothing removed that another meter announced.
    QSet<QString> nodes;
    for (const auto& [topic, payload] : sub.messages()) {
        if (!topic.startsWith(QLatin1String("homeassistant/")))
            continue;
        QVERIFY2(!payload.isEmpty(), qPrintable(topic));
        nodes.insert(topic.section(QLatin1Char('/'), 2, 2));
    }
    QSet<QString> expectedNodes;
    for (int unit = 1; unit <= Meters; ++unit)
        expectedNodes.insert(names.node(unit));
    QCOMPARE(nodes, expectedNodes);

    // One status, the process's, and one connection.
    QCOMPARE(sub.payloads(names.prefix() + "/status"), QStringList{"online"});
    for (const auto& [topic, payload] : sub.messages()) {
        if (topic.endsWith(QLatin1String("/status")))
            QCOMPARE(topic, names.prefix() + "/status");
    }
    const auto connectedLines = std::count_if(p.out().cbegin(), p.out().cend(), [&](const QString& l) {
        return l.contains(QStringLiteral("MQTT connected: 127.0.0.1:%1").arg(broker.port()));
    });
    QCOMPARE(connectedLines, 1);

    // A command on the third meter's topic: logged by that meter, a coil write to unit 3 alone.
    QVERIFY(sub.waitFor(names.meter(3) + "/relay/1", "OFF", 10000));
    QVERIFY(publish(broker.port(), names.meter(3) + "/relay/1/set", "ON"));
    QVERIFY2(p.waitOut([](const QString& l) {
                 return l.startsWith(QLatin1String("[DEV_3] ")) && l.endsWith(QLatin1String(" MQTT relay/1/set: ON"));
             },
                       15000),
             p.transcript());
    QVERIFY2(gateway.proc().waitOut([](const QString& l) { return l.startsWith(QLatin1String("REQ unit=3 fn=5 ")); },
                                    15000),
             gateway.proc().transcript());
    QVERIFY2(sub.waitFor(names.meter(3) + "/relay/1", "ON", 15000), p.transcript());
    for (const QString& l : gateway.proc().out()) {
        if (l.startsWith(QLatin1String("REQ ")) && l.contains(QLatin1String(" fn=5 ")))
            QVERIFY2(l.startsWith(QLatin1String("REQ unit=3 ")), qPrintable(l));
    }
    // (The simulator's units share one relay, so the others report it switched too.) No other
    // meter took the command.
    for (const QString& l : p.out()) {
        if (l.contains(QLatin1String("MQTT relay/")))
            QVERIFY2(l.startsWith(QLatin1String("[DEV_3] ")), qPrintable(l));
    }

    // A clean stop: every meter "offline" before the logger's status says so.
    p.signal(SIGTERM);
    QVERIFY2(sub.waitFor(names.prefix() + "/status", "offline", 20000), p.transcript());
    QVERIFY2(p.waitEnd(20000) && p.exitCode() == 0, p.transcript());
    const auto all = sub.messages();
    const qsizetype statusOffline = lastAt(all, names.prefix() + "/status", "offline");
    for (int unit = 1; unit <= Meters; ++unit) {
        QCOMPARE(sub.payloads(names.meter(unit) + "/meter").constLast(), QStringLiteral("offline"));
        QVERIFY(lastAt(all, names.meter(unit) + "/meter", "offline") < statusOffline);
    }
    // The broker writes its log through a buffer that its end flushes: the logger came once.
    QVERIFY(broker.stop());
    const QStringList brokerLog = QString::fromUtf8(broker.transcript()).split(QLatin1Char('\n'));
    const auto clients = std::count_if(brokerLog.cbegin(), brokerLog.cend(), [](const QString& l) {
        return l.contains(QLatin1String("New client connected")) && l.contains(QLatin1String(" as kvtx-"));
    });
    QVERIFY2(clients == 1, qPrintable(brokerLog.join(QLatin1Char('\n'))));
}

// The gateway falls silent: every meter says "offline" on its own topic (after its failed cycles,
// or when the line is closed to be opened again), and the logger itself stays "online".
void TestMqttLine::silentMetersGoOfflineAlone()
{
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("kvtx/#")}));
    LineProcess sim;
    LineNames names;
    QVERIFY2(startCommandedSimulator(sim, &names.port), sim.transcript());

    Logger logger;
    QVERIFY(logger.start({"/headless", "/a", "127.0.0.1", "/p", QString::number(names.port), "/meters", "1,2",
                          "/mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port())}));
    LineProcess& p = logger.proc();
    for (int unit = 1; unit <= 2; ++unit)
        QVERIFY2(sub.waitFor(names.meter(unit) + "/meter", "online", 20000), p.transcript());

    sim.process().write("fault silence\n");
    for (int unit = 1; unit <= 2; ++unit) {
        QVERIFY2(sub.waitFor(names.meter(unit) + "/meter",
                             [&](const QString&) {
                                 return sub.payloads(names.meter(unit) + "/meter").constLast() ==
                                        QLatin1String("offline");
                             },
                             30000),
                 p.transcript());
    }
    QVERIFY(p.running());
    QCOMPARE(sub.payloads(names.prefix() + "/status"), QStringList{"online"});

    p.signal(SIGTERM);
    QVERIFY2(sub.waitFor(names.prefix() + "/status", "offline", 20000), p.transcript());
    QVERIFY2(p.waitEnd(20000) && p.exitCode() == 0, p.transcript());
}

QTEST_GUILESS_MAIN(TestMqttLine)
#include "itst_mqtt_line.moc"
