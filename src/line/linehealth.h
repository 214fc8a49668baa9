#pragma once

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

namespace kvtx {

// Where a meter of a line stands.
enum class MeterLineState
{
    Identifying, // not yet answered on this opening of the line (or answering again)
    Online,      // identified and measured in turn
    Offline,     // three failed cycles in a row: only probed, at growing intervals
};

[[nodiscard]] const char* MeterLineStateName(MeterLineState state); // "identifying", "online", "offline"

struct MeterHealth
{
    quint8 unit = 0;
    QString id;        // "ttyUSB0-DEV_5": folder, topic and label
    QString shortName; // "DEV_5": log lines
    MeterLineState state = MeterLineState::Identifying;
    QDateTime since;         // UTC: when it entered its state
    QDateTime lastGood;      // UTC: its last good answer (invalid: none yet)
    int failedCycles = 0;    // failed cycles in a row
    qint64 probeIntervalMs = 0; // while offline: the pause until the next probe
    quint64 cycles = 0;      // measurement cycles made
    quint64 goodCycles = 0;  // of them answered
    quint64 probes = 0;      // probes sent while offline
    quint64 failedProbes = 0; // of them unanswered
    quint64 failedIdentifications = 0; // identification cycles without a good answer
    quint64 overruns = 0;    // measurements made later than their period and one round of the line after they were due
    quint64 strayFrames = 0; // answers to other requests read past and dropped in its exchanges
};

struct LineHealthSnapshot
{
    QString lineName;
    QList<MeterHealth> meters;
    bool open = false;        // the line is open (connected, port open)
    qint64 lastCycleMs = -1;  // how long the last round of all due meters took
    qint64 maxCycleMs = -1;
    quint64 rounds = 0;
    quint64 overruns = 0;     // of all meters
    quint64 reopens = 0;      // the line closed and opened again (link failure or all silent)
    [[nodiscard]] int online() const;
};

// The health of a line and its meters. Sharing rule: the line's worker writes, any thread
// takes a snapshot; every member is touched under m_mutex only.
class LineHealth
{
public:
    LineHealth(QString lineName, const QList<MeterHealth>& meters);
    LineHealth(const LineHealth&) = delete;
    LineHealth& operator=(const LineHealth&) = delete;

    [[nodiscard]] LineHealthSnapshot snapshot() const;

    // The worker's reports.
    void setOpen(bool open);
    void setState(int meter, MeterLineState state, int failedCycles, qint64 probeIntervalMs);
    void recordCycle(int meter, bool good, bool overrun);
    void recordProbe(int meter, bool good);
    void recordFailedIdentification(int meter);
    void recordGoodAnswer(int meter);
    void recordStrayFrames(int meter, quint64 count);
    void recordRound(qint64 ms);
    void recordReopen();

private:
    mutable QMutex m_mutex;
    LineHealthSnapshot m_data;
};

} // namespace kvtx
