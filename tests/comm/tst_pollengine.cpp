// The poll engine over an in-memory link that plays a meter, with a virtual clock, running on a
// real QThread against a NotifyHub target on the test thread: notifications and log lines are
// recorded in the order the window would see them.

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/pollengine.h"
#include "comm/pollthreads.h"
#include "comm/seriallink.h"
#include "comm/tcplink.h"
#include "shell/settings.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

using namespace kvtx;

namespace {

// --- A meter as a register map -------------------------------------------------------------

struct FakeMeter
{
    std::array<std::uint16_t, 4096> regs{};

    void word(int reg, std::uint16_t v) { regs[std::size_t(reg)] = v; }
    void text(int reg, int bytes, const QByteArray& t)
    {
        QByteArray raw = t.left(bytes);
        raw.resize(bytes, '\0');
        for (int i = 0; i < bytes; i += 2)
            word(reg + i / 2, std::uint16_t(std::uint8_t(raw[i]) << 8 | std::uint8_t(raw[i + 1])));
    }
    void flt(int reg, float v)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        word(reg, std::uint16_t(bits >> 16));
        word(reg + 1, std::uint16_t(bits));
    }

    // Answer PDU (function code first).
    [[nodiscard]] QByteArray answer(std::uint8_t fn, std::uint16_t reg, std::uint16_t value) const
    {
        QByteArray pdu;
        if (fn == 4) {
            if (value == 0 || value > 125 || reg + value > int(regs.size()))
                return QByteArray::fromHex("8402");
            pdu.append(char(4)).append(char(2 * value));
            for (int i = 0; i < value; ++i)
                pdu.append(char(regs[reg + i] >> 8)).append(char(regs[reg + i] & 0xFF));
            return pdu;
        }
        if (fn == 5) {
            pdu.append(char(5)).append(char(reg >> 8)).append(char(reg)).append(char(value >> 8)).append(char(value));
            return pdu;
        }
        return QByteArray(1, char(fn | 0x80)).append(char(1));
    }
};

enum class Model { Kvt3, Kvt1, Unknown };

FakeMeter makeMeter(Model model)
{
    FakeMeter m;
    for (int i = 0; i < MeasuredCount; ++i)
        m.flt(6 + 2 * i, float(1.5 * (i + 1)));
    switch (model) {
    case Model::Kvt3:
        m.text(1888, 16, "KVT3 A");
        m.text(1896, 16, "QM4.0100");
        m.text(1904, 16, "QM12.0300");
        m.text(1792, 8, "KVT3 A");
        m.text(1808, 10, "1.23");
        m.word(2252, 0x0001);
        m.word(2261, 0x0102); // low byte 2
        m.word(2356, 502);
        m.text(2357, 16, "192.0.2.10");
        m.text(2365, 16, "192.0.2.1");
        m.text(2373, 16, "255.255.255.0");
        m.text(2381, 16, "192.0.2.254");
        m.word(2389, 0x024B);
        m.word(2390, 0x5654);
        m.word(2391, 0x330C);
        m.text(2393, 32, "KVT-Lab");
        m.text(2418, 32, "aux");
        m.text(2434, 12, "FW 3.1.4");
        m.word(1287, 0x0103); // relay bits 3
        m.word(496, 0x1801);
        break;
    case Model::Kvt1:
        m.text(1792, 16, "KVT1 Basic Meter");
        m.text(1808, 10, "2.05");
        m.word(2077, 0x0001);
        m.word(2086, 0x0000);
        m.word(2101, 0x001A);
        m.word(2102, 0x2B3C);
        m.word(2103, 0x4D5E);
        m.word(293, 0x0202); // relay bits 2
        break;
    case Model::Unknown:
        m.text(1888, 16, "MTR9 C");
        m.text(1792, 8, "MTR9 C");
        m.text(1808, 10, "0.90");
        break;
    }
    return m;
}

// --- The link ------------------------------------------------------------------------------

enum class Fault { None, Silence, NotWritable, ReadableButEmpty, Damaged };

// Plays the meter over TCP or RTU framing. Used by the engine's thread only; the test reads
// its record after that thread has ended.
class FakeLink final : public Link
{
public:
    FakeLink(LinkKind kind, FakeMeter meter, const Settings& settings)
        : m_kind(kind), m_meter(std::move(meter)), m_settings(settings)
    {
    }

    const LinkTraits& traits() const override
    {
        return m_kind == LinkKind::Tcp ? TcpLink::Traits() : SerialLink::Traits();
    }
    void open() override
    {
        opened = true;
        m_lastError = openError;
    }
    void configure() override {}
    int lastError() const override { return m_lastError; }
    QString connectedText() const override { return QStringLiteral("Connected... fake"); }
    QString linkName() const override
    {
        return m_kind == LinkKind::Tcp ? QStringLiteral("127.0.0.1") : QStringLiteral("DEV_") + QString::number(m_settings.deviceId());
    }
    std::uint8_t pollUnit() const override { return m_kind == LinkKind::Tcp ? 1 : m_settings.deviceId(); }

