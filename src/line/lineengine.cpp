#include "line/lineengine.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/seriallink.h"
#include "comm/tcplink.h"
#include "shell/settings.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <exception>

Q_LOGGING_CATEGORY(lcLine, "kvtx.line", QtInfoMsg)

namespace kvtx {

// ---------------------------------------------------------------------------------------------
// Waking the worker

void LineWake::wake()
{
    QMutexLocker lock(&m_mutex);
    ++m_count;
    m_cond.wakeAll();
}

quint64 LineWake::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_count;
}

void LineWake::wait(QDeadlineTimer deadline, quint64 seen, const std::function<bool()>& stopped)
{
    QMutexLocker lock(&m_mutex);
    while (m_count == seen && !stopped()) {
        if (!m_cond.wait(&m_mutex, deadline))
            return;
    }
}

int RtuFrameGapUs(qint32 baudRate)
{
    if (baudRate <= 0)
        return 0;
    return int(std::ceil(3.5 * 11.0 * 1e6 / double(baudRate)));
}

// ---------------------------------------------------------------------------------------------
// The link as the meters share it

// Keeps the line quiet between two frames, and drops stale input before a cycle only when the
// exchange before it went unanswered (a late answer may still be on its way); after a good
// answer the line is known to be quiet, so no meter pays the wait of a discard.
class LineEngine::QuietLink final : public Link
{
public:
    QuietLink(Link& link, qint64 gapUs) : m_link(link), m_gapUs(gapUs)
    {
        m_link.setSharedLine(true);
        m_clock.start();
    }

    [[nodiscard]] const LinkTraits& traits() const override { return m_link.traits(); }
    void open() override
    {
        m_link.open();
        m_quietFromUs = 0;
        m_lastAnswered = true;
    }
    void configure() override { m_link.configure(); }
    [[nodiscard]] int lastError() const override { return m_link.lastError(); }
    [[nodiscard]] QString connectedText() const override { return m_link.connectedText(); }
    [[nodiscard]] QString linkName() const override { return m_link.linkName(); }
    [[nodiscard]] std::uint8_t pollUnit() const override { return m_link.pollUnit(); }
    [[nodiscard]] SendOutcome send(std::span<const std::uint8_t> frame) override
    {
        const qint64 wait = m_quietFromUs + m_gapUs - m_clock.nsecsElapsed() / 1000;
        if (wait > 0)
            QThread::usleep(static_cast<unsigned long>(wait));
        return m_link.send(frame);
    }
    [[nodiscard]] ReceiveOutcome receive(std::span<std::uint8_t> into) override
    {
        return received(m_link.receive(into));
    }
    [[nodiscard]] int responseWaitMs() const override { return m_link.responseWaitMs(); }
    [[nodiscard]] ReceiveOutcome receiveWithin(std::span<std::uint8_t> into, int waitMs) override
    {
        return received(m_link.receiveWithin(into, waitMs));
    }
    void unread(std::span<const std::uint8_t> bytes) override { m_link.unread(bytes); }
    [[nodiscard]] int settleQuietMs() const override { return m_link.settleQuietMs(); }
    void drainUntilQuiet(int quietMs) override
    {
        m_link.drainUntilQuiet(quietMs);
        m_quietFromUs = m_clock.nsecsElapsed() / 1000;
    }
    void discardInput() override
    {
        if (!m_lastAnswered)
            m_link.discardInput();
    }
    void close() override { m_link.close(); }

private:
    ReceiveOutcome received(const ReceiveOutcome& out)
    {
        m_quietFromUs = m_clock.nsecsElapsed() / 1000;
        m_lastAnswered = out.status == ReceiveStatus::Data && out.count > 0;
        return out;
    }

    Link& m_link;
    const qint64 m_gapUs;
    QElapsedTimer m_clock;
    qint64 m_quietFromUs = 0;
    bool m_lastAnswered = true;
};

// ---------------------------------------------------------------------------------------------
// The engine

struct LineEngine::Slot
{
    explicit Slot(const LineMeter& m) : meter(m) {}
    LineMeter meter;
    std::unique_ptr<PollEngine> engine;
    MeterLineState state = MeterLineState::Identifying;
    qint64 due = 0;        // tick when it is next served
    int failed = 0;        // failed cycles in a row
    qint64 probeMs = 0;    // the pause before the next probe while offline
    bool stopped = true;   // its PN_STOPPED has been posted since its last start
    bool paced = false;     // its due time comes from its last measurement, not its identification
};

