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

#include <cstring>
#include <deque>
#include <map>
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

// A bus of meters on a timeline: every answer arrives at a time of its own and stays on the bus
// until a receive or a drain takes it, as on a real line. A meter answers a read of its unit
// information with a signature byte of its own (so a wrong frame taken shows in the relay bits
// posted) and a measurement with 35 floats of unit x 1000 + the number of the request (so the
// value shown tells which request and which meter it answers). Unless it is silent at that
// moment, or late: then its answer arrives LateMs after the request.
class FakeBus final : public Link
{
public:
    static constexpr qint64 LateMs = 800;

    explicit FakeBus(qint64& now) : m_now(now) {}

    std::function<bool(int unit, qint64 now)> silent = [](int, qint64) { return false; };
    std::function<bool(int unit, qint64 now)> late = [](int, qint64) { return false; };
    std::function<bool(qint64 now)> sendFails = [](qint64) { return false; };
    std::function<void()> beforeSend = [] {};
    std::vector<Request> requests;
    std::map<int, int> measurements; // per unit: measurement requests sent
    int opens = 0;
    int closes = 0;

    [[nodiscard]] static std::uint8_t signature(int unit) { return std::uint8_t(0x40 | unit); }

    [[nodiscard]] const LinkTraits& traits() const override { return SerialLink::Traits(); }
    void open() override { ++opens; }
    void configure() override {}
    [[nodiscard]] int lastError() const override { return 0; }
    [[nodiscard]] QString connectedText() const override { return QStringLiteral("Connected... bus 19200 8N1 Dev 1"); }
    [[nodiscard]] QString linkName() const override { return QStringLiteral("bus"); }
    [[nodiscard]] std::uint8_t pollUnit() const override { return 1; }
    [[nodiscard]] SendOutcome send(std::span<const std::uint8_t> f) override
    {
        beforeSend();
        m_now += WireMs;
        if (sendFails(m_now))
            return {true, 5}; // EIO: the adapter went away
        const int unit = f[0];
        const int reg = f[2] << 8 | f[3];
        const int count = f[4] << 8 | f[5];
        requests.push_back({m_now, unit, reg, count});
        if (reg == 6)
            ++measurements[unit];
        if (f[1] != 4 || silent(unit, m_now))
            return {true, 0};
        std::vector<std::uint8_t> answer{std::uint8_t(unit), 4, std::uint8_t(2 * count)};
        answer.resize(std::size_t(3 + 2 * count), 0);
        if (reg == 6) {
            const float value = float(unit * 1000 + measurements[unit]);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, 4);
            for (int i = 0; i < count / 2; ++i)
                for (int b = 0; b < 4; ++b)
                    answer[std::size_t(3 + 4 * i + b)] = std::uint8_t(bits >> (24 - 8 * b));
        } else if (reg == 286) {
            std::fill(answer.begin() + 3, answer.end(), signature(unit));
        }
        const std::uint16_t crc = ModbusCrc16(answer);
        answer.push_back(std::uint8_t(crc & 0xFF));
        answer.push_back(std::uint8_t(crc >> 8));
        arrive(m_now + WireMs + (late(unit, m_now) ? LateMs : 0), std::move(answer));
        return {true, 0};
    }
    [[nodiscard]] ReceiveOutcome receive(std::span<std::uint8_t> into) override
    {
        return receiveWithin(into, int(TimeoutMs));
    }
    [[nodiscard]] int responseWaitMs() const override { return int(TimeoutMs); }
    [[nodiscard]] ReceiveOutcome receiveWithin(std::span<std::uint8_t> into, int waitMs) override
    {
        if (m_frames.empty() || m_frames.front().first > m_now + waitMs) {
            m_now += waitMs;
            return {ReceiveStatus::NothingReadable, 0, 0};
        }
        m_now = std::max(m_now, m_frames.front().first);
        const std::vector<std::uint8_t> frame = std::move(m_frames.front().second);
        m_frames.pop_front();
        std::copy(frame.begin(), frame.end(), into.begin());
        return {ReceiveStatus::Data, int(frame.size()), 0};
    }
    void unread(std::span<const std::uint8_t> bytes) override
    {
        m_frames.emplace_front(m_now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    [[nodiscard]] int settleQuietMs() const override { return int(TimeoutMs); }
    void drainUntilQuiet(int quietMs) override
    {
        for (;;) {
            if (!m_frames.empty() && m_frames.front().first <= m_now + quietMs) {
                m_now = std::max(m_now, m_frames.front().first);
                m_frames.pop_front();
                continue;
            }
            m_now += quietMs;
            return;
        }
    }
    void discardInput() override {}
    void close() override
    {
        ++closes;
        m_frames.clear();
    }

    [[nodiscard]] std::vector<qint64> timesOf(int unit, int reg) const
    {
        std::vector<qint64> out;
        for (const Request& r : requests)
            if (r.unit == unit && r.reg == reg)
                out.push_back(r.at);
        return out;
    }

private:
    void arrive(qint64 at, std::vector<std::uint8_t> frame)
    {
        auto pos = std::find_if(m_frames.begin(), m_frames.end(), [at](const auto& f) { return f.first > at; });
        m_frames.emplace(pos, at, std::move(frame));
    }

    qint64& m_now;
    std::deque<std::pair<qint64, std::vector<std::uint8_t>>> m_frames; // by arrival time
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

// What the window of one meter would show: the first measured value at each PN_MEASURED and the
// relay bits of each PN_UNIT_INFO, read when the notification is handled.
class Shown final : public QObject
{
public:
    explicit Shown(const DeviceImage& image) : m_image(image) {}
    std::function<int()> latestRequest = [] { return 0; }; // the number of the meter's last measurement request
    std::vector<double> measured;
    std::vector<int> inFlight; // latestRequest() when each measurement was shown
    std::vector<int> relayBits;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != WM_POLL_NOTIFY)
            return QObject::event(e);
        const auto* n = static_cast<NotifyEvent*>(e);
        if (n->code() == PN_MEASURED) {
            measured.push_back(m_image.measured()[0]);
            inFlight.push_back(latestRequest());
        }
        else if (n->code() == PN_UNIT_INFO)
            relayBits.push_back(n->param());
        return true;
    }

private:
    const DeviceImage& m_image;
};

