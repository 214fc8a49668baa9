// The connection to a real broker (Mosquitto, started by the test on a free loopback port):
// status online and offline, retained messages, state messages in order through a broker that
// stops and starts again, the bound of the queue while the broker is away and while it does not
// acknowledge, a refused login with the broker's reason, and TLS with the broker's host name
// verified.

#include "brokerrig.h"

#include "mqtt/mqttconnection.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <mutex>

using namespace kvtx;
using namespace kvtx::mqtttest;

namespace {

// Collects the connection's events, which arrive on its network thread.
class EventLog
{
public:
    MqttConnection::EventSink sink()
    {
        return [this](const MqttEvent& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(e);
        };
    }
    [[nodiscard]] std::vector<MqttEvent> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    [[nodiscard]] int count(MqttEvent::Kind kind) const
    {
        int n = 0;
        for (const MqttEvent& e : events())
            n += e.kind == kind ? 1 : 0;
        return n;
    }
    [[nodiscard]] QString text(MqttEvent::Kind kind) const
    {
        for (const MqttEvent& e : events()) {
            if (e.kind == kind)
                return e.text;
        }
        return {};
    }
    [[nodiscard]] qint64 dropped() const
    {
        qint64 n = 0;
        for (const MqttEvent& e : events())
            n += e.kind == MqttEvent::Dropped ? e.count : 0;
        return n;
    }
    bool waitFor(MqttEvent::Kind kind, int n, int timeoutMs) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (count(kind) < n) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<MqttEvent> m_events;
};

MqttConfig config(quint16 port, const QString& prefix)
{
    MqttConfig c;
    c.broker = {QStringLiteral("127.0.0.1"), port};
    c.prefix = prefix;
    c.clientId = QStringLiteral("kvtx-test-") + prefix.section(QLatin1Char('/'), -1);
    c.firstRetryMs = 100;
    c.maxRetryMs = 400;
    return c;
}

// The numbers of the state payloads, in arrival order.
QList<int> numbers(const QStringList& payloads)
{
    QList<int> out;
    for (const QString& p : payloads)
        out << p.toInt();
    return out;
}

} // namespace

class TestMqttConnection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void onlineStatesRetainedOffline();
    void severalMetersOnOneConnection();
    void brokerRestartKeepsOrderWithinTheBound();
    void unacknowledgedStatesDroppedAndTold();
    void refusedLoginWithReason();
    void tlsVerifiesTheBroker();
};

void TestMqttConnection::init()
{
    if (!toolsAvailable())
        QFAIL("mosquitto, mosquitto-clients and openssl are needed (scripts/install-deps.sh installs them)");
}

void TestMqttConnection::onlineStatesRetainedOffline()
{
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("t/#")}));

    EventLog log;
    MqttConnection c(config(broker.port(), QStringLiteral("t/m1")), log.sink());
    c.publishRetained(QStringLiteral("t/m1/relay/1"), "ON");
    for (int i = 0; i < 5; ++i)
        c.publishState(QByteArray::number(i));
    c.start();
    QVERIFY2(sub.waitFor(QStringLiteral("t/m1/status"), QStringLiteral("online"), 10000), sub.proc().transcript());
    QVERIFY(sub.waitFor(QStringLiteral("t/m1/state"), QStringLiteral("4"), 10000));
    QVERIFY(sub.waitFor(QStringLiteral("t/m1/relay/1"), QStringLiteral("ON"), 10000));
    c.publishState("5");
    c.publishRetained(QStringLiteral("t/m1/relay/1"), "ON"); // unchanged: not sent again
    c.publishRetained(QStringLiteral("t/m1/relay/1"), "OFF");
    QVERIFY(sub.waitFor(QStringLiteral("t/m1/relay/1"), QStringLiteral("OFF"), 10000));
    QVERIFY(sub.waitFor(QStringLiteral("t/m1/state"), QStringLiteral("5"), 10000));
    QVERIFY(c.stop(5000));
    QVERIFY(sub.waitFor(QStringLiteral("t/m1/status"), QStringLiteral("offline"), 10000));

    QCOMPARE(numbers(sub.payloads(QStringLiteral("t/m1/state"))), (QList<int>{0, 1, 2, 3, 4, 5}));
    QCOMPARE(sub.payloads(QStringLiteral("t/m1/relay/1")), (QStringList{"ON", "OFF"}));
    QCOMPARE(log.count(MqttEvent::Connected), 1);
    QCOMPARE(log.text(MqttEvent::Connected), QStringLiteral("127.0.0.1:") + QString::number(broker.port()));
    QCOMPARE(log.count(MqttEvent::Lost), 0);

    // The retained messages stay with the broker for whoever comes later.
    Subscriber late;
    QVERIFY(late.start(broker.port(), {QStringLiteral("t/m1/status"), QStringLiteral("t/m1/relay/1")}));
    QVERIFY(late.waitFor(QStringLiteral("t/m1/status"), QStringLiteral("offline"), 10000));
    QVERIFY(late.waitFor(QStringLiteral("t/m1/relay/1"), QStringLiteral("OFF"), 10000));
}

