// The headless logger publishing to a broker of the test's own: two loggers, each on its own
// simulated meter, on one broker; the states carry the simulator's values in the file's units;
// discovery, status and relays; a relay switched through the broker; the login with the password
// from the environment; TLS.

#include "brokerrig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

using namespace kvtx::headless;
using namespace kvtx::mqtttest;

namespace {

QStringList loggerArgs(quint16 simPort, quint16 brokerPort, const QStringList& extra)
{
    return QStringList{QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("/p"),        QString::number(simPort),
                       QStringLiteral("/mqtt"),     QStringLiteral("127.0.0.1:") + QString::number(brokerPort)} +
           extra;
}

// True only when some output line, once withoutStamp has stripped it, equals the text exactly. A
// line that merely contains the text does not count.
bool hasLog(LineProcess& p, const QString& text)
{
    return std::any_of(p.out().cbegin(), p.out().cend(), [&](const QString& l) { return withoutStamp(l) == text; });
}

// The simulator's fixed values in the file's units.
const QMap<QString, double>& fixedValues()
{
    // Built once on the first call and shared by every later call. Each key is looked up as a
    // field of a meter's state JSON in twoMetersOneBroker, and its value is what that field must
    // hold.
    static const QMap<QString, double> v{
        {"V01", 230.5},     {"V02", 231.25},    {"V03", 229.75},   {"V12", 399.8874}, {"V23", 399.2384},
        {"V31", 398.5884},  {"VAN", 230.5},     {"VAL", 399.2381}, {"I01", 5.25},     {"I02", 4.75},
        {"I03", 5.5},       {"I0N", 0.7171},    {"IAV", 5.1667},   {"PFT", 0.9012},   {"FRQ", 50.0},
        {"P0T", 3219.1},    {"Q0T", 1539.4},    {"S0T", 3572.1},   {"IAE", 1234500.0}, {"EAE", 250.0},
        {"IRE", 345750.0},  {"ERE", 12125.0},   {"AEN", 1456375.0}};
    return v;
}

} // namespace

// Each slot starts its own broker, subscriber, simulators and loggers as locals, so nothing is
// shared between test functions. init runs before each of them.
class TestMqttHeadless : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void twoMetersOneBroker();
    void twoMetersBehindOneGateway();
    void loginWithPasswordFromEnvironment();
    void tlsToTheBroker();
};

// Runs before every test function. A missing logger build skips the test, while missing broker
// tools fail it.
void TestMqttHeadless::init()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    if (!toolsAvailable())
        QFAIL("mosquitto, mosquitto-clients and openssl are needed (scripts/install-deps.sh installs them)");
}