    SendOutcome send(std::span<const std::uint8_t> frame) override
    {
        if (closed)
            throw std::logic_error("link used after release");
        ++sends;
        if (sends == throwAtSend) {
            m_lastError = 104;
            throw std::runtime_error("link failed");
        }
        const QByteArray f(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
        frames << f;
        const bool tcp = m_kind == LinkKind::Tcp;
        auto at = [&f](int i) { return std::uint8_t(f[i]); };
        const int base = tcp ? 6 : 0;
        const std::uint8_t unit = at(base), fn = at(base + 1);
        const std::uint16_t reg = std::uint16_t(at(base + 2) << 8 | at(base + 3));
        const std::uint16_t value = std::uint16_t(at(base + 4) << 8 | at(base + 5));
        units << unit;
        trace << QStringLiteral("S:%1/%2/%3").arg(fn).arg(reg).arg(value);
        if (!tcp && ModbusCrc16(frame.first(6)) != std::uint16_t(at(6) | at(7) << 8))
            badCrc = true;

        const Fault fault = (faultRegister < 0 || faultRegister == reg) ? this->fault : Fault::None;
        if (fault == Fault::NotWritable) {
            trace.last() += QStringLiteral(" unsent");
            frames.removeLast();
            return {false, 0};
        }
        m_pending.reset();
        if (fault == Fault::Silence)
            return {true, 0};
        if (fault == Fault::ReadableButEmpty) {
            m_pending = QByteArray();
            return {true, 0};
        }
        const QByteArray pdu = m_meter.answer(fn, reg, value);
        QByteArray out;
        if (tcp) {
            out = f.left(4);
            out.append(char((pdu.size() + 1) >> 8)).append(char(pdu.size() + 1)).append(char(unit)).append(pdu);
        } else {
            out = QByteArray(1, char(unit)) + pdu;
            const std::uint16_t crc =
                ModbusCrc16(std::span(reinterpret_cast<const std::uint8_t*>(out.constData()), std::size_t(out.size())));
            out.append(char(crc & 0xFF)).append(char(crc >> 8));
        }
        if (fault == Fault::Damaged && damage)
            damage(out);
        if (strayFirst && (faultRegister < 0 || faultRegister == reg)) {
            // A whole frame answering something else comes first in the same read: on TCP an
            // earlier transaction's answer, on RTU the next address's.
            QByteArray stray = out;
            if (tcp) {
                stray[1] = char(std::uint8_t(stray[1]) - 1);
            } else {
                stray.chop(2);
                stray[0] = char(unit + 1);
                const std::uint16_t crc = ModbusCrc16(
                    std::span(reinterpret_cast<const std::uint8_t*>(stray.constData()), std::size_t(stray.size())));
                stray.append(char(crc & 0xFF)).append(char(crc >> 8));
            }
            out.prepend(stray);
        }
        m_pending = out;
        return {true, 0};
    }
    void unread(std::span<const std::uint8_t> bytes) override
    {
        m_pending = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    }

    ReceiveOutcome receive(std::span<std::uint8_t> into) override
    {
        if (closed)
            throw std::logic_error("link used after release");
        if (!m_pending)
            return {ReceiveStatus::NothingReadable, 0, 0};
        const QByteArray r = *m_pending;
        m_pending.reset();
        if (r.isEmpty())
            return {ReceiveStatus::ReadableButEmpty, 0, 0};
        const int n = int(std::min<qsizetype>(r.size(), qsizetype(into.size())));
        std::memcpy(into.data(), r.constData(), std::size_t(n));
        return {ReceiveStatus::Data, n, 0};
    }

    void discardInput() override
    {
        trace << QStringLiteral("D");
        if (clock)
            discardTicks << clock->tickMs();
    }
    void close() override
    {
        ++closes;
        closed = true;
    }

    // Set up by the test before the engine runs.
    int openError = 0;
    int throwAtSend = -1; // 1-based index of the send that throws
    Fault fault = Fault::None;
    int faultRegister = -1; // the fault applies to requests for this register only (-1: all)
    std::function<void(QByteArray&)> damage; // Fault::Damaged: what happens to the answer frame
    bool strayFirst = false; // a stray frame comes before the answer (faultRegister applies)
    PollEnv* clock = nullptr; // when set, the tick of every discard step is kept

    // Record, read after the engine's thread has ended.
    bool opened = false;
    bool closed = false;
    int closes = 0;
    int sends = 0;
    bool badCrc = false;
    QList<QByteArray> frames;
    QList<std::uint8_t> units;
    QStringList trace;
    QList<qint64> discardTicks;

private:
    LinkKind m_kind;
    FakeMeter m_meter;
    const Settings& m_settings;
    std::optional<QByteArray> m_pending;
    int m_lastError = 0;
};

// Virtual time. A wait for work first lets the test thread handle everything posted so far (as
// the window does while the poll thread sleeps); a request put by then ends the wait at once,
// otherwise the clock jumps to the first tick past the due one. With holdClock the wait is the
// mailbox's real one and the clock stands still, so only a put or a stop can end it. Runs a
// given number of loop passes.
class FakeEnv final : public PollEnv
{
public:
    explicit FakeEnv(int passes) : m_passLimit(passes) {}
    qint64 tickMs() override { return m_tick; }
    void waitForWork(qint64 dueTick, quint64 putsSeen) override
    {
        ++waits;
        if (onWait)
            onWait(waits);
        if (holdClock) {
            const QDeadlineTimer safety(10000); // only so that a lost wake-up fails instead of hanging
            mailbox->waitForRequest(safety, putsSeen, [this] { return m_stop.load(); });
            if (safety.hasExpired())
                heldWaitExpired = true;
            return;
        }
        if (hub) {
            ++catchUps;
            hub->callOnGui([] {});
        }
        if (mailbox && mailbox->putCount() != putsSeen)
            return;
        if (dueTick >= 0)
            m_tick = std::max(m_tick, dueTick + 1);
    }
    bool stopRequested() override { return m_stop.load() || m_passes++ >= m_passLimit; }
    void requestStop() override
    {
        m_stop = true;
        stopRequestedBySelf = true;
    }
    // Test thread: the window's stop request, as RequestPollStop makes it.
    void requestStopFromWindow()
    {
        m_stop = true;
        mailbox->wakePollThreads();
    }

    NotifyHub* hub = nullptr; // set by Rig::run
    Mailbox* mailbox = nullptr;
    bool holdClock = false;
    bool stopRequestedBySelf = false;
    bool heldWaitExpired = false;
    int waits = 0;
    int catchUps = 0;                 // synchronous calls made by the waits
    std::function<void(int)> onWait; // on the poll thread, with the number of the wait

private:
    qint64 m_tick = 1000000;
    int m_passLimit;
    int m_passes = 0;
    std::atomic<bool> m_stop{false};
};

// The window's side: records notifications ("code:param", activity as its character) and log
// lines ("L:text") in arrival order, and runs the poll thread's synchronous calls.
class Recorder : public QObject
{
public:
    QStringList entries;
    std::function<void(const QString&)> onEntry; // runs on the test thread
    int syncCalls = 0;                            // synchronous calls run (log lines, takes)

