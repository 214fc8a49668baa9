#pragma once

#include "comm/link.h"
#include "comm/pollengine.h"
#include "comm/pollthreads.h"
#include "line/linehealth.h"

#include <QMutex>
#include <QList>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <functional>
#include <memory>
#include <vector>

namespace kvtx {

class Mailbox;

// Wakes the line's worker: a request put into any meter's mailbox, or a stop. The count only
// grows; the worker reads it before it looks for work and sleeps only while it is unchanged.
class LineWake
{
public:
    void wake();
    [[nodiscard]] quint64 count() const;
    // Sleeps until count() differs from seen, stopped() says true, or the deadline passes.
    void wait(QDeadlineTimer deadline, quint64 seen, const std::function<bool()>& stopped);

private:
    mutable QMutex m_mutex;
    QWaitCondition m_cond;
    quint64 m_count = 0;
};

// The timing rules of a line.
struct LineTiming
{
    int frameGapUs = 0;                // silence between two frames: 3.5 characters on RTU, 0 on TCP
    int extraGapMs = 0;                // and the configured pause on top of it
    int failedCyclesToOffline = 3;     // failed cycles in a row that make a meter offline
    qint64 firstProbeMs = 2000;        // first pause before an offline meter is probed
    qint64 maxProbeMs = 60000;         // the pause doubles up to this: a returning meter loses at most
                                       // a minute of rows, a silent one costs at most one time-out a minute
    int silentExchangesToReopen = 10;  // exchanges in a row that no meter answered
    qint64 reopenWaitMs = 60000;       // the countdown before the line is opened again
};

// "1-4,7": the units in ascending order, runs of consecutive ones as ranges.
[[nodiscard]] QString UnitListText(QList<quint8> units);

// 3.5 characters of 11 bits at this speed, in microseconds (rounded up).
[[nodiscard]] int RtuFrameGapUs(qint32 baudRate);

// One meter of the line: its own settings, image, hub and mailbox (what a single meter's poll
// thread has), its unit and its names.
struct LineMeter
{
    PollContext context;
    quint8 unit = 0;
    QString id;
    QString shortName;
};

// Polls every meter of one line in turn over the one link it is given, on the thread that calls
// Execute(): each meter is identified, then measured as a single meter is; a request waiting in
// a meter's mailbox goes first. A meter that fails three cycles in a row is offline and only
// probed with one short read, after 2 s and then at doubling pauses up to a minute; its first
// good answer brings it back, identified again. The most overdue meter goes next. The line is
// closed and, after the countdown, opened again only when the link itself fails, or when a
// whole round that asked every meter not yet offline got no answer at all (and was at least
// ten exchanges long).
// Between two frames the line stays quiet for the frame gap plus the extra pause.
//
// Everything here belongs to the worker thread; the meters' contexts have their own sharing
// rules, the health is locked, and `log` must only post (it runs on the worker).
class LineEngine
{
public:
    LineEngine(Link& link, PollEnv& env, std::vector<LineMeter> meters, LineHealth& health, LineTiming timing,
               std::function<void(const QString&)> log);
    ~LineEngine();
    LineEngine(const LineEngine&) = delete;
    LineEngine& operator=(const LineEngine&) = delete;

    // Until a stop is requested; every meter has had its PN_STOPPED when it returns.
    void Execute();

private:
    struct Slot;
    class QuietLink;

    bool openLine();
    // Serves the meters until a stop (false) or a reason to reopen the line (true).
    bool serveLine();
    void closeLine();
    void serve(int index);
    void goOffline(int index);
    void setState(int index, MeterLineState state);
    [[nodiscard]] bool lineSilent() const;
    [[nodiscard]] qint64 dueOf(int index) const;
    [[nodiscard]] QString connectedText() const;
    [[nodiscard]] bool waitFor(qint64 ms); // false when a stop came first

    std::unique_ptr<QuietLink> m_link;
    PollEnv& m_env;
    LineHealth& m_health;
    const LineTiming m_timing;
    std::function<void(const QString&)> m_log;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::uint16_t m_transCounter = 0;
    int m_silentExchanges = 0;               // exchanges in a row without any answer
    std::vector<bool> m_askedSinceAnswer;    // per meter: asked since the line's last answer
    bool m_linkFailed = false;
    qint64 m_lastRoundMs = -1;               // the last whole round; none yet on this opening
};

// The worker thread of a line: makes the link (the serial port, or the TCP connection to the
// gateway) on itself, runs the LineEngine and frees nothing else; the owner asks it to stop
// with requestLineStop() and waits for it (it posts to the meters' hubs, whose GUI thread must
// keep processing events meanwhile).
class LineThread final : public QThread
{
    Q_OBJECT
public:
    LineThread(const Settings& lineSettings, std::vector<LineMeter> meters, LineHealth& health, LineTiming timing,
               std::function<void(const QString&)> log, QObject* parent = nullptr);
    ~LineThread() override;
    // Any thread.
    void requestLineStop();
    [[nodiscard]] LineWake& wake() { return m_wake; }

protected:
    void run() override;

private:
    const Settings& m_settings;
    std::vector<LineMeter> m_meters;
    LineHealth& m_health;
    const LineTiming m_timing;
    std::function<void(const QString&)> m_log;
    LineWake m_wake;
};

} // namespace kvtx