LineEngine::LineEngine(Link& link, PollEnv& env, std::vector<LineMeter> meters, LineHealth& health,
                       LineTiming timing, std::function<void(const QString&)> log)
    : m_link(std::make_unique<QuietLink>(link, qint64(timing.frameGapUs) + qint64(timing.extraGapMs) * 1000)),
      m_env(env), m_health(health), m_timing(timing), m_log(std::move(log))
{
    for (const LineMeter& m : meters) {
        auto slot = std::make_unique<Slot>(m);
        slot->engine = std::make_unique<PollEngine>(slot->meter.context, *m_link, m_env);
        slot->engine->attachToLine(slot->meter.unit, slot->meter.id, m_transCounter);
        m_slots.push_back(std::move(slot));
    }
    m_askedSinceAnswer.assign(m_slots.size(), false);
}

LineEngine::~LineEngine() = default;

void LineEngine::setState(int index, MeterLineState state)
{
    Slot& s = *m_slots[std::size_t(index)];
    s.state = state;
    m_health.setState(index, state, s.failed, state == MeterLineState::Offline ? s.probeMs : 0);
}

bool LineEngine::waitFor(qint64 ms)
{
    const qint64 until = m_env.tickMs() + ms;
    while (!m_env.stopRequested()) {
        const qint64 left = until - m_env.tickMs();
        if (left <= 0)
            return true;
        m_env.waitForWork(until, 0); // only a stop ends it early
    }
    return false;
}

void LineEngine::Execute()
{
    while (!m_env.stopRequested()) {
        bool reopen = true;
        if (openLine()) {
            reopen = serveLine();
            closeLine();
        }
        if (m_env.stopRequested() || !reopen)
            break;
        m_health.recordReopen();
        m_log(QStringLiteral("Try to restore communication..."));
        if (!waitFor(m_timing.reopenWaitMs))
            break;
        m_log(QStringLiteral("Re-Connecting."));
    }
}

bool LineEngine::openLine()
{
    const LinkTraits& traits = m_link->traits();
    m_log(traits.startText);
    m_link->open();
    m_link->configure();
    const int error = m_link->lastError();
    if (error != 0) {
        m_log(QStringLiteral("Connection error:") + QString::number(error));
        m_link->close();
        return false;
    }
    m_log(connectedText());
    m_health.setOpen(true);
    m_silentExchanges = 0;
    std::fill(m_askedSinceAnswer.begin(), m_askedSinceAnswer.end(), false);
    m_linkFailed = false;
    m_lastRoundMs = -1;
    const qint64 now = m_env.tickMs();
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        Slot& s = *m_slots[i];
        s.failed = 0;
        s.due = now;
        s.probeMs = 0;
        s.meter.context.image.lineStats().recordConnect(0);
        s.engine->lineStart();
        s.stopped = false;
        setState(int(i), MeterLineState::Identifying);
    }
    return true;
}

void LineEngine::closeLine()
{
    for (const auto& s : m_slots) {
        if (!s->stopped) {
            s->engine->lineStop();
            s->stopped = true;
        }
    }
    m_log(m_link->traits().endingText);
    m_link->close();
    m_health.setOpen(false);
}

bool LineEngine::serveLine()
{
    const int n = int(m_slots.size());
    int next = 0;
    qint64 roundStart = -1;
    std::vector<bool> servedThisRound(std::size_t(n), false);
    const auto endRound = [&](qint64 now) {
        if (roundStart >= 0) {
            m_lastRoundMs = now - roundStart;
            m_health.recordRound(m_lastRoundMs);
        }
        roundStart = -1;
        std::fill(servedThisRound.begin(), servedThisRound.end(), false);
    };

    while (!m_env.stopRequested()) {
        if (m_linkFailed || lineSilent())
            return true;
        // Requests first: a relay switched from outside should not wait for a whole round.
        bool served = false;
        for (int i = 0; i < n && !m_env.stopRequested(); ++i) {
            Slot& s = *m_slots[std::size_t(i)];
            if (s.state != MeterLineState::Online || !s.meter.context.mailbox.requestWaiting())
                continue;
            if (s.engine->lineServeRequest())
                served = true;
        }
        if (served)
            continue;

        // The most overdue meter goes next (on equal due times the one after the last served):
        // an offline meter only when its probe is due, so silent meters never hold back the
        // others beyond their probes' time-outs.
        const qint64 now = m_env.tickMs();
        int pick = -1;
        qint64 pickDue = 0;
        for (int k = 0; k < n; ++k) {
            const int i = (next + k) % n;
            const qint64 due = dueOf(i);
            if (due <= now && (pick < 0 || due < pickDue)) {
                pick = i;
                pickDue = due;
            }
        }
        if (pick < 0) {
            endRound(now);
            qint64 due = dueOf(0);
            for (int i = 1; i < n; ++i)
                due = std::min(due, dueOf(i));
            m_env.waitForWork(due, 0);
            continue;
        }
        if (roundStart < 0)
            roundStart = now;
        else if (servedThisRound[std::size_t(pick)])
            endRound(now), roundStart = now;
        servedThisRound[std::size_t(pick)] = true;
        next = (pick + 1) % n;
        serve(pick);
    }
    return false;
}