    void add(const QString& entry)
    {
        entries << entry;
        if (onEntry)
            onEntry(entry);
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == WM_POLL_NOTIFY) {
            const auto* n = static_cast<NotifyEvent*>(e);
            add(n->code() == PN_ACTIVITY ? QStringLiteral("60:") + QChar(n->param())
                                         : QStringLiteral("%1:%2").arg(n->code()).arg(n->param()));
            return true;
        }
        if (e->type() == SYNC_CALL_EVENT) {
            ++syncCalls;
            static_cast<SyncCallEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

struct Rig
{
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    Mailbox mailbox;
    Recorder rec;

    Rig()
    {
        hub.setTarget(&rec);
        hub.setLogSink([this](const QString& line) { rec.add(QStringLiteral("L:") + line); });
        image.setDataFolder(QStringLiteral("PRESET/"));
    }
    ~Rig() { hub.setTarget(nullptr); }

    // Runs the engine on its own thread until it ends; the test thread serves its calls.
    bool run(Link& link, FakeEnv& env)
    {
        env.hub = &hub;
        env.mailbox = &mailbox;
        const PollContext context{settings, image, hub, mailbox};
        std::unique_ptr<QThread> thread(QThread::create([&] {
            PollEngine engine(context, link, env);
            engine.Execute();
        }));
        QEventLoop loop;
        QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        thread->start();
        loop.exec();
        const bool finished = thread->wait(5000);
        QCoreApplication::sendPostedEvents(&rec);
        return finished;
    }
};

LinkKind kindOf(const QString& link) { return link == QLatin1String("tcp") ? LinkKind::Tcp : LinkKind::Rtu; }

// The entries of the first measurement cycle: from "60:>" up to the next pass or the end.
QStringList firstCycle(const QStringList& entries)
{
    const qsizetype start = entries.indexOf(QStringLiteral("60:>"));
    if (start < 0)
        return {};
    QStringList out;
    for (qsizetype i = start; i < entries.size(); ++i) {
        if (i > start && (entries[i] == QLatin1String("60:*") || entries[i].startsWith(QLatin1String("L:Ending"))))
            break;
        out << entries[i];
    }
    return out;
}

QStringList after(const QStringList& entries, const QString& marker)
{
    const qsizetype i = entries.indexOf(marker);
    return i < 0 ? QStringList{} : entries.mid(i + 1);
}

} // namespace

Q_DECLARE_METATYPE(Model)
Q_DECLARE_METATYPE(Fault)

class TestPollEngine : public QObject
{
    Q_OBJECT

private slots:
    void connectionAndCycleOrder_data();
    void connectionAndCycleOrder();
    void identification_data();
    void identification();
    void kvt3NetworkInformation();
    void measuredValuesAndBlocks_data();
    void measuredValuesAndBlocks();
    void failedExchanges_data();
    void failedExchanges();
    void damagedAnswers_data();
    void damagedAnswers();
    void strayFrameBeforeTheAnswerIsReadPast_data();
    void strayFrameBeforeTheAnswerIsReadPast();
    void manualRequestLogsDamagedAnswerAsItCame();
    void measurementPeriod_data();
    void measurementPeriod();
    void loggedRequestGoesBeforeDueCycle();
    void quietRequests();
    void secondRequestReplacesFirst();
    void unknownCommandStateSuspendsMeasuring();
    void mailboxFlagsWaitingRequest();
    void takeRoundTripOnlyForWaitingRequest_data();
    void takeRoundTripOnlyForWaitingRequest();
    void rtuDeviceAddressReadPerRequest();
    void connectionError_data();
    void connectionError();
    void initializationError_data();
    void initializationError();
    void noWindowDoesNotBlock();
    void waitingThreadWakes_data();
    void waitingThreadWakes();
    void threadWaitEndsOnPutAndStop();
};

void TestPollEngine::connectionAndCycleOrder_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<Model>("model");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("requests");

    QTest::newRow("tcp kvt3") << "tcp" << Model::Kvt3
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... fake",
                       "78:0", "77:0", "20:3", "78:0", "77:0", "41:1", "78:0", "77:0", "42:2", "78:0", "77:0", "30:4",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "2:3", "78:0", "77:0", "1:0",
                       "L:Ending ModbusTCP...", "70:0"}
        << QStringList{"S:4/1888/40", "S:4/2252/1", "S:4/2261/1", "S:4/2355/90", "S:4/1792/32",
                       "D", "S:4/6/70", "S:4/1286/70", "S:4/496/16"};
    QTest::newRow("tcp kvt1") << "tcp" << Model::Kvt1
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... fake",
                       "78:0", "77:0", "78:0", "77:0", "20:1", "78:0", "77:0", "41:1", "78:0", "77:0", "42:0",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "3:2", "1:0",
                       "L:Ending ModbusTCP...", "70:0"}
        << QStringList{"S:4/1888/40", "S:4/1792/32", "S:4/2077/1", "S:4/2086/1", "S:4/2095/9",
                       "D", "S:4/6/70", "S:4/286/16"};
    QTest::newRow("rtu kvt3") << "rtu" << Model::Kvt3
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connected... fake", "77:1",
                       "78:0", "77:0", "20:3", "78:0", "77:0", "41:1", "78:0", "77:0", "42:2", "78:0", "77:0", "30:4",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0", "77:0", "2:3", "78:0", "77:0",
                       "L:Ending ModbusRTU...", "70:0"}
        << QStringList{"S:4/1888/40", "S:4/2252/1", "S:4/2261/1", "S:4/2355/90", "S:4/1792/32",
                       "D", "S:4/6/70", "S:4/1286/70", "S:4/496/16"};
    QTest::newRow("rtu kvt1") << "rtu" << Model::Kvt1
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connected... fake", "77:1",
                       "78:0", "77:0", "78:0", "77:0", "20:1", "78:0", "77:0", "41:1", "78:0", "77:0", "42:0",
                       "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0", "77:0", "3:2",
                       "L:Ending ModbusRTU...", "70:0"}
        << QStringList{"S:4/1888/40", "S:4/1792/32", "S:4/2077/1", "S:4/2086/1",
                       "D", "S:4/6/70", "S:4/286/16"};
    QTest::newRow("tcp unknown") << "tcp" << Model::Unknown
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... fake",
                       "78:0", "77:0", "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "3:0", "1:0",
                       "L:Ending ModbusTCP...", "70:0"}
        << QStringList{"S:4/1888/40", "S:4/1792/32", "D", "S:4/6/70", "S:4/286/16"};
}

void TestPollEngine::connectionAndCycleOrder()
{
    QFETCH(QString, link);
    QFETCH(Model, model);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, requests);

    Rig rig;
    rig.settings.setDeviceId(7);
    FakeLink fake(kindOf(link), makeMeter(model), rig.settings);
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(rig.rec.entries, expected);
    QCOMPARE(fake.trace, requests);
    QCOMPARE(fake.closes, 1);
    QVERIFY(!fake.badCrc);
    // Identification and polling go to unit 1 on TCP and to the device address on RTU.
    for (const std::uint8_t unit : std::as_const(fake.units))
        QCOMPARE(int(unit), link == "tcp" ? 1 : 7);
    if (link == "tcp") {
        // Transaction identifiers run 0, 1, 2, ... from the first frame of the connection.
        for (int i = 0; i < fake.frames.size(); ++i)
            QCOMPARE(int(DecodeWord(std::span(reinterpret_cast<const std::uint8_t*>(fake.frames[i].constData()), 12), 0)), i);
    } else {
        for (const QByteArray& f : std::as_const(fake.frames))
            QCOMPARE(f.size(), 8);
    }
}