// The two loggers differ on purpose. The first polls with /s 0 and takes commands (/mqttcontrol).
// The second uses /s -1, a topic of its own, and a simulator started with --model kvt1, and takes
// no commands.
void TestMqttHeadless::twoMetersOneBroker()
{
    Broker broker;
    // QVERIFY2 prints the broker's transcript as the failure message, so a start failure shows the
    // broker's own output.
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("kvtx/#"), QStringLiteral("homeassistant/#")}));
    Simulator sim1;
    QVERIFY(sim1.start({QStringLiteral("--fixed")}));
    Simulator sim2;
    QVERIFY(sim2.start({QStringLiteral("--fixed"), QStringLiteral("--model"), QStringLiteral("kvt1")}));

    Logger logger1;
    QVERIFY(logger1.start(loggerArgs(sim1.port(), broker.port(), {"/s", "0", "/mqttcontrol"})));
    Logger logger2;
    QVERIFY(logger2.start(loggerArgs(sim2.port(), broker.port(), {"/s", "-1", "/mqtttopic", "kvtx/meter2"})));
    LineProcess& p1 = logger1.proc();
    LineProcess& p2 = logger2.proc();
    // The address in the line is the one loggerArgs passed, so both loggers must print the same
    // text.
    const QString connected = QStringLiteral("MQTT connected: 127.0.0.1:") + QString::number(broker.port());
    QVERIFY2(p1.waitLog(connected, 15000), p1.transcript());
    QVERIFY2(p2.waitLog(connected, 15000), p2.transcript());

    const QString m1 = QStringLiteral("kvtx/127.0.0.1:%1-1").arg(sim1.port()); // not port 502
    // The second logger was given /mqtttopic kvtx/meter2, which replaces the default prefix.
    const QString m2 = QStringLiteral("kvtx/meter2");
    QVERIFY(sub.waitFor(m1 + "/status", "online", 10000));
    QVERIFY(sub.waitFor(m2 + "/status", "online", 10000));

    // A state of each meter, with the simulator's values in the file's units.
    const auto isJson = [](const QString& p) { return p.startsWith(QLatin1Char('{')); };
    QVERIFY2(sub.waitFor(m1 + "/state", isJson, 20000), p1.transcript());
    QVERIFY2(sub.waitFor(m2 + "/state", isJson, 20000), p2.transcript());
    // "now" is taken once, after both states have arrived. Each state's time must end in 'Z' and
    // lie 0 to 59 s before it.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString& prefix : {m1, m2}) {
        // constFirst takes the first payload seen on the state topic, and the waitFor above
        // ensures there is one.
        const QJsonObject o = QJsonDocument::fromJson(sub.payloads(prefix + "/state").constFirst().toUtf8()).object();
        // The second prefix belongs to the logger reading the simulator started with --model kvt1,
        // so it gets the KVT1 expectations.
        const bool kvt1 = prefix == m2;
        QCOMPARE(o.value("unit").toString(), kvt1 ? QStringLiteral("KVT1 B") : QStringLiteral("KVT3 A"));
        QCOMPARE(o.value("device").toInt(), 1);
        const QDateTime t = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(t.isValid() && o.value("time").toString().endsWith('Z') && t.secsTo(now) >= 0 && t.secsTo(now) < 60,
                 qPrintable(o.value("time").toString()));
        for (auto it = fixedValues().cbegin(); it != fixedValues().cend(); ++it) {
            // A missing or non-numeric field reads as -1. No expected value is -1, so such a field
            // fails the check below.
            const double got = o.value(it.key()).toDouble(-1);
            // Tolerance is 1e-9 relative to the expected value, but never below 1e-9 absolute. For
            // AEN 1456375.0 about 0.00146 is allowed. For FRQ 50.0 it is 5e-8, and for PFT 0.9012
            // the floor of 1.0 gives 1e-9.
            QVERIFY2(std::abs(got - it.value()) <= 1e-9 * std::max(1.0, std::abs(it.value())),
                     qPrintable(QStringLiteral("%1: %2 instead of %3").arg(it.key()).arg(got, 0, 'g', 17).arg(it.value())));
        }
        // Both inputs default to -1 when missing, so the KVT3 state must carry DI1 and DI2 with
        // the value 0, not leave them out.
        QCOMPARE(o.value("DI1").toInt(-1), kvt1 ? 12345 : 0);
        QCOMPARE(o.value("DI2").toInt(-1), kvt1 ? 678 : 0);
    }

    // Discovery: one device per meter, its values; a switch only with control.
    const auto config = [&](const QString& topic) {
        // value(0) yields an empty string when nothing arrived. That parses to an empty object, so
        // the comparisons fail rather than index out of range.
        return QJsonDocument::fromJson(sub.payloads(topic).value(0).toUtf8()).object();
    };
    // Any announced config counts. An empty payload does not, because it stands for a removed
    // entity.
    const auto nonEmpty = [](const QString& p) { return !p.isEmpty(); };
    // Both meters tell their MAC addresses (the KVT3 through its network module): their devices
    // are named after them.
    QVERIFY(sub.waitFor("homeassistant/sensor/kvtx_024b5654330c/P0T/config", nonEmpty, 10000));
    QVERIFY(sub.waitFor("homeassistant/switch/kvtx_024b5654330c/relay1/config", nonEmpty, 10000));
    QVERIFY(sub.waitFor("homeassistant/sensor/kvtx_024b56543107/DI1/config", nonEmpty, 10000));
    // Waits for an empty payload: the logger without /mqttcontrol clears its switch config instead
    // of announcing one.
    QVERIFY(sub.waitFor("homeassistant/switch/kvtx_024b56543107/relay1/config", QString(), 10000));
    const QJsonObject p0t = config("homeassistant/sensor/kvtx_024b5654330c/P0T/config");
    QCOMPARE(p0t.value("state_topic").toString(), m1 + "/state");
    QCOMPARE(p0t.value("device_class").toString(), QStringLiteral("power"));
    QCOMPARE(p0t.value("device").toObject().value("model").toString(), QStringLiteral("KVT3"));
    QCOMPARE(p0t.value("device").toObject().value("hw_version").toString(), QStringLiteral("KVT3 A"));
    const QJsonObject di1 = config("homeassistant/sensor/kvtx_024b56543107/DI1/config");
    QCOMPARE(di1.value("device").toObject().value("model").toString(), QStringLiteral("KVT1"));
    QCOMPARE(di1.value("state_topic").toString(), m2 + "/state");
    // The announced command topic is the same one the publishes below use, so Home Assistant and
    // this test switch the relay the same way.
    QCOMPARE(config("homeassistant/switch/kvtx_024b5654330c/relay1/config").value("command_topic").toString(),
             m1 + "/relay/1/set");
    // Meter availability is a topic of its own, next to the logger's /status.
    for (const QString& prefix : {m1, m2})
        QVERIFY(sub.waitFor(prefix + "/meter", "online", 10000));

    // Relays: both off at the start.
    for (const QString& prefix : {m1, m2}) {
        // Both relays must report OFF before any command is sent, so the later lists of payloads
        // start with "OFF".
        QVERIFY(sub.waitFor(prefix + "/relay/1", "OFF", 10000));
        QVERIFY(sub.waitFor(prefix + "/relay/2", "OFF", 10000));
    }
    // A command through the broker switches the meter's coil; the state the meter then reports
    // comes back on relay/1.
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "ON"));
    // First the state the meter reports after the switch, then the logger's own line acknowledging
    // the command.
    QVERIFY2(sub.waitFor(m1 + "/relay/1", "ON", 15000), p1.transcript());
    QVERIFY(p1.waitLog(QStringLiteral("MQTT relay/1/set: ON"), 5000));
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "toggle"));
    QVERIFY(p1.waitLog(QStringLiteral("MQTT relay/1/set: ignored, the payload is not ON or OFF"), 10000));
    QVERIFY(publish(broker.port(), m1 + "/relay/2/set", "OFF")); // already off: stays off
    QVERIFY(p1.waitLog(QStringLiteral("MQTT relay/2/set: OFF"), 10000));
    // Relay 1 back off: refused while it was switched less than 5 s ago, taken after that (or,
    // rarely, refused because the command for relay 2 has not been sent yet).
    const QDeadlineTimer offDeadline(30000);
    // This first OFF usually comes within 5 s of the ON and is refused, so the loop below resends
    // it until the logger takes it.
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "OFF"));
    // Each pass waits up to 1 s for the accept line. If it does not come, it requires a refusal
    // line of one of the two logged kinds within 5 s, checks the overall deadline, and publishes
    // OFF again.
    while (!p1.waitLog(QStringLiteral("MQTT relay/1/set: OFF"), 1000)) {
        QVERIFY2(p1.waitOut(
                     [](const QString& l) {
                         return l.contains(QLatin1String("MQTT relay/1/set: refused, ")) &&
                                (l.endsWith(QLatin1String(" s ago; wait 5 s between switchings")) ||
                                 l.endsWith(QLatin1String("another command is still waiting to be sent")));
                     },
                     5000),
                 p1.transcript());
        // The 30 s deadline bounds the retries, so a logger that keeps refusing fails the test
        // instead of looping forever.
        QVERIFY2(!offDeadline.hasExpired(), p1.transcript());
        QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "OFF"));
    }
    QVERIFY2(sub.waitFor(m1 + "/relay/1", [&](const QString&) { return sub.payloads(m1 + "/relay/1").size() >= 3; },
                         15000),
             p1.transcript());
    // Without /mqttcontrol the second logger takes no command.
    QVERIFY(publish(broker.port(), m2 + "/relay/1/set", "ON"));
    // Gives the second logger 2.5 s to react to the command. The checks below then require that it
    // did not.
    p2.pump(2500);
    // Only the initial OFF: the command switched nothing on the second meter.
    QCOMPARE(sub.payloads(m2 + "/relay/1"), QStringList{"OFF"});
    QVERIFY(std::none_of(p2.out().cbegin(), p2.out().cend(),
                         [](const QString& l) { return l.contains(QLatin1String("relay/1/set")); }));

    QCOMPARE(sub.payloads(m1 + "/relay/1"), (QStringList{"OFF", "ON", "OFF"}));
    QCOMPARE(sub.payloads(m1 + "/relay/2"), QStringList{"OFF"}); // only changes are published

    // A clean stop says "offline", for the meter first.
    p1.signal(SIGTERM);
    p2.signal(SIGTERM);
    // Each logger's status must turn "offline" after SIGTERM.
    QVERIFY(sub.waitFor(m1 + "/status", "offline", 20000));
    QVERIFY(sub.waitFor(m2 + "/status", "offline", 20000));
    for (const QString& prefix : {m1, m2}) {
        // The last /meter payload must be "offline", not merely some earlier one.
        QCOMPARE(sub.payloads(prefix + "/meter").constLast(), QStringLiteral("offline"));
        const auto all = sub.messages();
        const auto at = [&](const QString& topic, const QString& payload) {
            // Scans backwards through the messages in arrival order. It returns the index of the
            // last matching pair, or -1 when there is none.
            for (qsizetype i = all.size() - 1; i >= 0; --i) {
                if (all[i].first == topic && all[i].second == payload)
                    return i;
            }
            return qsizetype(-1);
        };
        // Needed because a missing "offline" gives -1, which would also pass the ordering check
        // below.
        QVERIFY(at(prefix + "/meter", "offline") >= 0);
        QVERIFY(at(prefix + "/meter", "offline") < at(prefix + "/status", "offline"));
    }
    // A SIGTERM stop must end with exit code 0.
    QVERIFY2(p1.waitEnd(20000) && p1.exitCode() == 0, p1.transcript());
    QVERIFY2(p2.waitEnd(20000) && p2.exitCode() == 0, p2.transcript());
    // The states of the first meter came one per measurement cycle (/s 0), in order.
    const QStringList states = sub.payloads(m1 + "/state");
    // With /s 0 at least three states must have come before the stop.
    QVERIFY(states.size() >= 3);
    QString previous;
    for (const QString& s : states) {
        const QString t = QJsonDocument::fromJson(s.toUtf8()).object().value("time").toString();
        // Timestamps in the same ISO format ending in 'Z' sort as text in time order. Strict
        // "greater" rejects repeated stamps, and the empty starting value lets the first one pass.
        QVERIFY2(t > previous, qPrintable(t));
        previous = t;
    }
}