void LineEngine::goOffline(int index)
{
    Slot& s = *m_slots[std::size_t(index)];
    if (!s.stopped) {
        s.engine->lineStop();
        s.stopped = true;
    }
    s.probeMs = m_timing.firstProbeMs;
    s.due = m_env.tickMs() + s.probeMs;
    setState(index, MeterLineState::Offline);
    m_log(QStringLiteral("meter %1 offline after %2 failed cycles").arg(s.meter.shortName).arg(s.failed));
}

void LineEngine::serve(int index)
{
    Slot& s = *m_slots[std::size_t(index)];
    PollEngine& e = *s.engine;
    const quint64 exchangesBefore = e.exchangeCount();
    const quint64 answersBefore = e.answerCount();
    const quint64 failuresBefore = e.linkFailureCount();
    const quint64 straysBefore = e.strayFrameCount();
    const qint64 start = m_env.tickMs();

    switch (s.state) {
    case MeterLineState::Identifying: {
        if (s.stopped) {
            e.lineStart();
            s.stopped = false;
        }
        s.paced = false;
        if (e.lineIdentify()) {
            s.failed = 0;
            setState(index, MeterLineState::Online);
            e.lineRun();
            // Measured at once, as a single meter is: it keeps the due time it was picked with.
        } else {
            ++s.failed;
            m_health.recordFailedIdentification(index);
            s.due = m_env.tickMs() + m_link->traits().measurementPeriodMs;
            if (s.failed >= m_timing.failedCyclesToOffline)
                goOffline(index);
            else
                setState(index, MeterLineState::Identifying);
        }
        break;
    }
    case MeterLineState::Online: {
        // Late by more than its period and the line's last whole round (every due meter served
        // once, probes included): the line was held up beyond serving its meters in turn. A
        // line that simply has many meters measures each one about a round late, and that is
        // no overrun.
        const qint64 period = m_link->traits().measurementPeriodMs;
        const bool overrun = s.paced && m_lastRoundMs >= 0 && start - s.due > period + m_lastRoundMs;
        const bool good = e.lineMeasure();
        m_health.recordCycle(index, good, overrun);
        s.due = e.nextPoll();
        s.paced = true;
        if (good) {
            if (s.failed != 0) {
                s.failed = 0;
                setState(index, MeterLineState::Online);
            }
        } else {
            ++s.failed;
            if (s.failed >= m_timing.failedCyclesToOffline)
                goOffline(index);
            else
                setState(index, MeterLineState::Online);
        }
        break;
    }
    case MeterLineState::Offline: {
        const bool good = e.lineProbe();
        m_health.recordProbe(index, good);
        if (good) {
            m_log(QStringLiteral("meter %1 answers again").arg(s.meter.shortName));
            s.failed = 0;
            s.due = m_env.tickMs();
            e.lineStart();
            s.stopped = false;
            setState(index, MeterLineState::Identifying);
        } else {
            s.probeMs = std::min(s.probeMs * 2, m_timing.maxProbeMs);
            s.due = m_env.tickMs() + s.probeMs;
            setState(index, MeterLineState::Offline);
        }
        break;
    }
    }

    if (e.linkFailureCount() != failuresBefore) {
        m_linkFailed = true;
        qCDebug(lcLine) << "link failed while serving" << s.meter.shortName;
    }
    if (e.strayFrameCount() != straysBefore)
        m_health.recordStrayFrames(index, e.strayFrameCount() - straysBefore);
    if (e.answerCount() != answersBefore) {
        m_silentExchanges = 0;
        std::fill(m_askedSinceAnswer.begin(), m_askedSinceAnswer.end(), false);
        m_health.recordGoodAnswer(index);
    } else if (e.exchangeCount() != exchangesBefore) {
        m_silentExchanges += int(e.exchangeCount() - exchangesBefore);
        m_askedSinceAnswer[std::size_t(index)] = true;
    }
}

