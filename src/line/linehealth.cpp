/*
 * Keeps a line's health record behind one mutex: the line's worker reports state changes, cycles,
 * probes, rounds and reopens through the setters, and any thread copies the whole record out with
 * snapshot(). Each setter locks, changes a few counters or times of one meter or of the line, and
 * unlocks, so a snapshot never sees half of one report. Meter indices are positions in the list
 * given to the constructor and must stay below its size.
 */
#include "line/linehealth.h"

#include <algorithm>

namespace kvtx {

const char* MeterLineStateName(MeterLineState state)
{
    switch (state) {
    case MeterLineState::Identifying:
        return "identifying";
    case MeterLineState::Online:
        return "online";
    case MeterLineState::Offline:
        return "offline";
    }
    // Reached only for a value outside the three enumerators, which is reported as identifying.
    return "identifying";
}

int LineHealthSnapshot::online() const
{
    return int(std::count_if(meters.begin(), meters.end(),
                             [](const MeterHealth& m) { return m.state == MeterLineState::Online; }));
}

LineHealth::LineHealth(QString lineName, const QList<MeterHealth>& meters)
{
    m_data.lineName = std::move(lineName);
    m_data.meters = meters;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Every meter enters its first state at construction, so time in state counts from there.
    for (MeterHealth& m : m_data.meters)
        m.since = now;
}

LineHealthSnapshot LineHealth::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_data;
}

void LineHealth::setOpen(bool open)
{
    QMutexLocker lock(&m_mutex);
    m_data.open = open;
}

void LineHealth::setState(int meter, MeterLineState state, int failedCycles, qint64 probeIntervalMs)
{
    QMutexLocker lock(&m_mutex);
    MeterHealth& m = m_data.meters[meter];
    // Only a real change restarts the since time, so a call that only updates failed cycles or the
    // probe pause keeps it.
    if (m.state != state)
        m.since = QDateTime::currentDateTimeUtc();
    m.state = state;
    m.failedCycles = failedCycles;
    m.probeIntervalMs = probeIntervalMs;
}

void LineHealth::recordCycle(int meter, bool good, bool overrun)
{
    QMutexLocker lock(&m_mutex);
    MeterHealth& m = m_data.meters[meter];
    ++m.cycles;
    if (good) {
        ++m.goodCycles;
        m.lastGood = QDateTime::currentDateTimeUtc();
    }
    // An overrun counts twice: on the meter and in the line's total.
    if (overrun) {
        ++m.overruns;
        ++m_data.overruns;
    }
}

void LineHealth::recordProbe(int meter, bool good)
{
    QMutexLocker lock(&m_mutex);
    MeterHealth& m = m_data.meters[meter];
    ++m.probes;
    if (good)
        m.lastGood = QDateTime::currentDateTimeUtc();
    else
        ++m.failedProbes;
}

void LineHealth::recordFailedIdentification(int meter)
{
    QMutexLocker lock(&m_mutex);
    ++m_data.meters[meter].failedIdentifications;
}

void LineHealth::recordGoodAnswer(int meter)
{
    QMutexLocker lock(&m_mutex);
    m_data.meters[meter].lastGood = QDateTime::currentDateTimeUtc();
}

void LineHealth::recordStrayFrames(int meter, quint64 count)
{
    QMutexLocker lock(&m_mutex);
    m_data.meters[meter].strayFrames += count;
}

void LineHealth::recordRound(qint64 ms)
{
    QMutexLocker lock(&m_mutex);
    m_data.lastCycleMs = ms;
    // maxCycleMs starts at -1, so the first round always sets it.
    m_data.maxCycleMs = std::max(m_data.maxCycleMs, ms);
    ++m_data.rounds;
}

void LineHealth::recordReopen()
{
    QMutexLocker lock(&m_mutex);
    ++m_data.reopens;
}

} // namespace kvtx