// Two meters behind one Modbus gateway (one host and port, device addresses 1 and 2) that do not
// tell a MAC address: two prefixes, two devices, two client ids, and both loggers stay connected.
// An energy register the meter cannot give is null in the state, never a number. A retained
// command kept by the broker does not switch the relay; a command sent now does.
void TestMqttHeadless::twoMetersBehindOneGateway()
{
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("kvtx/#"), QStringLiteral("homeassistant/#")}));
    Simulator gateway;
    // --nan IAE makes the simulator unable to give that register, so IAE must appear as null in
    // each state.
    QVERIFY(gateway.start({QStringLiteral("--fixed"), QStringLiteral("--modules"), QStringLiteral("QM4.0100,QM1.0200,,"),
                           QStringLiteral("--nan"), QStringLiteral("IAE")}));
    // Both prefixes share the gateway's host and port and differ only in the device suffix, -1 or
    // -2, set by /d.
    const QString m1 = QStringLiteral("kvtx/127.0.0.1:%1-1").arg(gateway.port());
    const QString m2 = QStringLiteral("kvtx/127.0.0.1:%1-2").arg(gateway.port());
    // Left by somebody's "mosquitto_pub -r": it must not switch the relay at every connection.
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "ON", true));

    Logger logger1;
    // Only the first logger takes commands, so the retained ON concerns it alone.
    QVERIFY(logger1.start(loggerArgs(gateway.port(), broker.port(), {"/s", "0", "/d", "1", "/mqttcontrol"})));
    Logger logger2;
    QVERIFY(logger2.start(loggerArgs(gateway.port(), broker.port(), {"/s", "0", "/d", "2"})));
    LineProcess& p1 = logger1.proc();
    LineProcess& p2 = logger2.proc();
    const QString connected = QStringLiteral("MQTT connected: 127.0.0.1:") + QString::number(broker.port());
    QVERIFY2(p1.waitLog(connected, 15000), p1.transcript());
    QVERIFY2(p2.waitLog(connected, 15000), p2.transcript());
    // The logger receives the retained ON when it subscribes, and must log it as ignored rather
    // than switch.
    QVERIFY2(p1.waitLog(QStringLiteral("MQTT relay/1/set: ignored, a retained message (remove it with an empty "
                                       "retained message)"),
                        15000),
             p1.transcript());

    const auto isJson = [](const QString& p) { return p.startsWith(QLatin1Char('{')); };
    for (const QString& prefix : {m1, m2}) {
        QVERIFY(sub.waitFor(prefix + "/status", "online", 10000));
        QVERIFY(sub.waitFor(prefix + "/meter", "online", 20000));
        QVERIFY(sub.waitFor(prefix + "/state", isJson, 20000));
        const QJsonObject o = QJsonDocument::fromJson(sub.payloads(prefix + "/state").constFirst().toUtf8()).object();
        QVERIFY(o.contains("IAE"));
        // contains is checked first because a missing key reads as undefined, not null. Together
        // they require IAE to be present with a JSON null.
        QVERIFY2(o.value("IAE").isNull(), qPrintable(sub.payloads(prefix + "/state").constFirst()));
        // The other energy register keeps its fixed value, so only IAE is affected.
        QCOMPARE(o.value("EAE").toDouble(), 250.0);
        QCOMPARE(o.value("device").toInt(), prefix == m1 ? 1 : 2);
    }
    // Two devices, named after their prefixes.
    const auto nonEmpty = [](const QString& p) { return !p.isEmpty(); };
    const QString node1 = QStringLiteral("kvtx_127_0_0_1_%1-1").arg(gateway.port());
    const QString node2 = QStringLiteral("kvtx_127_0_0_1_%1-2").arg(gateway.port());
    QVERIFY(sub.waitFor("homeassistant/sensor/" + node1 + "/IAE/config", nonEmpty, 10000));
    QVERIFY(sub.waitFor("homeassistant/sensor/" + node2 + "/IAE/config", nonEmpty, 10000));
    const auto device = [&](const QString& node) {
        return QJsonDocument::fromJson(sub.payloads("homeassistant/sensor/" + node + "/IAE/config").value(0).toUtf8())
            .object()
            .value("device")
            .toObject();
    };
    // Each device is identified by its node name alone.
    QCOMPARE(device(node1).value("identifiers").toArray(), QJsonArray{node1});
    QCOMPARE(device(node2).value("identifiers").toArray(), QJsonArray{node2});

    // The retained command switched nothing; one sent now does.
    QVERIFY(sub.waitFor(m1 + "/relay/1", "OFF", 10000));
    // An empty retained payload makes the broker drop its retained message on that topic, so later
    // subscribers no longer receive it.
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "", true)); // the retained one removed
    QVERIFY(publish(broker.port(), m1 + "/relay/1/set", "ON"));
    QVERIFY2(sub.waitFor(m1 + "/relay/1", "ON", 15000), p1.transcript());
    // Exactly two payloads: the initial OFF and the ON from the live command.
    QCOMPARE(sub.payloads(m1 + "/relay/1"), (QStringList{"OFF", "ON"}));

    // Both loggers stayed connected all along: distinct client ids, so the broker never took one
    // for the other.
    for (LineProcess* p : {&p1, &p2}) {
        // Each logger is stopped and checked in turn. Each must exit with 0 and never have logged
        // a lost connection.
        p->signal(SIGTERM);
        QVERIFY2(p->waitEnd(20000) && p->exitCode() == 0, p->transcript());
        QVERIFY2(std::none_of(p->out().cbegin(), p->out().cend(),
                              [](const QString& l) { return l.contains(QLatin1String("MQTT connection lost")); }),
                 p->transcript());
    }
    const QString log = QString::fromUtf8(broker.transcript());
    // Such a line in the broker's log would mean one client id was used by two connections at
    // once.
    QVERIFY2(!log.contains(QLatin1String("already connected")), qPrintable(log));
}