qint64 LineEngine::dueOf(int index) const
{
    // A meter whose last exchange went unanswered waits until its late answer can no longer
    // come (the others are served meanwhile, and read past it should it come), so asking it
    // again costs no wait.
    const Slot& s = *m_slots[std::size_t(index)];
    return std::max(s.due, s.engine->settledAt());
}

bool LineEngine::lineSilent() const
{
    // Silent meters alone never make the line reopen: only a whole round without any answer,
    // one that asked every meter not yet offline (every meter, when all of them are), and at
    // least the configured number of exchanges long.
    if (m_silentExchanges < m_timing.silentExchangesToReopen)
        return false;
    const bool allOffline = std::all_of(m_slots.begin(), m_slots.end(),
                                        [](const auto& s) { return s->state == MeterLineState::Offline; });
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if ((allOffline || m_slots[i]->state != MeterLineState::Offline) && !m_askedSinceAnswer[i])
            return false;
    }
    return true;
}

QString LineEngine::connectedText() const
{
    // The link's own text names one device address; a line names the addresses it serves.
    QString text = m_link->connectedText();
    const qsizetype dev = text.lastIndexOf(QLatin1String(" Dev "));
    if (dev >= 0)
        text.truncate(dev);
    QList<quint8> units;
    for (const auto& s : m_slots)
        units.append(s->meter.unit);
    return text + QStringLiteral(" Dev ") + UnitListText(units);
}

QString UnitListText(QList<quint8> units)
{
    std::sort(units.begin(), units.end());
    QStringList parts;
    for (qsizetype i = 0; i < units.size();) {
        qsizetype j = i;
        while (j + 1 < units.size() && units[j + 1] == units[j] + 1)
            ++j;
        parts << (j > i ? QStringLiteral("%1-%2").arg(units[i]).arg(units[j]) : QString::number(units[i]));
        i = j + 1;
    }
    return parts.join(QLatin1Char(','));
}

// ---------------------------------------------------------------------------------------------
// The worker thread

namespace {

// The worker's clock, its sleep (until a due time, a request of any meter or a stop) and its
// stop flag.
class LineEnv final : public PollEnv
{
public:
    LineEnv(QThread& thread, LineWake& wake) : m_thread(thread), m_wake(wake) {}
    qint64 tickMs() override
    {
        QElapsedTimer t;
        t.start();
        return t.msecsSinceReference();
    }
    void waitForWork(qint64 dueTick, quint64) override
    {
        QDeadlineTimer deadline(QDeadlineTimer::Forever);
        if (dueTick >= 0)
            deadline.setRemainingTime(std::max<qint64>(0, dueTick + 1 - tickMs()));
        const quint64 seen = m_seen;
        m_wake.wait(deadline, seen, [this] { return m_thread.isInterruptionRequested(); });
        m_seen = m_wake.count();
    }
    bool stopRequested() override { return m_thread.isInterruptionRequested(); }
    void requestStop() override { m_thread.requestInterruption(); }

private:
    QThread& m_thread;
    LineWake& m_wake;
    quint64 m_seen = 0;
};

} // namespace

LineThread::LineThread(const Settings& lineSettings, std::vector<LineMeter> meters, LineHealth& health,
                       LineTiming timing, std::function<void(const QString&)> log, QObject* parent)
    : QThread(parent), m_settings(lineSettings), m_meters(std::move(meters)), m_health(health), m_timing(timing),
      m_log(std::move(log))
{
}

LineThread::~LineThread()
{
    requestLineStop();
    wait();
}

void LineThread::requestLineStop()
{
    requestInterruption(); // before the wake: the woken thread must find it set
    m_wake.wake();
}

void LineThread::run()
{
    std::unique_ptr<Link> link;
    if (m_settings.RtuMode)
        link = std::make_unique<SerialLink>(m_settings);
    else
        link = std::make_unique<TcpLink>(m_settings.IpAddress, m_settings.TcpPort);
    LineEnv env(*this, m_wake);
    try {
        LineEngine engine(*link, env, m_meters, m_health, m_timing, m_log);
        engine.Execute();
    } catch (const std::exception& e) {
        qCCritical(lcLine) << "line worker failed:" << e.what();
        link->close();
        for (const LineMeter& m : m_meters)
            m.context.hub.postNotify(PN_STOPPED, 0, m.context.connection);
    }
}

} // namespace kvtx