void TestPollEngine::identification_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("text1888");
    QTest::addColumn<QByteArray>("text1792"); // 16 bytes from register 1792
    QTest::addColumn<QList<int>>("identified");
    QTest::addColumn<QStringList>("unitIdent");
    QTest::addColumn<QString>("family"); // empty: DataFolder keeps its value
    QTest::addColumn<QString>("mainUnitText");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<int>("infoCode"); // 2 for a modular unit, 3 otherwise

    const QString oldMac = QStringLiteral("OLD MAC");
    const QString kvt1Mac = QStringLiteral("00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)");

    QTest::newRow("tcp kvt3") << "tcp" << QByteArray("KVT3 A") << QByteArray("KVT3 A") << QList<int>{0, 3}
                              << QStringList{"KVT3 A", "QM4.0100", "QM12.0300", "", ""} << "KVT3"
                              << "KVT3 A.9.87" << oldMac << 2;
    QTest::newRow("rtu kvt3") << "rtu" << QByteArray("KVT3 A") << QByteArray("KVT3 A") << QList<int>{0, 3}
                              << QStringList{"KVT3 A", "QM4.0100", "QM12.0300", "", ""} << "KVT3"
                              << "KVT3 A.9.87" << oldMac << 2;
    QTest::newRow("tcp kvt1") << "tcp" << QByteArray() << QByteArray("KVT1 Basic Meter") << QList<int>{0, 1}
                              << QStringList{"KVT1 Basic Meter", "Internal", "", "", ""} << "KVT1"
                              << "KVT1 Bas.9.87" << kvt1Mac << 3;
    QTest::newRow("rtu kvt1 keeps mac") << "rtu" << QByteArray() << QByteArray("KVT1 Basic Meter") << QList<int>{0, 1}
                                        << QStringList{"KVT1 Basic Meter", "Internal", "", "", ""} << "KVT1"
                                        << "KVT1 Bas.9.87" << oldMac << 3;
    // Not identified: TCP clears the module entries at its start, RTU leaves them.
    QTest::newRow("tcp unknown") << "tcp" << QByteArray("MTR9 C") << QByteArray("MTR9 C") << QList<int>{0}
                                 << QStringList{"OLD0", "", "", "", ""} << "" << "MTR9 C.9.87" << oldMac << 3;
    QTest::newRow("rtu unknown") << "rtu" << QByteArray("MTR9 C") << QByteArray("MTR9 C") << QList<int>{0}
                                 << QStringList{"OLD0", "OLD1", "OLD2", "OLD3", "OLD4"} << "" << "MTR9 C.9.87"
                                 << oldMac << 3;
    QTest::newRow("substring counts") << "tcp" << QByteArray("XKVT3") << QByteArray("X") << QList<int>{0, 3}
                                      << QStringList{"XKVT3", "QM4.0100", "QM12.0300", "", ""} << "KVT3"
                                      << "X.9.87" << oldMac << 2;
    QTest::newRow("case counts") << "tcp" << QByteArray("kvt3") << QByteArray("kvt1") << QList<int>{0}
                                 << QStringList{"OLD0", "", "", "", ""} << "" << "kvt1.9.87" << oldMac << 3;
    // Both family words: the KVT1 branch overwrites the texts and the folder, the map stays modular.
    QTest::newRow("kvt3 with kvt1 text") << "tcp" << QByteArray("KVT3 A") << QByteArray("KVT1 X") << QList<int>{0, 3, 1}
                                         << QStringList{"KVT1 X", "Internal", "", "", ""} << "KVT1" << "KVT1 X.9.87"
                                         << kvt1Mac << 2;
}

void TestPollEngine::identification()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, text1888);
    QFETCH(QByteArray, text1792);
    QFETCH(QList<int>, identified);
    QFETCH(QStringList, unitIdent);
    QFETCH(QString, family);
    QFETCH(QString, mainUnitText);
    QFETCH(QString, mac);
    QFETCH(int, infoCode);

    FakeMeter meter = makeMeter(Model::Kvt1); // KVT1 registers present; texts decide the family
    FakeMeter kvt3 = makeMeter(Model::Kvt3);
    for (int r = 1888; r < 1928; ++r)
        meter.word(r, kvt3.regs[r]);
    meter.text(1888, 16, text1888);
    meter.text(1792, 16, text1792);
    meter.text(1808, 10, "9.87");
    meter.word(1287, 0x0001);
    meter.word(293, 0x0002);

    Rig rig;
    rig.settings.setDeviceId(5);
    for (int i = 0; i < 5; ++i)
        rig.image.setUnitIdent(i, QStringLiteral("OLD%1").arg(i));
    rig.image.setMainUnitMac(QStringLiteral("OLD MAC"));
    FakeLink fake(kindOf(link), meter, rig.settings);
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    QList<int> posted;
    for (const QString& e : std::as_const(rig.rec.entries))
        if (e.startsWith(QLatin1String("20:")))
            posted << e.mid(3).toInt();
    QCOMPARE(posted, identified);
    const auto idents = rig.image.unitIdents();
    QCOMPARE(QStringList(idents.begin(), idents.end()), unitIdent);
    const QString linkName = link == "tcp" ? QStringLiteral("127.0.0.1") : QStringLiteral("DEV_5");
    QCOMPARE(rig.image.dataFolder(), family.isEmpty() ? QStringLiteral("PRESET/") : DeviceDataFolder(family, linkName));
    if (!family.isEmpty())
        QVERIFY(rig.image.dataFolder().endsWith(QStringLiteral("/Kestrimo/%1/%2/").arg(family, linkName)));
    QCOMPARE(rig.image.mainUnitText(), mainUnitText);
    QCOMPARE(rig.image.mainUnitMac(), mac);
    // The information map follows the identification: PN_MODULE_INFO or PN_UNIT_INFO, never both.
    const QStringList cycle = firstCycle(rig.rec.entries);
    QVERIFY2(cycle.contains(QStringLiteral("%1:%2").arg(infoCode).arg(infoCode == 2 ? 1 : 2)), qPrintable(cycle.join(' ')));
    for (const QString& e : std::as_const(rig.rec.entries))
        QVERIFY2(!e.startsWith(QStringLiteral("%1:").arg(infoCode == 2 ? 3 : 2)), qPrintable(e));
}

void TestPollEngine::kvt3NetworkInformation()
{
    Rig rig;
    FakeLink fake(LinkKind::Rtu, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(0);
    QVERIFY(rig.run(fake, env));

    const NetInfoData net = rig.image.netInfo();
    QCOMPARE(net.NetPort, 502);
    QCOMPARE(net.NetIp, QStringLiteral("192.0.2.10"));
    QCOMPARE(net.NetRemoteIp, QStringLiteral("192.0.2.1"));
    QCOMPARE(net.NetSubnet, QStringLiteral("255.255.255.0"));
    QCOMPARE(net.NetGateway, QStringLiteral("192.0.2.254"));
    QCOMPARE(net.NetMac, QStringLiteral("02:4B:56:54:33:0C"));
    QCOMPARE(net.NetSsid, QStringLiteral("KVT-Lab"));
    QCOMPARE(net.NetAuxText, QStringLiteral("aux"));
    QCOMPARE(net.NetFirmware, QStringLiteral("FW 3.1.4"));
    QVERIFY(rig.rec.entries.contains(QStringLiteral("30:4")));
    // No loop pass: nothing measured, but the run phase is entered and left.
    QVERIFY(!rig.rec.entries.contains(QStringLiteral("60:*")));
    QCOMPARE(rig.rec.entries.mid(rig.rec.entries.size() - 5),
             (QStringList{"L:Running...", "71:0", "73:0", "L:Ending ModbusRTU...", "70:0"}));
}

void TestPollEngine::measuredValuesAndBlocks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<Model>("model");
    QTest::newRow("tcp kvt3") << "tcp" << Model::Kvt3;
    QTest::newRow("rtu kvt3") << "rtu" << Model::Kvt3;
    QTest::newRow("tcp kvt1") << "tcp" << Model::Kvt1;
    QTest::newRow("rtu kvt1") << "rtu" << Model::Kvt1;
}