void TestMqttHeadless::loginWithPasswordFromEnvironment()
{
    // The space in the password checks that it reaches the broker whole.
    const QString password = QStringLiteral("pa55 w0rd");
    Broker broker({QStringLiteral("meter"), password, nullptr, false});
    QVERIFY2(broker.start(), broker.transcript());
    // No meter is needed, so the Modbus side points at a closed port and only the MQTT login is
    // exercised.
    const quint16 modbus = closedPort(); // no meter needed here

    // The same run happens twice: with the broker's password, then with a wrong one.
    for (const bool right : {true, false}) {
        Logger logger;
        // The environment is copied, extended and set back before start, because the process takes
        // its environment when it starts.
        QProcessEnvironment env = logger.proc().process().processEnvironment();
        env.insert(QStringLiteral("KVTX_MQTT_PASSWORD"), right ? password : QStringLiteral("guess"));
        logger.proc().process().setProcessEnvironment(env);
        // Only the user is on the command line. The password comes from KVTX_MQTT_PASSWORD alone.
        QVERIFY(logger.start(loggerArgs(modbus, broker.port(), {"/mqttuser", "meter"})));
        LineProcess& p = logger.proc();
        if (right) {
            QVERIFY2(p.waitLog(QStringLiteral("MQTT connected: 127.0.0.1:") + QString::number(broker.port()), 15000),
                     p.transcript());
        } else {
            QVERIFY2(p.waitOut(
                         [](const QString& l) {
                             return withoutStamp(l).startsWith(QLatin1String("MQTT connection refused: ")) &&
                                    l.contains(QLatin1String("not authorised"));
                         },
                         15000),
                     p.transcript());
            p.pump(2500); // further attempts are refused for the same reason: no new line
            QVERIFY(!hasLog(p, QStringLiteral("MQTT connected: 127.0.0.1:") + QString::number(broker.port())));
            // Over the whole run exactly one refusal line must appear, even though the logger may
            // keep retrying.
            const auto refusals = std::count_if(p.out().cbegin(), p.out().cend(), [](const QString& l) {
                return l.contains(QLatin1String("MQTT connection refused"));
            });
            QCOMPARE(refusals, 1);
        }
        p.signal(SIGTERM);
        QVERIFY2(p.waitEnd(20000), p.transcript());
        // Neither password may appear anywhere in the logger's output.
        QVERIFY(!p.transcript().contains(password.toUtf8()));
        QVERIFY(!p.transcript().contains("guess"));
    }
}

