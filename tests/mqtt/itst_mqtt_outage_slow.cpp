// SLOW (about 60 seconds): the headless logger publishes one state per recorded sample while the
// broker stops for a while and starts again. Every sample of the outage arrives once the broker
// is back, in order, and the day file written at the end holds exactly the samples published.

#include "brokerrig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace kvtx::headless;
using namespace kvtx::mqtttest;

class TestMqttOutageSlow : public QObject
{
    Q_OBJECT

private slots:
    void brokerOutageLosesNothing_takes60s();
};

void TestMqttOutageSlow::brokerOutageLosesNothing_takes60s()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    if (!toolsAvailable())
        QFAIL("mosquitto, mosquitto-clients and openssl are needed (scripts/install-deps.sh installs them)");
    // A persistent broker and a subscriber with a persistent session: what is published while
    // the subscriber is still reconnecting after the restart waits for it.
    Broker broker({QString(), QString(), nullptr, true});
    QVERIFY2(broker.start(), broker.transcript());
    Subscriber sub;
    Subscriber::Options so;
    so.clientId = QStringLiteral("kvtx-test-outage");
    QVERIFY(sub.start(broker.port(), {QStringLiteral("kvtx/127.0.0.1/state")}, so));
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed")}));

    Logger logger;
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(logger.start({"/headless", "/a", "127.0.0.1", "/p", QString::number(sim.port()), "/s", "1", "/mqtt",
                          QStringLiteral("127.0.0.1:") + QString::number(broker.port()), "/mqtttopic", "kvtx/127.0.0.1"}));
    LineProcess& p = logger.proc();
    const QString connected = QStringLiteral("MQTT connected: 127.0.0.1:") + QString::number(broker.port());
    QVERIFY2(p.waitLog(connected, 15000), p.transcript());
    QVERIFY(sub.waitFor("kvtx/127.0.0.1/state", [](const QString&) { return true; }, 15000));

    qInfo("Stopping the broker for about 15 seconds...");
    p.pump(int(std::max<qint64>(0, 12000 - sinceStart.elapsed())));
    QVERIFY(broker.stop());
    QVERIFY2(p.waitOut([](const QString& l) { return withoutStamp(l).startsWith(QLatin1String("MQTT connection lost: ")); },
                       10000),
             p.transcript());
    p.pump(15000);
    QVERIFY2(broker.start(), broker.transcript());
    QVERIFY2(p.waitOut(
                 [&, seen = 0](const QString& l) mutable {
                     return withoutStamp(l) == connected && ++seen == 2;
                 },
                 90000),
             p.transcript());

    qInfo("Running on past the start guard of the save...");
    p.pump(int(std::max<qint64>(0, 56000 - sinceStart.elapsed())));
    p.signal(SIGTERM);
    QVERIFY2(p.waitEnd(30000), p.transcript());
    QCOMPARE(p.exitCode(), 0);
    // One line for the outage, however many attempts it took; nothing dropped.
    const auto lost = std::count_if(p.out().cbegin(), p.out().cend(),
                                    [](const QString& l) { return l.contains(QLatin1String("MQTT connection lost")); });
    QCOMPARE(lost, 1);
    QVERIFY(std::none_of(p.out().cbegin(), p.out().cend(),
                         [](const QString& l) { return l.contains(QLatin1String("dropped")); }));

    // The day file.
    const QDir folder(logger.home() + QStringLiteral("/Documents/Kestrimo/KVT3/127.0.0.1"));
    const QStringList files = folder.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile file(folder.filePath(files.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QList<QDateTime> rows;
    for (const QString& line : lines.mid(2)) {
        const QString when = line.section(QLatin1Char('\t'), 0, 0);
        QDateTime t = QDateTime::fromString(when, QStringLiteral("d MMM yyyy HH:mm:ss"));
        if (!t.isValid())
            t = QDateTime::fromString(when, QStringLiteral("d MMM yyyy"));
        QVERIFY2(t.isValid(), qPrintable(line));
        rows << t;
    }
    QVERIFY2(rows.size() >= 20, qPrintable(QString::number(rows.size()))); // one about every 1.7 s

    // The states once the subscriber has them all: the last one is the last row of the file.
    const auto stateTimes = [&sub] {
        QList<QDateTime> out;
        for (const QString& s : sub.payloads(QStringLiteral("kvtx/127.0.0.1/state"))) {
            QDateTime t = QDateTime::fromString(QJsonDocument::fromJson(s.toUtf8()).object().value("time").toString(),
                                                Qt::ISODateWithMs)
                              .toLocalTime();
            t.setTime(QTime(t.time().hour(), t.time().minute(), t.time().second()));
            out << t;
        }
        return out;
    };
    QDeadlineTimer deadline(20000);
    while (stateTimes().value(stateTimes().size() - 1) != rows.constLast() && !deadline.hasExpired())
        sub.pump(100);
    // QoS 1 lets a message come again (the restarted broker delivers once more what the
    // subscriber had not yet acknowledged); a repeat is left out, so a message out of turn would
    // be missing from its place. The states carry milliseconds, the file seconds.
    QList<QDateTime> distinct;
    QString last;
    const QStringList raw = sub.payloads(QStringLiteral("kvtx/127.0.0.1/state"));
    const QList<QDateTime> states = stateTimes();
    for (qsizetype i = 0; i < states.size(); ++i) {
        const QString t = QJsonDocument::fromJson(raw[i].toUtf8()).object().value("time").toString();
        if (!last.isEmpty() && t <= last)
            continue;
        last = t;
        distinct << states[i];
    }
    QCOMPARE(distinct.size(), rows.size());
    QCOMPARE(distinct, rows);
}

QTEST_GUILESS_MAIN(TestMqttOutageSlow)
#include "itst_mqtt_outage_slow.moc"