void TestPollEngine::measuredValuesAndBlocks()
{
    QFETCH(QString, link);
    QFETCH(Model, model);
    const LinkKind kind = kindOf(link);
    const int d = dataStart(kind);

    Rig rig;
    FakeMeter meter = makeMeter(model);
    // Recognisable register contents in the unit-information and module blocks.
    for (int r = 286; r < 302; ++r)
        meter.word(r, std::uint16_t(0xA000 + r - 286));
    for (int r = 1286; r < 1356; ++r)
        meter.word(r, std::uint16_t(0xB000 + r - 1286));
    for (int r = 496; r < 512; ++r)
        meter.word(r, std::uint16_t(0xC000 + r - 496));
    FakeLink fake(kind, meter, rig.settings);
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    const MeasuredArray values = rig.image.measured();
    for (int i = 0; i < MeasuredCount; ++i) {
        const bool kilo = (i >= P01 && i <= S0T) || i >= IAE;
        QCOMPARE(values[i], 1.5 * (i + 1) * (kilo ? 1000 : 1));
    }

    // The blocks are copies of the receive buffer from the first byte of the response frame.
    const RawBlock info = rig.image.infoBlock();
    if (model == Model::Kvt3) {
        const int length = d + 140; // 149 on TCP, 143 on RTU
        QCOMPARE(int(info[d - 2]), 4);
        QCOMPARE(int(info[d - 1]), 140);
        for (int j = 0; j < 70; ++j) {
            QCOMPARE(int(info[d + 2 * j]), 0xB0);
            QCOMPARE(int(info[d + 2 * j + 1]), j);
        }
        for (int i = length; i < RawBlockSize; ++i)
            QCOMPARE(int(info[i]), 0);
        const RawBlock module = rig.image.moduleBlock();
        QCOMPARE(int(module[d - 1]), 32);
        for (int i = d; i < 20; ++i)
            QCOMPARE(int(module[i]), (i - d) % 2 == 0 ? 0xC0 : (i - d) / 2);
        for (int i = 20; i < RawBlockSize; ++i)
            QCOMPARE(int(module[i]), 0);
    } else {
        // 70 bytes are kept although the response is shorter: the rest is what the measurement
        // response of the same cycle left in the buffer.
        const int own = d + 32 + (kind == LinkKind::Rtu ? 2 : 0); // the RTU frame ends with its CRC
        for (int j = 0; j < 16; ++j)
            QCOMPARE(int(info[d + 2 * j + 1]), j);
        for (int i = own; i < 70; ++i) {
            const int k = i - d; // data byte of the measurement response
            const int value = (k / 4) + 1;
            std::uint32_t bits = 0;
            const float f = float(1.5 * value);
            std::memcpy(&bits, &f, 4);
            QCOMPARE(int(info[i]), int((bits >> (8 * (3 - k % 4))) & 0xFF));
        }
        for (int i = 70; i < RawBlockSize; ++i)
            QCOMPARE(int(info[i]), 0);
    }
}

void TestPollEngine::failedExchanges_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("cycle");

    // KVT3 identification sends five requests (counter 0..4); the measurement read carries 5.
    QTest::newRow("tcp silence") << "tcp" << Fault::Silence
        << QStringList{"60:>", "78:0", "77:-2000006", "60:<", "78:0", "77:0", "2:3", "78:0", "77:0", "1:0"};
    QTest::newRow("rtu silence") << "rtu" << Fault::Silence
        << QStringList{"60:>", "78:0", "77:1", "60:<", "1:0", "78:0", "77:0", "2:3", "78:0", "77:0"};
    QTest::newRow("tcp not writable") << "tcp" << Fault::NotWritable
        << QStringList{"60:>", "78:-1000005", "77:-2000006", "60:<", "78:0", "77:0", "2:3", "78:0", "77:0", "1:0"};
    QTest::newRow("rtu not writable") << "rtu" << Fault::NotWritable
        << QStringList{"60:>", "78:-1000005", "77:1", "60:<", "1:0", "78:0", "77:0", "2:3", "78:0", "77:0"};
    QTest::newRow("rtu readable but empty") << "rtu" << Fault::ReadableButEmpty
        << QStringList{"60:>", "78:0", "77:-2000006", "60:<", "1:0", "78:0", "77:0", "2:3", "78:0", "77:0"};
}

void TestPollEngine::failedExchanges()
{
    QFETCH(QString, link);
    QFETCH(Fault, fault);
    QFETCH(QStringList, cycle);

    Rig rig;
    MeasuredArray previous{};
    previous.fill(42.0);
    rig.image.setMeasured(previous);
    FakeLink fake(kindOf(link), makeMeter(Model::Kvt3), rig.settings);
    fake.fault = fault;
    fake.faultRegister = 6;
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(firstCycle(rig.rec.entries), cycle);
    // The buffer was cleared before the read: no answer means 35 zeros, announced as usual.
    const MeasuredArray values = rig.image.measured();
    for (double v : values)
        QCOMPARE(v, 0.0);
}

using Damage = std::function<void(QByteArray&)>;
Q_DECLARE_METATYPE(Damage)

void TestPollEngine::damagedAnswers_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("reg");
    QTest::addColumn<Damage>("damage");

    const Damage wrongTransaction = [](QByteArray& f) { f[1] = char(f[1] + 1); };
    const Damage wrongUnit = [](QByteArray& f) { f[6] = char(f[6] + 1); };
    const Damage wrongAddress = [](QByteArray& f) {
        // Another device's answer, with a CRC that fits it.
        f.chop(2);
        f[0] = char(f[0] + 1);
        const std::uint16_t crc =
            ModbusCrc16(std::span(reinterpret_cast<const std::uint8_t*>(f.constData()), std::size_t(f.size())));
        f.append(char(crc & 0xFF)).append(char(crc >> 8));
    };
    const Damage badCrc = [](QByteArray& f) { f[f.size() - 1] = char(f[f.size() - 1] ^ 0x40); };
    const Damage shortByOne = [](QByteArray& f) { f.chop(1); };
    const Damage longByOne = [](QByteArray& f) { f.append('\0'); };
    const Damage tcpException = [](QByteArray& f) { f = f.left(5) + QByteArray::fromHex("030184 04"); };

    QTest::newRow("tcp measurement, wrong transaction") << "tcp" << 6 << wrongTransaction;
    QTest::newRow("tcp measurement, wrong unit") << "tcp" << 6 << wrongUnit;
    QTest::newRow("tcp measurement, short") << "tcp" << 6 << shortByOne;
    QTest::newRow("tcp measurement, long") << "tcp" << 6 << longByOne;
    QTest::newRow("tcp measurement, exception") << "tcp" << 6 << tcpException;
    QTest::newRow("rtu measurement, bad crc") << "rtu" << 6 << badCrc;
    QTest::newRow("rtu measurement, wrong address") << "rtu" << 6 << wrongAddress;
    QTest::newRow("tcp module information, wrong transaction") << "tcp" << 1286 << wrongTransaction;
    QTest::newRow("rtu module information, bad crc") << "rtu" << 1286 << badCrc;
    QTest::newRow("rtu module block, short") << "rtu" << 496 << shortByOne;
    QTest::newRow("tcp identification, wrong unit") << "tcp" << 1888 << wrongUnit;
    QTest::newRow("rtu relay availability, bad crc") << "rtu" << 2252 << badCrc;
    QTest::newRow("tcp network information, long") << "tcp" << 2355 << longByOne;
}