// One connection for the meters of a line: each state on its meter's topic, in order, one status
// for all; a relay command reported with the meter it came for, and nothing for a topic of no
// meter of this connection.
void TestMqttConnection::severalMetersOnOneConnection()
{
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {QStringLiteral("t/#")}));

    EventLog log;
    MqttConfig cfg = config(broker.port(), QStringLiteral("t/line"));
    cfg.control = true;
    cfg.meterPrefixes = {QStringLiteral("t/line/a"), QStringLiteral("t/line/b")};
    MqttConnection c(cfg, log.sink());
    for (int i = 0; i < 6; ++i)
        c.publishState(i % 2 == 0 ? QStringLiteral("t/line/a/state") : QStringLiteral("t/line/b/state"),
                       QByteArray::number(i));
    c.start();
    QVERIFY(log.waitFor(MqttEvent::Connected, 1, 10000));
    QVERIFY(sub.waitFor(QStringLiteral("t/line/b/state"), QStringLiteral("5"), 10000));
    QCOMPARE(numbers(sub.payloads(QStringLiteral("t/line/a/state"))), (QList<int>{0, 2, 4}));
    QCOMPARE(numbers(sub.payloads(QStringLiteral("t/line/b/state"))), (QList<int>{1, 3, 5}));
    QCOMPARE(sub.payloads(QStringLiteral("t/line/status")), QStringList{"online"});

    // The subscriptions are made right after the connection: wait until a command comes through.
    QDeadlineTimer deadline(10000);
    while (log.count(MqttEvent::Command) == 0 && !deadline.hasExpired()) {
        QVERIFY(publish(broker.port(), QStringLiteral("t/line/b/relay/2/set"), QStringLiteral("ON")));
        (void)log.waitFor(MqttEvent::Command, 1, 300);
    }
    QVERIFY(log.count(MqttEvent::Command) > 0);
    QVERIFY(publish(broker.port(), QStringLiteral("t/line/relay/1/set"), QStringLiteral("ON"))); // no meter
    QVERIFY(publish(broker.port(), QStringLiteral("t/line/a/relay/1/set"), QStringLiteral("OFF")));
    const auto commands = [&log] {
        std::vector<MqttEvent> out;
        for (const MqttEvent& e : log.events()) {
            if (e.kind == MqttEvent::Command)
                out.push_back(e);
        }
        return out;
    };
    deadline.setRemainingTime(10000);
    while (commands().back().meter != QLatin1String("t/line/a") && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY(c.stop(3000));
    QVERIFY(sub.waitFor(QStringLiteral("t/line/status"), QStringLiteral("offline"), 10000));

    // Those sent to the second meter until the subscription stood, then the first meter's; the
    // topic of no meter brought nothing.
    const std::vector<MqttEvent> got = commands();
    QCOMPARE(got.back().meter, QStringLiteral("t/line/a"));
    QCOMPARE(got.back().relay, 1);
    QCOMPARE(got.back().payload, QByteArray("OFF"));
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        QCOMPARE(got[i].meter, QStringLiteral("t/line/b"));
        QCOMPARE(got[i].relay, 2);
        QCOMPARE(got[i].payload, QByteArray("ON"));
    }
}

