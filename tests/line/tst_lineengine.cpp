// The worker of a line of meters on a simulated bus with a virtual clock: the turn order, the
// offline meter's probes, its return, and when the line itself is opened again.
#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/seriallink.h"
#include "line/lineengine.h"
#include "line/linehealth.h"
#include "shell/settings.h"

#include <QtTest>

#include <deque>
#include <functional>
#include <set>

using namespace kvtx;

namespace {

constexpr qint64 WireMs = 5;     // a request or an answer on the bus
constexpr qint64 TimeoutMs = 500; // a receive without an answer

struct Request
{
    qint64 at;
    int unit;
    int reg;
    int count;
};

// A bus of meters that answer every read with zeros, unless they are silent at that moment.
class FakeBus final : public Link
{
public:
    explicit FakeBus(qint64& now) : m_now(now) {}

    std::function<bool(int unit, qint64 now)> silent = [](int, qint64) { return false; };
    std::function<bool(qint64 now)> sendFails = [](qint64) { return false; };
    std::vector<Request> requests;
    int opens = 0;
    int closes = 0;

    [[nodiscard]] const LinkTraits& traits() const override { return SerialLink::Traits(); }
    void open() override { ++opens; }
    void configure() override {}
    [[nodiscard]] int lastError() const override { return 0; }
    [[nodiscard]] QString connectedText() const override { return QStringLiteral("Connected... bus"); }
    [[nodiscard]] QString linkName() const override { return QStringLiteral("bus"); }
    [[nodiscard]] std::uint8_t pollUnit() const override { return 1; }
    [[nodiscard]] SendOutcome send(std::span<const std::uint8_t> f) override
    {
        m_now += WireMs;
        if (sendFails(m_now))
            return {true, 5}; // EIO: the adapter went away
        const int unit = f[0];
        const int reg = f[2] << 8 | f[3];
        const int count = f[4] << 8 | f[5];
        requests.push_back({m_now, unit, reg, count});
        m_answer.clear();
        if (f[1] == 4 && !silent(unit, m_now)) {
            m_answer = {std::uint8_t(unit), 4, std::uint8_t(2 * count)};
            m_answer.resize(std::size_t(3 + 2 * count), 0);
            const std::uint16_t crc = ModbusCrc16(m_answer);
            m_answer.push_back(std::uint8_t(crc & 0xFF));
            m_answer.push_back(std::uint8_t(crc >> 8));
        }
        return {true, 0};
    }
    [[nodiscard]] ReceiveOutcome receive(std::span<std::uint8_t> into) override
    {
        if (m_answer.empty()) {
            m_now += TimeoutMs;
            return {ReceiveStatus::NothingReadable, 0, 0};
        }
        m_now += WireMs;
        std::copy(m_answer.begin(), m_answer.end(), into.begin());
        return {ReceiveStatus::Data, int(m_answer.size()), 0};
    }
    void discardInput() override {}
    void close() override { ++closes; }

    [[nodiscard]] std::vector<qint64> timesOf(int unit, int reg) const
    {
        std::vector<qint64> out;
        for (const Request& r : requests)
            if (r.unit == unit && r.reg == reg)
                out.push_back(r.at);
        return out;
    }

private:
    qint64& m_now;
    std::vector<std::uint8_t> m_answer;
};

// Virtual time: waiting jumps to the due time; the run ends at `end`.
class VirtualEnv final : public PollEnv
{
public:
    VirtualEnv(qint64& now, qint64 end) : m_now(now), m_end(end) {}
    qint64 tickMs() override { return m_now; }
    void waitForWork(qint64 dueTick, quint64) override { m_now = dueTick < 0 ? m_now + 1000 : std::max(m_now, dueTick + 1); }
    bool stopRequested() override { return m_now >= m_end; }
    void requestStop() override { m_end = m_now; }

private:
    qint64& m_now;
    qint64 m_end;
};

struct Meter
{
    Settings settings;
    DeviceImage image;
    NotifyHub hub; // no target: notifications and log lines go nowhere
    Mailbox mailbox;
};

struct Rig
{
    qint64 now = 1000;
    FakeBus bus{now};
    std::deque<Meter> meters;
    std::unique_ptr<LineHealth> health;
    QStringList log;