// A damaged answer is no answer: it is reported as "bad message" (74), its read decodes nothing
// (measured values 0.0, blocks and texts keep what they held), and the cycle goes on as usual.
void TestPollEngine::damagedAnswers()
{
    QFETCH(QString, link);
    QFETCH(int, reg);
    QFETCH(Damage, damage);
    const int d = dataStart(kindOf(link));

    Rig rig;
    MeasuredArray previous{};
    previous.fill(42.0);
    rig.image.setMeasured(previous);
    std::array<std::uint8_t, 160> oldInfo{};
    oldInfo.fill(0xEE);
    oldInfo[std::size_t(d + 3)] = 0x02; // relay bits of the kept block
    rig.image.setInfoBlock(oldInfo.data(), int(oldInfo.size()));
    rig.image.setModuleBlock(oldInfo.data(), 20);
    NetInfoData oldNet;
    oldNet.NetIp = QStringLiteral("OLD IP");
    rig.image.setNetInfo(oldNet);
    for (int i = 0; i < 5; ++i)
        rig.image.setUnitIdent(i, QStringLiteral("OLD%1").arg(i));

    FakeLink fake(kindOf(link), makeMeter(Model::Kvt3), rig.settings);
    fake.fault = Fault::Damaged;
    fake.faultRegister = reg;
    fake.damage = damage;
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    // Exactly one receive failed, with 74, and nothing else did.
    QCOMPARE(rig.rec.entries.count(QStringLiteral("77:74")), 1);
    const auto results = std::count_if(rig.rec.entries.cbegin(), rig.rec.entries.cend(), [](const QString& e) {
        return e.startsWith(QLatin1String("77:")) && e != QLatin1String("77:0") && e != QLatin1String("77:1");
    });
    QCOMPARE(int(results), 1);
    QCOMPARE(rig.rec.entries.count(QStringLiteral("1:0")), 1); // the cycle is still announced
    // The line statistics count it as one damaged answer among the reads, which all had answers.
    const LineStatsSnapshot stats = rig.image.lineStats().snapshot(0);
    QCOMPARE(stats.errors[size_t(LineErrorKind::Damaged)], quint64(1));
    QCOMPARE(stats.exchanges, stats.answered + 1);
    QCOMPARE(stats.responseCount, stats.exchanges);
    QCOMPARE(stats.connects, quint64(1));

    const MeasuredArray values = rig.image.measured();
    QCOMPARE(values[V01] == 0.0, reg == 6);
    if (reg == 6) {
        for (double v : values)
            QCOMPARE(v, 0.0);
    }
    const RawBlock info = rig.image.infoBlock();
    const QStringList cycle = firstCycle(rig.rec.entries);
    if (reg == 1286) {
        QCOMPARE(int(info[std::size_t(d)]), 0xEE); // the old block stays
        QVERIFY2(cycle.contains(QStringLiteral("2:2")), qPrintable(cycle.join(' '))); // its relay bits
    } else if (reg != 1888) {
        QCOMPARE(int(info[std::size_t(d - 1)]), 140); // this cycle's answer
        QVERIFY2(cycle.contains(QStringLiteral("2:3")), qPrintable(cycle.join(' ')));
    }
    // (Without identification the module block is not read at all.)
    QCOMPARE(int(rig.image.moduleBlock()[std::size_t(d)]), reg == 496 || reg == 1888 ? 0xEE : 0x18);
    QCOMPARE(rig.image.netInfo().NetIp,
             reg == 2355 || reg == 1888 ? QStringLiteral("OLD IP") : QStringLiteral("192.0.2.10"));
    if (reg == 1888) {
        // Not identified: no KVT3 texts, no KVT3 folder, polled with the basic map.
        const auto idents = rig.image.unitIdents();
        QCOMPARE(idents[0], QStringLiteral("OLD0"));
        QVERIFY(!rig.rec.entries.contains(QStringLiteral("20:3")));
        QVERIFY2(cycle.contains(QStringLiteral("3:0")), qPrintable(cycle.join(' ')));
    } else {
        QCOMPARE(rig.image.unitIdents()[0], QStringLiteral("KVT3 A"));
    }
    // The relay whose availability could not be read is not offered.
    if (reg == 2252)
        QVERIFY(rig.rec.entries.contains(QStringLiteral("41:0")));
    else if (reg != 1888)
        QVERIFY(rig.rec.entries.contains(QStringLiteral("41:1")));
}

void TestPollEngine::strayFrameBeforeTheAnswerIsReadPast_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("reg");
    QTest::newRow("tcp measurement") << "tcp" << 6;
    QTest::newRow("rtu measurement") << "rtu" << 6;
    QTest::newRow("rtu module information") << "rtu" << 1286;
}

// A late answer or a neighbour's in front of the answer is read past: the answer after it is
// taken, and the stray one is counted, not reported as a failed exchange.
void TestPollEngine::strayFrameBeforeTheAnswerIsReadPast()
{
    QFETCH(QString, link);
    QFETCH(int, reg);
    Rig rig;
    FakeLink fake(kindOf(link), makeMeter(Model::Kvt3), rig.settings);
    fake.strayFirst = true;
    fake.faultRegister = reg;
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    const QStringList cycle = firstCycle(rig.rec.entries);
    QVERIFY2(!rig.rec.entries.contains(QStringLiteral("77:74")), qPrintable(cycle.join(' ')));
    QVERIFY2(cycle.contains(QStringLiteral("2:3")), qPrintable(cycle.join(' '))); // the module block's relay bits
    QCOMPARE(rig.image.measured()[V01], 1.5);
    const LineStatsSnapshot stats = rig.image.lineStats().snapshot(0);
    QCOMPARE(stats.strayFrames, quint64(1));
    QCOMPARE(stats.exchanges, stats.answered);
}

void TestPollEngine::manualRequestLogsDamagedAnswerAsItCame()
{
    // The command tool is a diagnostic tool: the answer is logged as it came, and its receive
    // result is the link's, not a verdict on the answer.
    Rig rig;
    rig.mailbox.put(1, 4, 2252, 1, 1);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    fake.fault = Fault::Damaged;
    fake.faultRegister = 2252;
    bool identified = false;
    fake.damage = [&identified](QByteArray& f) {
        if (identified)
            f[6] = char(9); // another unit
        identified = true;
    };
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));
    const QStringList run = after(rig.rec.entries, QStringLiteral("73:0"));
    QCOMPARE(run.mid(0, 8), (QStringList{"60:*", "60:1", "78:0", "L:00 05 00 00 00 06 01 04 08 CC 00 01", "77:0",
                                         "L:Received 11  ", "L:00 05 00 00 00 05 09 04 02 00 01 ",
                                         "L:" + QString(11, ' ')}));
}