struct Meter
{
    Settings settings;
    DeviceImage image;
    NotifyHub hub; // notifications go to `shown`, log lines nowhere
    Mailbox mailbox;
    Shown shown{image};
    Meter() { hub.setTarget(&shown); }
    ~Meter() { hub.setTarget(nullptr); }
};

struct Rig
{
    qint64 now = 1000;
    FakeBus bus{now};
    std::deque<Meter> meters;
    Rig()
    {
        // The window handles the notifications of every exchange before the next request goes
        // out, so each one is read while the image still holds what it announces.
        bus.beforeSend = [] { QCoreApplication::sendPostedEvents(nullptr, WM_POLL_NOTIFY); };
    }
    std::unique_ptr<LineHealth> health;
    QStringList log;

    void run(const QList<int>& units, qint64 forMs, LineTiming timing = {})
    {
        std::vector<LineMeter> lineMeters;
        QList<MeterHealth> h;
        for (const int u : units) {
            Meter& m = meters.emplace_back();
            m.shown.latestRequest = [this, u] { return bus.measurements[u]; };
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
        QCoreApplication::sendPostedEvents(nullptr, WM_POLL_NOTIFY);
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
    void manySilentMetersNeitherStarveTheLiveOnesNorReopenTheLine();
    void lateAnswerIsNeverTakenForAnotherQuestion();
    void connectedTextNamesTheLinesAddresses();
    void overrunsOnlyWhenTheLineIsHeldUp();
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

    // Probes: one short read each, after 2 s and then at doubling pauses up to a minute, so a
    // meter that answers again loses at most a minute of rows.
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
        expected = std::min<qint64>(expected * 2, 60000);
    }
    QCOMPARE(expected, 60000); // the cap was reached within the run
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

void TestLineEngine::manySilentMetersNeitherStarveTheLiveOnesNorReopenTheLine()
{
    Rig rig;
    rig.bus.silent = [](int unit, qint64) { return unit <= 10; };
    const qint64 start = rig.now;
    rig.run({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 10 * 60 * 1000);

    QCOMPARE(rig.bus.opens, 1);
    QVERIFY(!rig.log.contains(QStringLiteral("Try to restore communication...")));
    QCOMPARE(rig.health->snapshot().reopens, quint64(0));

    // A live meter waits at most its period, one time-out for each read of a silent meter that
    // falls in the pause (its identification attempts, then its probes), and the other live
    // meter's cycle.
    std::vector<qint64> silentReads;
    for (const Request& r : rig.bus.requests)
        if (r.unit <= 10)
            silentReads.push_back(r.at);
    const qint64 period = SerialLink::Traits().measurementPeriodMs;
    for (const int unit : {11, 12}) {
        const std::vector<qint64> cycles = rig.bus.timesOf(unit, RegMeasured);
        // Measured from the first round on, while the silent ones are still being identified.
        QVERIFY(!cycles.empty() && cycles.front() < start + 10 * (TimeoutMs + 2 * WireMs) + 1000);
        QVERIFY(cycles.size() > std::size_t(9 * 60 * 1000 / (period + 100)));
        for (std::size_t i = 1; i < cycles.size(); ++i) {
            const auto inPause = std::count_if(silentReads.begin(), silentReads.end(),
                                               [&](qint64 t) { return t > cycles[i - 1] && t < cycles[i]; });
            const qint64 bound = period + inPause * (TimeoutMs + 2 * WireMs) + 8 * WireMs;
            QVERIFY2(cycles[i] - cycles[i - 1] <= bound,
                     qPrintable(QStringLiteral("DEV_%1 waited %2 ms with %3 silent reads")
                                    .arg(unit)
                                    .arg(cycles[i] - cycles[i - 1])
                                    .arg(inPause)));
        }
    }
}

void TestLineEngine::lateAnswerIsNeverTakenForAnotherQuestion()
{
    Rig rig;
    const qint64 lateFrom = rig.now + 10000;
    const qint64 lateUntil = rig.now + 20000;
    rig.bus.late = [=](int unit, qint64 now) { return unit == 2 && now >= lateFrom && now < lateUntil; };
    rig.run({1, 2, 3}, 60000);

    QCOMPARE(rig.bus.opens, 1);
    QVERIFY(!rig.log.contains(QStringLiteral("Try to restore communication...")));
    for (int unit = 1; unit <= 3; ++unit) {
        const Meter& m = rig.meters[std::size_t(unit - 1)];
        // Every measurement shown is this meter's answer to its latest request, never an earlier
        // one (a late answer) or a neighbour's.
        int shown = 0;
        for (std::size_t i = 0; i < m.shown.measured.size(); ++i) {
            const double v = m.shown.measured[i];
            if (v == 0.0)
                continue; // a failed cycle shows nothing
            ++shown;
            QCOMPARE(int(v) / 1000, unit);
            QVERIFY2(int(v) % 1000 == m.shown.inFlight[i] % 1000,
                     qPrintable(QStringLiteral("DEV_%1 showed the answer to request %2 while %3 was in flight")
                                    .arg(unit)
                                    .arg(int(v) % 1000)
                                    .arg(m.shown.inFlight[i])));
        }
        QVERIFY(shown > 40);
        for (const int bits : m.shown.relayBits)
            QVERIFY2(bits == 0 || bits == FakeBus::signature(unit), qPrintable(QString::number(bits)));
    }
    // The neighbours never went offline; the late meter records again after its late time.
    for (const QString& line : rig.log)
        QVERIFY2(!line.contains(QLatin1String("offline")) || line.contains(QLatin1String("DEV_2")), qPrintable(line));
    const std::vector<qint64> lateCycles = rig.bus.timesOf(2, RegMeasured);
    QVERIFY(std::count_if(lateCycles.begin(), lateCycles.end(), [&](qint64 t) { return t > lateUntil + 5000; }) > 10);
    const LineHealthSnapshot h = rig.health->snapshot();
    QVERIFY(h.meters[0].strayFrames + h.meters[1].strayFrames + h.meters[2].strayFrames > 0);
    QCOMPARE(h.meters[1].state, MeterLineState::Online);
}

// A line with more meters than one period carries measures each meter a round late: that is its
// pace, not an overrun. A burst in which no meter answers holds the meters up beyond a round.
void TestLineEngine::overrunsOnlyWhenTheLineIsHeldUp()
{
    QList<int> units; // eighty meters, each cycle some 20 ms: a round takes about 1.6 s
    for (int u = 1; u <= 80; ++u)
        units.append(u);
    const qint64 period = SerialLink::Traits().measurementPeriodMs;
    {
        Rig rig;
        rig.run(units, 3 * 60 * 1000);
        const LineHealthSnapshot h = rig.health->snapshot();
        QVERIFY2(h.lastCycleMs > 2 * period, qPrintable(QString::number(h.lastCycleMs)));
        QVERIFY(h.rounds > 50);
        QCOMPARE(h.overruns, quint64(0));
    }
    {
        Rig rig;
        const qint64 burst = rig.now + 60 * 1000;
        rig.bus.silent = [=](int, qint64 now) { return now >= burst && now < burst + 4000; };
        rig.run(units, 3 * 60 * 1000);
        const LineHealthSnapshot h = rig.health->snapshot();
        QVERIFY2(h.overruns > 0, qPrintable(QString::number(h.overruns)));
    }
}

void TestLineEngine::connectedTextNamesTheLinesAddresses()
{
    Rig rig;
    rig.run({7, 1, 2, 3, 9}, 2000);
    QVERIFY2(rig.log.contains(QStringLiteral("Connected... bus 19200 8N1 Dev 1-3,7,9")), qPrintable(rig.log.join('|')));
    QCOMPARE(UnitListText({5}), QStringLiteral("5"));
    QCOMPARE(UnitListText({9, 10}), QStringLiteral("9-10"));
}

QTEST_GUILESS_MAIN(TestLineEngine)
#include "tst_lineengine.moc"