    void run(const QList<int>& units, qint64 forMs, LineTiming timing = {})
    {
        std::vector<LineMeter> lineMeters;
        QList<MeterHealth> h;
        for (const int u : units) {
            Meter& m = meters.emplace_back();
            m.settings.RtuMode = true;
            m.settings.setDeviceId(quint8(u));
            const QString name = QStringLiteral("DEV_%1").arg(u);
            lineMeters.push_back(
                LineMeter{PollContext{m.settings, m.image, m.hub, m.mailbox, 0}, quint8(u), "bus-" + name, name});
            MeterHealth mh;
            mh.unit = quint8(u);
            mh.shortName = name;
            h.append(mh);
        }
        health = std::make_unique<LineHealth>(QStringLiteral("bus"), h);
        VirtualEnv env(now, now + forMs);
        LineEngine engine(bus, env, lineMeters, *health, timing, [this](const QString& line) { log << line; });
        engine.Execute();
    }
};

constexpr int RegMeasured = 6;
constexpr int RegIdentification = 1888;
constexpr int RegProbe = 1792;

} // namespace

class TestLineEngine : public QObject
{
    Q_OBJECT
private slots:
    void silentMeterCostsTheOthersOneTimeoutPerProbe();
    void returningMeterIsIdentifiedAndMeasuredAgain();
    void lineOpensAgainOnlyForTheLinkOrWhenNobodyAnswers_data();
    void lineOpensAgainOnlyForTheLinkOrWhenNobodyAnswers();
};

void TestLineEngine::silentMeterCostsTheOthersOneTimeoutPerProbe()
{
    Rig rig;
    rig.bus.silent = [](int unit, qint64) { return unit == 2; };
    const qint64 start = rig.now;
    rig.run({1, 2, 3}, 15 * 60 * 1000);

    QCOMPARE(rig.log.count(QStringLiteral("meter DEV_2 offline after 3 failed cycles")), 1);
    QVERIFY(!rig.log.contains(QStringLiteral("Try to restore communication...")));
    QCOMPARE(rig.bus.opens, 1);

    // Probes: one short read each, after 2 s and then at doubling pauses up to 5 minutes.
    std::vector<qint64> probes;
    for (const Request& r : rig.bus.requests)
        if (r.unit == 2 && r.reg == RegProbe && r.count == 2)
            probes.push_back(r.at);
    QVERIFY2(probes.size() >= 9, qPrintable(QString::number(probes.size())));
    qint64 expected = 4000;
    for (std::size_t i = 1; i < probes.size(); ++i) {
        const qint64 pause = probes[i] - probes[i - 1];
        QVERIFY2(pause >= expected && pause < expected + 1500,
                 qPrintable(QStringLiteral("probe %1: pause %2, expected %3").arg(i).arg(pause).arg(expected)));
        expected = std::min<qint64>(expected * 2, 300000);
    }
    QCOMPARE(expected, 300000); // the cap was reached within the run
    // Nothing else is asked of it while it is offline.
    const qint64 offlineAt = probes.front() - 2000;
    for (const Request& r : rig.bus.requests)
        QVERIFY(!(r.unit == 2 && r.at > offlineAt && r.reg != RegProbe));

    // The others are measured every period, delayed by at most one time-out of the silent one.
    const qint64 period = SerialLink::Traits().measurementPeriodMs;
    for (const int unit : {1, 3}) {
        const std::vector<qint64> cycles = rig.bus.timesOf(unit, RegMeasured);
        QVERIFY(cycles.size() > std::size_t((rig.now - start) / (period + 100)));
        qint64 worst = 0;
        for (std::size_t i = 1; i < cycles.size(); ++i)
            worst = std::max(worst, cycles[i] - cycles[i - 1]);
        QVERIFY2(worst <= period + TimeoutMs + 10 * WireMs, qPrintable(QString::number(worst)));
    }
    const LineHealthSnapshot h = rig.health->snapshot();
    QCOMPARE(h.meters[1].state, MeterLineState::Offline);
    QCOMPARE(h.meters[0].state, MeterLineState::Online);
    QCOMPARE(h.meters[1].goodCycles, quint64(0));
    QCOMPARE(h.reopens, quint64(0));
}