void TestMqttHeadless::tlsToTheBroker()
{
    // The directory and the certificate files in it are removed when the test ends.
    QTemporaryDir certs;
    TlsFiles tls;
    QVERIFY(tls.make(certs.path()));
    // The broker runs without login but with the generated TLS files.
    Broker broker({QString(), QString(), &tls, false});
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    Subscriber::Options so;
    so.caFile = tls.ca;
    // The subscriber trusts the generated CA, so it can read over TLS too.
    QVERIFY2(sub.start(broker.port(), {QStringLiteral("kvtx/#")}, so), sub.proc().transcript());
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed")}));

    Logger logger;
    // The broker is named "localhost" here, and the connected line below repeats the host exactly
    // as given.
    QVERIFY(logger.start({"/headless", "/a", "127.0.0.1", "/p", QString::number(sim.port()), "/s", "0",
                          "/mqtt", QStringLiteral("localhost:") + QString::number(broker.port()), "//mqttca=" + tls.ca}));
    LineProcess& p = logger.proc();
    QVERIFY2(p.waitLog(QStringLiteral("MQTT connected: localhost:") + QString::number(broker.port()), 15000),
             p.transcript());
    const QString prefix = QStringLiteral("kvtx/127.0.0.1:%1-1").arg(sim.port());
    QVERIFY(sub.waitFor(prefix + "/status", "online", 10000));
    // The raw JSON text must contain P0T with the simulator's fixed 3219.1, followed by another
    // field.
    QVERIFY(sub.waitFor(prefix + "/state", [](const QString& s) { return s.contains("\"P0T\":3219.1,"); }, 20000));
    p.signal(SIGTERM);
    QVERIFY2(p.waitEnd(20000), p.transcript());
    // The "offline" on a clean stop also has to arrive over TLS.
    QVERIFY(sub.waitFor(prefix + "/status", "offline", 10000));
}

// Runs the test functions without a GUI application.
QTEST_GUILESS_MAIN(TestMqttHeadless)
#include "itst_mqtt_headless.moc"