// The broker stops while states keep coming: "lost" is reported once, the states wait in the
// queue (at most its limit, the oldest dropped and counted), and once the broker is back they
// arrive in order, after the ones before the outage and before the ones after it.
void TestMqttConnection::brokerRestartKeepsOrderWithinTheBound()
{
    Broker broker({QString(), QString(), nullptr, true});
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    Subscriber::Options so;
    so.clientId = QStringLiteral("kvtx-test-watcher");
    QVERIFY(sub.start(broker.port(), {QStringLiteral("t/#")}, so));

    EventLog log;
    MqttConfig cfg = config(broker.port(), QStringLiteral("t/m2"));
    cfg.queueLimit = 40;
    MqttConnection c(cfg, log.sink());
    c.start();
    QVERIFY(log.waitFor(MqttEvent::Connected, 1, 10000));
    int next = 0;
    for (; next < 20; ++next)
        c.publishState(QByteArray::number(next));
    QVERIFY(sub.waitFor(QStringLiteral("t/m2/state"), QStringLiteral("19"), 10000));

    QVERIFY(broker.stop());
    QVERIFY(log.waitFor(MqttEvent::Lost, 1, 10000));
    for (; next < 120; ++next) // 100 during the outage: 60 beyond the limit
        c.publishState(QByteArray::number(next));
    QTest::qWait(600); // a few failed attempts meanwhile
    QCOMPARE(log.count(MqttEvent::Lost), 1);
    QCOMPARE(log.count(MqttEvent::Unreachable), 0); // once per outage
    QCOMPARE(c.queuedStates(), 40);

    QVERIFY2(broker.start(), broker.transcript());
    QVERIFY(log.waitFor(MqttEvent::Connected, 2, 15000));
    // The queue's bound counts what is in flight too: the next states wait until the broker has
    // acknowledged the backlog, or they would push its unsent part out (the next test).
    QDeadlineTimer drained(15000);
    while (c.queuedStates() > 0 && !drained.hasExpired())
        QTest::qWait(20);
    QCOMPARE(c.queuedStates(), 0);
    for (; next < 125; ++next)
        c.publishState(QByteArray::number(next));
    QVERIFY2(sub.waitFor(QStringLiteral("t/m2/state"), QStringLiteral("124"), 15000), sub.proc().transcript());
    QVERIFY(c.stop(5000));

    QVERIFY(log.dropped() >= 60); // more if a state before the outage was still unacknowledged
    // In order. QoS 1 lets a message come again (the restarted broker delivers once more what
    // the subscriber had not yet acknowledged); such a repeat is left out, and a message out of
    // turn would then be missing from its place.
    QList<int> got;
    for (int n : numbers(sub.payloads(QStringLiteral("t/m2/state")))) {
        if (got.isEmpty() || n > got.constLast())
            got << n;
    }
    QList<int> expected;
    for (int i = 0; i < 20; ++i)
        expected << i;
    for (int i = 80; i < 125; ++i) // the newest 40 of the outage, then the 5 after it
        expected << i;
    const auto text = [](const QList<int>& l) {
        QStringList parts;
        for (int n : l)
            parts << QString::number(n);
        return parts.join(' ');
    };
    QVERIFY2(got == expected, qPrintable(QStringLiteral("got %1, dropped %2, all %3")
                                             .arg(text(got))
                                             .arg(log.dropped())
                                             .arg(text(numbers(sub.payloads(QStringLiteral("t/m2/state")))))));
}

// A broker that takes the connection but acknowledges nothing: the states beyond the bound push
// out the oldest unsent ones, which is told while connected, not first at the next connection.
void TestMqttConnection::unacknowledgedStatesDroppedAndTold()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
        while (QTcpSocket* s = silent.nextPendingConnection()) {
            // The first bytes are the CONNECT: accepted (MQTT 3.1.1 CONNACK, return code 0);
            // whatever follows is read and left unanswered.
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, answered = false]() mutable {
                s->readAll();
                if (!answered)
                    s->write(QByteArray::fromHex("20020000"));
                answered = true;
            });
        }
    });

    EventLog log;
    MqttConfig cfg = config(silent.serverPort(), QStringLiteral("t/m5"));
    cfg.queueLimit = 40;
    MqttConnection c(cfg, log.sink());
    c.start();
    QVERIFY(log.waitFor(MqttEvent::Connected, 1, 10000));
    for (int i = 0; i < 45; ++i)
        c.publishState(QByteArray::number(i));
    QVERIFY(log.waitFor(MqttEvent::Dropped, 1, 10000));
    QCOMPARE(log.dropped(), 5);
    QCOMPARE(log.text(MqttEvent::Dropped), QStringLiteral("before the broker had acknowledged them"));
    QCOMPARE(c.queuedStates(), 40);
    QCOMPARE(log.count(MqttEvent::Lost), 0);
    QVERIFY(c.stop(2000));
}

