// SLOW (about 75 seconds): the meter goes away and comes back while the logger and the broker
// run on. <prefix>/meter says "offline" from the supervision's trip and "online" again once the
// reconnected meter answers, so that Home Assistant never shows the last values of a meter that
// is gone as live; <prefix>/status stays "online" all along.

#include "brokerrig.h"

#include <QtTest>

using namespace kvtx::headless;
using namespace kvtx::mqtttest;

class TestMqttMeterSlow : public QObject
{
    Q_OBJECT

private slots:
    void meterOutageFlipsItsAvailability_takes75s();
};

void TestMqttMeterSlow::meterOutageFlipsItsAvailability_takes75s()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    if (!toolsAvailable())
        QFAIL("mosquitto, mosquitto-clients and openssl are needed (scripts/install-deps.sh installs them)");
    Broker broker;
    QVERIFY2(broker.start(), broker.transcript());
    auto meter = std::make_unique<Simulator>();
    QVERIFY(meter->start({QStringLiteral("--fixed")}));
    const quint16 port = meter->port();
    const QString prefix = QStringLiteral("kvtx/127.0.0.1:%1-1").arg(port);
    Subscriber sub;
    QVERIFY(sub.start(broker.port(), {prefix + QStringLiteral("/#")}));

    Logger logger;
    QVERIFY(logger.start({"/headless", "/a", "127.0.0.1", "/p", QString::number(port), "/s", "0", "/mqtt",
                          QStringLiteral("127.0.0.1:") + QString::number(broker.port())}));
    LineProcess& p = logger.proc();
    QVERIFY2(sub.waitFor(prefix + "/meter", "online", 20000), p.transcript());
    const QStringList before = sub.payloads(prefix + "/meter");
    QCOMPARE(before.count(QStringLiteral("online")), 1);

    qInfo("The meter goes away...");
    meter.reset(); // SIGTERM: its connection closes, the logger's requests fail and it trips
    QVERIFY2(p.waitLog(QStringLiteral("Try to restore communication..."), 30000), p.transcript());
    // A new "offline" (the subscriber's list also holds the one from the start).
    QVERIFY2(sub.waitFor(prefix + "/meter",
                         [&](const QString&) {
                             const QStringList now = sub.payloads(prefix + "/meter");
                             return now.size() > before.size() && now.constLast() == QLatin1String("offline");
                         },
                         10000),
             p.transcript());
    const qsizetype statesWhenGone = sub.payloads(prefix + "/state").size();

    qInfo("...and comes back on its port; the logger reconnects after its countdown (60 s)");
    meter = std::make_unique<Simulator>();
    QVERIFY(meter->start({QStringLiteral("--fixed"), QStringLiteral("--tcp-port"), QString::number(port)}));
    QCOMPARE(meter->port(), port);
    const qsizetype seen = sub.payloads(prefix + "/meter").size();
    QVERIFY2(sub.waitFor(prefix + "/meter",
                         [&](const QString&) { return sub.payloads(prefix + "/meter").size() > seen; }, 90000),
             p.transcript());
    QCOMPARE(sub.payloads(prefix + "/meter"), (before + QStringList{"offline", "online"}));
    QVERIFY(sub.waitFor(prefix + "/state", [&](const QString&) { return sub.payloads(prefix + "/state").size() > statesWhenGone; },
                        10000));
    QCOMPARE(sub.payloads(prefix + "/status"), QStringList{"online"}); // the logger itself never left

    p.signal(SIGTERM);
    QVERIFY2(p.waitEnd(20000) && p.exitCode() == 0, p.transcript());
    QVERIFY(sub.waitFor(prefix + "/status", "offline", 10000));
    QCOMPARE(sub.payloads(prefix + "/meter").constLast(), QStringLiteral("offline"));
}

QTEST_GUILESS_MAIN(TestMqttMeterSlow)
#include "itst_mqtt_meter_slow.moc"
