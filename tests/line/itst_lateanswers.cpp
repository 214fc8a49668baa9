// A meter that answers late, against the simulator over TCP and a pseudo-terminal pair, for a
// single meter and for a line of two: whatever the late meter does, every value shown (the 35
// measured values, the module block with its temperatures and clock, the relay bits) is the one
// the meter holds, and the cycle is back to normal soon after the late time ends.
#include "../comm/pollharness.h"

#include "comm/modbuscodec.h"
#include "comm/pollthreads.h"
#include "line/lineengine.h"
#include "line/linehealth.h"

#include <QMutex>
#include <QtTest>

#include <deque>
#include <memory>

using namespace kvtx;
using namespace kvtx::testing;

namespace {

constexpr int LateMs = 800;
constexpr int LateSeconds = 5;

// One meter as the window sees it: every measurement and module block shown, checked against
// the first good ones (the simulator's values and clocks stand still), and the relay bits.
struct Watched
{
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    Mailbox mailbox;
    Recorder rec;
    std::optional<MeasuredArray> firstMeasured;
    std::optional<RawBlock> firstInfo;
    QStringList wrong;        // every value shown that is not the meter's
    QList<bool> cycles;       // each measurement cycle: good (values shown) or failed
    QList<qint64> cycleTimes; // when each was shown (test clock)
    QElapsedTimer clock;

    Watched()
    {
        clock.start();
        hub.setTarget(&rec);
        hub.setLogSink([this](const QString& line) { rec.add(QStringLiteral("L:") + line); });
        rec.onEntry = [this](const QString& entry) { look(entry); };
    }
    ~Watched() { hub.setTarget(nullptr); }

    void look(const QString& entry)
    {
        if (entry == QLatin1String("1:0")) {
            const MeasuredArray values = image.measured();
            const bool good = std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; });
            cycles << good;
            cycleTimes << clock.elapsed();
            if (!good)
                return;
            if (!firstMeasured)
                firstMeasured = values;
            else if (values != *firstMeasured)
                wrong << QStringLiteral("measurement %1: V01 %2 P0T %3").arg(cycles.size()).arg(values[0]).arg(values[P0T]);
        } else if (entry.startsWith(QLatin1String("2:"))) {
            // The relay bits posted, and the module block kept: relay 1 is on, relay 2 off.
            if (entry != QLatin1String("2:1"))
                wrong << QStringLiteral("relay bits %1").arg(entry.mid(2));
            // The block as received; on TCP its header carries the transaction id, which differs.
            RawBlock info = image.infoBlock();
            std::fill_n(info.begin(), dataStart(settings.RtuMode ? LinkKind::Rtu : LinkKind::Tcp), std::uint8_t(0));
            if (!firstInfo)
                firstInfo = info;
            else if (info != *firstInfo)
                wrong << QStringLiteral("module block after measurement %1").arg(cycles.size());
        }
    }
    [[nodiscard]] int goodCycles() const { return int(cycles.count(true)); }
    // Failed cycles shown after `from` (test clock) before the first good one.
    [[nodiscard]] int failedBeforeGoodAfter(qint64 from) const
    {
        int failed = 0;
        for (qsizetype i = 0; i < cycles.size(); ++i) {
            if (cycleTimes[i] < from)
                continue;
            if (cycles[i])
                return failed;
            ++failed;
        }
        return -1;
    }
};

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(5);
    return done();
}

} // namespace

class TestLateAnswers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyValueIsTheAnswerToItsQuestion_data();
    void everyValueIsTheAnswerToItsQuestion();
};

void TestLateAnswers::initTestCase()
{
    if (SimProcess::program().isEmpty())
        QSKIP("KVTX_SIM is not set");
}

void TestLateAnswers::everyValueIsTheAnswerToItsQuestion_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<bool>("line");
    QTest::newRow("tcp single meter") << false << false;
    QTest::newRow("tcp line behind a busy gateway") << false << true;
    QTest::newRow("rtu single meter") << true << false;
    QTest::newRow("rtu line") << true << true;
}