void TestMqttConnection::refusedLoginWithReason()
{
    Broker broker({QStringLiteral("meter"), QStringLiteral("right horse"), nullptr, false});
    QVERIFY2(broker.start(), broker.transcript());

    EventLog wrong;
    MqttConfig cfg = config(broker.port(), QStringLiteral("t/m3"));
    cfg.user = QStringLiteral("meter");
    cfg.password = "wrong horse";
    {
        MqttConnection c(cfg, wrong.sink());
        c.start();
        QVERIFY(wrong.waitFor(MqttEvent::Refused, 1, 10000));
        QTest::qWait(800); // several more attempts, refused for the same reason
        QVERIFY(c.stop(3000));
    }
    QCOMPARE(wrong.count(MqttEvent::Refused), 1);
    QCOMPARE(wrong.count(MqttEvent::Connected), 0);
    QVERIFY2(wrong.text(MqttEvent::Refused).contains(QLatin1String("not authorised")),
             qPrintable(wrong.text(MqttEvent::Refused)));

    EventLog right;
    cfg.password = "right horse";
    MqttConnection c(cfg, right.sink());
    c.start();
    QVERIFY(right.waitFor(MqttEvent::Connected, 1, 10000));
    QCOMPARE(right.count(MqttEvent::Refused), 0);
}

void TestMqttConnection::tlsVerifiesTheBroker()
{
    QTemporaryDir certs;
    TlsFiles tls;
    QVERIFY(tls.make(certs.path()));
    Broker broker({QString(), QString(), &tls, false});
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    Subscriber::Options so;
    so.caFile = tls.ca;
    QVERIFY2(sub.start(broker.port(), {QStringLiteral("t/#")}, so), sub.proc().transcript());

    EventLog log;
    MqttConfig cfg = config(broker.port(), QStringLiteral("t/m4"));
    cfg.broker.host = QStringLiteral("localhost");
    cfg.caFile = tls.ca;
    MqttConnection c(cfg, log.sink());
    c.publishState("42");
    c.start();
    QVERIFY2(sub.waitFor(QStringLiteral("t/m4/state"), QStringLiteral("42"), 15000), sub.proc().transcript());
    QCOMPARE(log.count(MqttEvent::Connected), 1);
    QVERIFY(c.stop(3000));

    // The certificate names "localhost", not 127.0.0.1: the name check refuses the broker.
    EventLog mismatch;
    cfg.broker.host = QStringLiteral("127.0.0.1");
    cfg.clientId += QStringLiteral("-b");
    MqttConnection d(cfg, mismatch.sink());
    d.start();
    QVERIFY(mismatch.waitFor(MqttEvent::Unreachable, 1, 10000));
    QTest::qWait(500);
    QCOMPARE(mismatch.count(MqttEvent::Connected), 0);
    QCOMPARE(mismatch.count(MqttEvent::Unreachable), 1);

    // Another CA than the one that signed the broker's certificate.
    QTemporaryDir otherCerts;
    TlsFiles other;
    QVERIFY(other.make(otherCerts.path()));
    EventLog wrongCa;
    cfg.broker.host = QStringLiteral("localhost");
    cfg.caFile = other.ca;
    cfg.clientId += QStringLiteral("-c");
    MqttConnection e(cfg, wrongCa.sink());
    e.start();
    QVERIFY(wrongCa.waitFor(MqttEvent::Unreachable, 1, 10000));
    QCOMPARE(wrongCa.count(MqttEvent::Connected), 0);

    // The two read differently: each carries the library's own reason.
    const QString nameText = mismatch.text(MqttEvent::Unreachable);
    const QString caText = wrongCa.text(MqttEvent::Unreachable);
    QVERIFY2(nameText.contains(QLatin1String("host name verification failed")), qPrintable(nameText));
    QVERIFY2(caText.contains(QLatin1String("certificate verify failed")), qPrintable(caText));
    QVERIFY2(!caText.contains(QLatin1String("host name")), qPrintable(caText));
}

QTEST_GUILESS_MAIN(TestMqttConnection)
#include "itst_mqttconnection.moc"
