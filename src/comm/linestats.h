#pragma once

#include <QMutex>
#include <QtGlobal>

#include <array>

namespace kvtx {

// What went wrong in one exchange with the meter, from the number the poll engine posts.
enum class LineErrorKind : int
{
    Timeout,     // no answer in time (RTU 1, TCP -(2000000 + n), 10060)
    Damaged,     // an answer that failed its checks (74)
    SendTimeout, // the link did not take the request in time (-(1000000 + n))
    Refused,     // connection refused (111, 10061)
    Reset,       // connection reset or aborted by the peer (104, 10054, 103, 10053, 32 broken pipe)
    Unreachable, // no route, host or network down, unknown host name (113, 101, 10065, 10051, 11001..11003)
    Device,      // the serial device failed or went away (2, 5, 13, 16, 19)
    Other,
};
inline constexpr int LineErrorKindCount = 8;

// "timeout", "damaged", "send_timeout", "refused", "reset", "unreachable", "device", "other".
[[nodiscard]] const char* LineErrorKindName(LineErrorKind kind);
// The kind of a nonzero error number of a send, a receive or a connection attempt.
[[nodiscard]] LineErrorKind ClassifyLineError(int code);

// Upper bounds (seconds) of the response-time histogram; the last bucket (+Inf) is implied.
inline constexpr std::array<double, 10> ResponseBucketBounds{0.005, 0.01, 0.025, 0.05, 0.1,
                                                             0.25,  0.5,  1.0,   2.5,  5.0};

// A copy of the figures at one moment.
struct LineStatsSnapshot
{
    quint64 exchanges = 0; // requests sent by the poll cycle (each with its answer or error)
    quint64 answered = 0;  // exchanges with a good answer
    std::array<quint64, LineErrorKindCount> errors{}; // by LineErrorKind, connection attempts included
    quint64 connects = 0;                             // connections made (the first one included)
    quint64 connectFailures = 0;                      // connection attempts that failed
    quint64 trips = 0;                                // disconnects after too many communication errors
    quint64 strayFrames = 0; // answers to other requests (late ones, other units') read past and dropped
    // Response times of the exchanges that got an answer (good or damaged), since the start.
    double responseSecondsSum = 0;
    quint64 responseCount = 0;
    std::array<quint64, ResponseBucketBounds.size()> responseBuckets{}; // cumulative, as Prometheus wants
    // The last RecentWindowSeconds: mean and worst response time in milliseconds (-1: no answer
    // in that time), and the errors of that time.
    double recentMeanMs = -1;
    qint64 recentWorstMs = -1;
    quint64 recentExchanges = 0;
    quint64 recentErrors = 0;
};

// The health of the line to the meter: exchanges, errors by kind, response times, connections
// and trips, kept for every link whether anybody looks or not.
//
// Sharing rule: the poll thread records exchanges and connection attempts, the GUI thread
// records trips, any thread takes a snapshot; every member is touched under m_mutex only, for
// a few additions each, so nobody waits noticeably. Times are the caller's monotonic
// milliseconds (the poll engine's clock), so tests can drive them.
class LineStats
{
public:
    static constexpr int RecentWindowSeconds = 300;

    LineStats() = default;
    LineStats(const LineStats&) = delete;
    LineStats& operator=(const LineStats&) = delete;

    // One request and its outcome: error 0 with a good answer after responseMs, or the error
    // number of the send or the receive (answered tells whether an answer came at all: a
    // damaged answer has a response time, a time-out has none).
    void recordExchange(qint64 nowMs, qint64 responseMs, int error, bool answered);
    // A connection attempt: error 0 when it succeeded.
    void recordConnect(int error);
    void recordTrip();
    void recordStrayFrames(quint64 count);

    [[nodiscard]] LineStatsSnapshot snapshot(qint64 nowMs) const;

private:
    static constexpr int BucketSeconds = 10;
    static constexpr int BucketCount = RecentWindowSeconds / BucketSeconds;
    struct Bucket
    {
        qint64 index = -1; // nowMs / (BucketSeconds * 1000) of its time; -1 unused
        quint64 exchanges = 0;
        quint64 errors = 0;
        quint64 answered = 0;
        qint64 sumMs = 0;
        qint64 worstMs = -1;
    };

    mutable QMutex m_mutex;
    LineStatsSnapshot m_totals; // the running totals (the recent fields unused)
    std::array<Bucket, BucketCount> m_recent{};
};

} // namespace kvtx