void TestPollEngine::measurementPeriod_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("period");
    QTest::newRow("tcp 850 ms") << "tcp" << 850;
    QTest::newRow("rtu 600 ms") << "rtu" << 600;
}

void TestPollEngine::measurementPeriod()
{
    QFETCH(QString, link);
    QFETCH(int, period);

    Rig rig;
    FakeLink fake(kindOf(link), makeMeter(Model::Kvt1), rig.settings);
    FakeEnv env(5); // cycle, wait, cycle, wait, cycle
    fake.clock = &env;
    QVERIFY(rig.run(fake, env));

    // A cycle starts at the first tick strictly past the previous discard step + the period;
    // between cycles the thread sleeps once, without passes of its own.
    const qint64 t0 = fake.discardTicks.value(0);
    const QList<qint64> expectedTicks{t0, t0 + period + 1, t0 + 2 * (period + 1)};
    QCOMPARE(fake.discardTicks, expectedTicks);
    QCOMPARE(env.waits, 2);

    // One '*' between cycles, not one per pass; every other notification as before.
    const QStringList cycle = link == QLatin1String("tcp")
        ? QStringList{"60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "3:2", "1:0"}
        : QStringList{"60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0", "77:0", "3:2"};
    const QString ending = link == QLatin1String("tcp") ? "L:Ending ModbusTCP..." : "L:Ending ModbusRTU...";
    const QStringList expected = cycle + cycle + cycle + QStringList{ending, QStringLiteral("70:0")};
    QCOMPARE(after(rig.rec.entries, QStringLiteral("73:0")), expected);
}

void TestPollEngine::loggedRequestGoesBeforeDueCycle()
{
    Rig rig;
    rig.mailbox.put(1, 4, 2252, 1, 1);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(2);
    QVERIFY(rig.run(fake, env));

    // The first measurement is due on the first pass, but the request is sent first; the
    // sixth request of the connection carries transaction identifier 5.
    const QStringList expected{"60:*", "60:1", "78:0", "L:00 05 00 00 00 06 01 04 08 CC 00 01", "77:0",
                               "L:Received 11  ", "L:00 05 00 00 00 05 01 04 02 00 01 ", "L:" + QString(11, ' '),
                               "60:*", "60:>"};
    QCOMPARE(after(rig.rec.entries, QStringLiteral("73:0")).mid(0, expected.size()), expected);
    QCOMPARE(rig.mailbox.peek().State, 0);
}

void TestPollEngine::quietRequests()
{
    Rig rig;
    FakeLink fake(LinkKind::Rtu, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(4);
    rig.mailbox.put(1, 5, 0, 0xFF00, 2);
    // A second quiet request, placed after the cycle (the thread then waits), reads past the
    // register map.
    int stars = 0;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("60:*") && ++stars == 3)
            rig.mailbox.put(1, 4, 4095, 2, 2);
    };
    QVERIFY(rig.run(fake, env));

    // Only an exception text is logged; the answer itself is not. The second request ends the
    // wait at once: the clock has not moved on towards the next cycle.
    QCOMPARE(after(rig.rec.entries, QStringLiteral("73:0")),
             (QStringList{"60:*", "60:2", "78:0", "77:0", "60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0",
                          "77:0", "2:3", "78:0", "77:0", "60:*", "60:2", "78:0", "77:0",
                          "L:Error: Illegal data address", "L:Ending ModbusRTU...", "70:0"}));
    QCOMPARE(env.tickMs(), 1000000);
    QVERIFY(fake.trace.contains(QStringLiteral("S:5/0/65280")));
    QVERIFY(fake.trace.contains(QStringLiteral("S:4/4095/2")));
}

void TestPollEngine::secondRequestReplacesFirst()
{
    Rig rig;
    rig.mailbox.put(1, 4, 2252, 1, 1);
    rig.mailbox.put(1, 5, 1, 0x0000, 2);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(3);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(fake.trace.count(QStringLiteral("S:4/2252/1")), 1); // the identification read only
    QCOMPARE(fake.trace.count(QStringLiteral("S:5/1/0")), 1);
    QCOMPARE(rig.rec.entries.count(QStringLiteral("60:1")), 0);
    QCOMPARE(rig.rec.entries.count(QStringLiteral("60:2")), 1);
}

void TestPollEngine::unknownCommandStateSuspendsMeasuring()
{
    Rig rig;
    rig.mailbox.put(1, 4, 6, 2, 7);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(5);
    // The third wait: the window puts a new request (on the GUI thread).
    env.onWait = [&](int n) {
        if (n == 3)
            rig.hub.callOnGui([&] { rig.mailbox.put(1, 4, 2252, 1, 2); });
    };
    QVERIFY(rig.run(fake, env));

    // Passes 1-3 only wait although a measurement is due; pass 4 sends the new request and
    // clears the state, pass 5 measures.
    const QStringList run = after(rig.rec.entries, QStringLiteral("73:0"));
    QCOMPARE(run.mid(0, 6), (QStringList{"60:*", "60:2", "78:0", "77:0", "60:*", "60:>"}));
    QCOMPARE(env.waits, 3);
    QVERIFY(!fake.trace.contains(QStringLiteral("S:4/6/2")));
}

void TestPollEngine::mailboxFlagsWaitingRequest()
{
    Mailbox mailbox;
    QVERIFY(!mailbox.requestWaiting());
    mailbox.put(1, 4, 6, 2, 1);
    QVERIFY(mailbox.requestWaiting());
    mailbox.put(1, 5, 0, 0xFF00, 2); // replaces the first
    QVERIFY(mailbox.requestWaiting());
    QCOMPARE(mailbox.take().State, 2);
    QVERIFY(!mailbox.requestWaiting());
    QCOMPARE(mailbox.take().State, 0);
    QVERIFY(!mailbox.requestWaiting());
    // A put always flags, even one that empties the slot: the take then finds State 0.
    mailbox.put(1, 4, 6, 2, 1);
    mailbox.put(1, 4, 6, 2, 0);
    QVERIFY(mailbox.requestWaiting());
    QCOMPARE(mailbox.take().State, 0);
    QVERIFY(!mailbox.requestWaiting());
}

void TestPollEngine::takeRoundTripOnlyForWaitingRequest_data()
{
    QTest::addColumn<int>("requestState");
    QTest::addColumn<int>("takes");
    QTest::newRow("empty mailbox") << 0 << 0;
    QTest::newRow("logged request") << 1 << 1;
    QTest::newRow("quiet request") << 2 << 1;
    QTest::newRow("unknown state") << 7 << 1;
}