void TestLineEngine::returningMeterIsIdentifiedAndMeasuredAgain()
{
    Rig rig;
    const qint64 silentFrom = rig.now + 20000;
    const qint64 silentUntil = rig.now + 50000;
    rig.bus.silent = [=](int unit, qint64 now) { return unit == 2 && now >= silentFrom && now < silentUntil; };
    rig.run({1, 2, 3}, 120000);

    QCOMPARE(rig.log.count(QStringLiteral("meter DEV_2 offline after 3 failed cycles")), 1);
    QCOMPARE(rig.log.count(QStringLiteral("meter DEV_2 answers again")), 1);
    QVERIFY(!rig.log.contains(QStringLiteral("Try to restore communication...")));
    // Identified again after its return, then measured in turn.
    const std::vector<qint64> idents = rig.bus.timesOf(2, RegIdentification);
    QCOMPARE(idents.size(), std::size_t(2));
    QVERIFY(idents.back() >= silentUntil);
    const std::vector<qint64> cycles = rig.bus.timesOf(2, RegMeasured);
    QVERIFY(std::count_if(cycles.begin(), cycles.end(), [&](qint64 t) { return t > idents.back(); }) > 50);
    const LineHealthSnapshot h = rig.health->snapshot();
    QCOMPARE(h.meters[1].state, MeterLineState::Online);
    QCOMPARE(h.meters[1].failedCycles, 0);
}

void TestLineEngine::lineOpensAgainOnlyForTheLinkOrWhenNobodyAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("opens"); // in 100 s with the 60 s countdown
    QTest::newRow("every meter silent") << "silent" << 2;
    QTest::newRow("adapter fails for a moment") << "send" << 2;
    QTest::newRow("one silent among answering meters") << "one" << 1;
}

void TestLineEngine::lineOpensAgainOnlyForTheLinkOrWhenNobodyAnswers()
{
    QFETCH(QString, fault);
    QFETCH(int, opens);
    Rig rig;
    const qint64 faultAt = rig.now + 10000;
    if (fault == QLatin1String("silent"))
        rig.bus.silent = [=](int, qint64 now) { return now >= faultAt && now < faultAt + 30000; };
    else if (fault == QLatin1String("one"))
        rig.bus.silent = [](int unit, qint64) { return unit == 2; };
    else
        rig.bus.sendFails = [=](qint64 now) { return now >= faultAt && now < faultAt + 700; };
    rig.run({1, 2}, 100000);

    QCOMPARE(rig.bus.opens, opens);
    QCOMPARE(rig.log.count(QStringLiteral("Try to restore communication...")), opens - 1);
    QCOMPARE(rig.health->snapshot().reopens, quint64(opens - 1));
    QCOMPARE(rig.bus.closes, opens); // and the last one at the end
    if (opens > 1) {
        // Not before the countdown, and every meter measured again afterwards.
        QVERIFY(rig.log.contains(QStringLiteral("Re-Connecting.")));
        for (const int unit : {1, 2}) {
            const std::vector<qint64> cycles = rig.bus.timesOf(unit, RegMeasured);
            QVERIFY(!cycles.empty() && cycles.back() > faultAt + 60000);
        }
    }
}

QTEST_GUILESS_MAIN(TestLineEngine)
#include "tst_lineengine.moc"