void TestLateAnswers::everyValueIsTheAnswerToItsQuestion()
{
    QFETCH(bool, rtu);
    QFETCH(bool, line);

    PtyPair pty;
    QStringList simArgs{"--fixed", "--clock", "2026-03-01T12:00:00"};
    if (rtu) {
        QVERIFY(pty.start());
        simArgs << "--rtu" << pty.a() << "--baud" << "19200";
    } else {
        simArgs << "--tcp-port" << "0";
    }
    if (line) {
        simArgs << "--units" << "1-2";
        if (!rtu)
            simArgs << "--gateway" << "--gateway-busy" << "--gateway-wait-ms" << "900";
    }
    SimProcess sim;
    QVERIFY(sim.start(simArgs));
    quint16 port = 0;
    if (rtu)
        QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
    else
        QVERIFY((port = sim.tcpPort()) != 0);

    // Relay 1 of every meter on: a wrong frame taken for the module block shows in its bits.
    const int late = line ? 2 : 1;
    for (int unit = 1; unit <= (line ? 2 : 1); ++unit)
        QCOMPARE(sim.ask(QStringLiteral("unit %1 relay 1 on").arg(unit), QStringLiteral("RELAYS")), QStringLiteral("RELAYS 1"));

    std::deque<Watched> meters(line ? 2 : 1);
    for (Watched& m : meters) {
        m.settings.RtuMode = rtu;
        m.settings.SerialPort = pty.b();
        m.settings.BaudRate = 19200;
        m.settings.IpAddress = QStringLiteral("127.0.0.1");
        m.settings.TcpPort = QString::number(port);
    }
    // A single meter: its own poll thread. A line: one worker for both.
    QPointer<QThread> single;
    std::unique_ptr<LineHealth> health;
    std::unique_ptr<LineThread> worker;
    QMutex lineLogMutex;
    QStringList lineLog;
    if (!line) {
        PollContext context{meters[0].settings, meters[0].image, meters[0].hub, meters[0].mailbox, 1};
        if (rtu)
            single = new TSerialTh(context);
        else
            single = new TClntTcpTh(context, meters[0].settings.IpAddress, meters[0].settings.TcpPort);
    } else {
        std::vector<LineMeter> lineMeters;
        QList<MeterHealth> h;
        for (int unit = 1; unit <= 2; ++unit) {
            Watched& m = meters[std::size_t(unit - 1)];
            const QString name = QStringLiteral("DEV_%1").arg(unit);
            lineMeters.push_back(LineMeter{PollContext{m.settings, m.image, m.hub, m.mailbox, quint64(unit)},
                                           quint8(unit), QStringLiteral("late-") + name, name});
            MeterHealth mh;
            mh.unit = quint8(unit);
            mh.shortName = name;
            h.append(mh);
        }
        health = std::make_unique<LineHealth>(QStringLiteral("late"), h);
        LineTiming timing;
        timing.frameGapUs = rtu ? RtuFrameGapUs(19200) : 0;
        worker = std::make_unique<LineThread>(meters[0].settings, std::move(lineMeters), *health, timing,
                                              [&](const QString& text) {
                                                  QMutexLocker lock(&lineLogMutex);
                                                  lineLog << text;
                                              });
        worker->start();
    }
    const auto stop = [&] {
        if (single) {
            RequestPollStop(*single, meters[0].mailbox);
            QVERIFY(waitUntil([&] { return single.isNull(); }, 10000));
        }
        if (worker) {
            worker->requestLineStop();
            QVERIFY(waitUntil([&] { return worker->isFinished(); }, 10000));
        }
    };

    // Normal cycles first, then the late time.
    QVERIFY2(waitUntil([&] { return meters.back().goodCycles() >= 3 && meters.front().goodCycles() >= 3; }, 20000),
             "no good cycles before the late time");
    QCOMPARE(sim.ask(QStringLiteral("unit %1 late %2 %3").arg(late).arg(LateMs).arg(LateSeconds),
                     QStringLiteral("UNIT")),
             QStringLiteral("UNIT %1 LATE %2").arg(late).arg(LateMs));
    Watched& lateMeter = meters[std::size_t(late - 1)];
    const int goodBefore = lateMeter.goodCycles();
    QVERIFY(!sim.waitLine(QStringLiteral("UNIT %1 ON TIME").arg(late), (LateSeconds + 10) * 1000).isEmpty());
    const qint64 onTime = lateMeter.clock.elapsed();
    // Back to normal: a single meter within two cycles; a meter of a line once its probe finds it
    // (it went offline meanwhile, as a silent one does), its neighbour never left.
    QVERIFY2(waitUntil([&] { return lateMeter.goodCycles() >= goodBefore + 3 && lateMeter.failedBeforeGoodAfter(onTime) >= 0; },
                       line ? 25000 : 10000),
             "the late meter did not come back");
    if (!line)
        QVERIFY2(lateMeter.failedBeforeGoodAfter(onTime) <= 2,
                 qPrintable(QString::number(lateMeter.failedBeforeGoodAfter(onTime))));
    stop();

    for (std::size_t i = 0; i < meters.size(); ++i)
        QVERIFY2(meters[i].wrong.isEmpty(), qPrintable(QStringLiteral("DEV_%1: ").arg(i + 1) + meters[i].wrong.join("; ")));
    if (line) {
        QMutexLocker lock(&lineLogMutex);
        QVERIFY2(!lineLog.contains(QStringLiteral("meter DEV_1 offline after 3 failed cycles")), qPrintable(lineLog.join('|')));
        QVERIFY2(!lineLog.contains(QStringLiteral("Try to restore communication...")), qPrintable(lineLog.join('|')));
        QCOMPARE(health->snapshot().reopens, quint64(0));
    }
}

QTEST_GUILESS_MAIN(TestLateAnswers)
#include "itst_lateanswers.moc"