void TestPollEngine::takeRoundTripOnlyForWaitingRequest()
{
    QFETCH(int, requestState);
    QFETCH(int, takes);
    Rig rig;
    if (requestState != 0)
        rig.mailbox.put(1, 4, 2252, 1, requestState);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(6);
    QVERIFY(rig.run(fake, env));

    // The GUI thread is called for the log lines, the waits' catching up and only for a take
    // that has something to take.
    const auto logLines = std::count_if(rig.rec.entries.cbegin(), rig.rec.entries.cend(),
                                        [](const QString& e) { return e.startsWith(QLatin1String("L:")); });
    QCOMPARE(rig.rec.syncCalls, int(logLines) + takes + env.catchUps);
    QVERIFY(env.waits > 0);
    QCOMPARE(rig.mailbox.peek().State, 0);
    QVERIFY(!rig.mailbox.requestWaiting());
}

void TestPollEngine::rtuDeviceAddressReadPerRequest()
{
    Rig rig;
    rig.settings.setDeviceId(7);
    // The window changes the address while the thread runs (here: as "Running..." is logged).
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("L:Running..."))
            rig.settings.setDeviceId(9);
    };
    FakeLink fake(LinkKind::Rtu, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(1);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(fake.units.size(), 8);
    QCOMPARE(fake.units.mid(0, 5), (QList<std::uint8_t>{7, 7, 7, 7, 7}));
    QCOMPARE(fake.units.mid(5), (QList<std::uint8_t>{9, 9, 9}));
    QVERIFY(rig.image.dataFolder().endsWith(QStringLiteral("/DEV_7/")));
}

void TestPollEngine::connectionError_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("tcp refused") << "tcp" << 111
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connection error:111", "70:0", "L:Running...", "71:0",
                       "73:0", "L:Ending ModbusTCP...", "70:0"};
    QTest::newRow("rtu missing port") << "rtu" << 2
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connection error:2", "70:0", "70:0"};
}

void TestPollEngine::connectionError()
{
    QFETCH(QString, link);
    QFETCH(int, error);
    QFETCH(QStringList, expected);

    Rig rig;
    rig.mailbox.put(1, 4, 6, 2, 1);
    FakeLink fake(kindOf(link), makeMeter(Model::Kvt3), rig.settings);
    fake.openError = error;
    FakeEnv env(100);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(rig.rec.entries, expected);
    QVERIFY(env.stopRequestedBySelf);
    QCOMPARE(fake.sends, 0);
    QCOMPARE(fake.closes, 1);
    QCOMPARE(rig.mailbox.peek().State, 1); // no pass ran, nothing was taken
    QCOMPARE(rig.image.dataFolder(), QStringLiteral("PRESET/"));
    const LineStatsSnapshot stats = rig.image.lineStats().snapshot(0);
    QCOMPARE(stats.connectFailures, quint64(1));
    QCOMPARE(stats.errors[size_t(ClassifyLineError(error))], quint64(1));
    QCOMPARE(stats.exchanges, quint64(0));
}

void TestPollEngine::initializationError_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("tcp") << "tcp"
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... fake", "78:0", "77:0", "20:3", "78:0",
                       "77:0", "41:1", "70:0", "L:Initialization error:104", "70:0"};
    QTest::newRow("rtu") << "rtu"
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connected... fake", "77:1", "78:0", "77:0", "20:3",
                       "78:0", "77:0", "41:1", "70:0", "L:Initialization error:104", "70:0"};
}

void TestPollEngine::initializationError()
{
    QFETCH(QString, link);
    QFETCH(QStringList, expected);

    Rig rig;
    FakeLink fake(kindOf(link), makeMeter(Model::Kvt3), rig.settings);
    fake.throwAtSend = 3; // the read of the second relay register fails
    FakeEnv env(100);
    QVERIFY(rig.run(fake, env));

    QCOMPARE(rig.rec.entries, expected);
    QCOMPARE(fake.closes, 1); // released once, not used again (the fake throws on any later use)
    QCOMPARE(fake.sends, 3);
}

void TestPollEngine::noWindowDoesNotBlock()
{
    // After the window has closed (no target), posts and log lines go nowhere and the mailbox
    // take finds nothing; the thread still runs to its end. The request that cannot be taken
    // does not end the waits: the second cycle comes at its time, after one wait.
    Rig rig;
    rig.hub.setTarget(nullptr);
    rig.mailbox.put(1, 4, 6, 2, 1);
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt3), rig.settings);
    FakeEnv env(3);
    QVERIFY(rig.run(fake, env));
    QVERIFY(rig.rec.entries.isEmpty());
    QCOMPARE(fake.trace.count(QStringLiteral("S:4/6/70")), 2);
    QCOMPARE(env.waits, 1);
    QCOMPARE(fake.closes, 1);
}

void TestPollEngine::waitingThreadWakes_data()
{
    QTest::addColumn<bool>("request");
    QTest::newRow("request, then stop") << true;
    QTest::newRow("stop") << false;
}

void TestPollEngine::waitingThreadWakes()
{
    // The clock stands still while the thread waits after its first cycle: only the mailbox or
    // the stop request can wake it.
    QFETCH(bool, request);
    Rig rig;
    FakeLink fake(LinkKind::Tcp, makeMeter(Model::Kvt1), rig.settings);
    FakeEnv env(100);
    env.holdClock = true;
    int stars = 0;
    rig.rec.onEntry = [&](const QString& e) {
        if (e != QLatin1String("60:*"))
            return;
        // The second '*' comes before the wait after the first cycle, the third before the
        // wait after the request.
        ++stars;
        if (request && stars == 2)
            rig.mailbox.put(1, 4, 2077, 1, 2);
        else if (stars == (request ? 3 : 2))
            env.requestStopFromWindow();
    };
    QVERIFY(rig.run(fake, env));

    const QStringList cycle{"60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "3:2", "1:0"};
    const QStringList expected = request
        ? cycle + QStringList{"60:*", "60:2", "78:0", "77:0", "60:*", "L:Ending ModbusTCP...", "70:0"}
        : cycle + QStringList{"60:*", "L:Ending ModbusTCP...", "70:0"};
    QCOMPARE(after(rig.rec.entries, QStringLiteral("73:0")), expected);
    QVERIFY(!env.heldWaitExpired);
    QCOMPARE(env.tickMs(), 1000000);
    QCOMPARE(fake.trace.count(QStringLiteral("S:4/2077/1")), request ? 2 : 1); // identification + request
}

void TestPollEngine::threadWaitEndsOnPutAndStop()
{
    // The real wait of a poll thread: no deadline, so only a put or a stop request ends it.
    Mailbox mailbox;
    std::atomic<int> woken{0};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        ThreadPollEnv env(*QThread::currentThread(), mailbox);
        quint64 seen = 0;
        while (!env.stopRequested()) {
            env.waitForWork(-1, seen);
            if (mailbox.putCount() != seen) {
                seen = mailbox.putCount();
                ++woken;
            }
        }
    }));
    thread->start();
    mailbox.put(1, 4, 6, 2, 1);
    QTRY_COMPARE_WITH_TIMEOUT(woken.load(), 1, 10000);
    RequestPollStop(*thread, mailbox);
    QVERIFY(thread->wait(10000));
}

QTEST_GUILESS_MAIN(TestPollEngine)
#include "tst_pollengine.moc"
