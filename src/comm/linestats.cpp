#include "comm/linestats.h"

#include "comm/link.h"

#include <algorithm>

namespace kvtx {

const char* LineErrorKindName(LineErrorKind kind)
{
    switch (kind) {
    case LineErrorKind::Timeout:
        return "timeout";
    case LineErrorKind::Damaged:
        return "damaged";
    case LineErrorKind::SendTimeout:
        return "send_timeout";
    case LineErrorKind::Refused:
        return "refused";
    case LineErrorKind::Reset:
        return "reset";
    case LineErrorKind::Unreachable:
        return "unreachable";
    case LineErrorKind::Device:
        return "device";
    case LineErrorKind::Other:
        break;
    }
    return "other";
}

LineErrorKind ClassifyLineError(int code)
{
    if (code <= -2000000)
        return LineErrorKind::Timeout;
    if (code <= -1000000)
        return LineErrorKind::SendTimeout;
    switch (code) {
    case 1: // no answer on RTU
    case TimeoutErrorNumber:
    case 110: // ETIMEDOUT as a connect result
        return LineErrorKind::Timeout;
    case BadMessageErrorNumber:
        return LineErrorKind::Damaged;
    case 111:
    case 10061:
        return LineErrorKind::Refused;
    case 32:
    case 103:
    case 104:
    case 10053:
    case 10054:
        return LineErrorKind::Reset;
    case 101:
    case 113:
    case 10051:
    case 10065:
    case HostNotFoundErrorNumber:
    case TryAgainErrorNumber:
    case ResolverFailureErrorNumber:
        return LineErrorKind::Unreachable;
    case 2:
    case 5:
    case 13:
    case 16:
    case 19:
        return LineErrorKind::Device;
    default:
        return LineErrorKind::Other;
    }
}

void LineStats::recordExchange(qint64 nowMs, qint64 responseMs, int error, bool answered)
{
    const qint64 index = nowMs / (BucketSeconds * 1000);
    QMutexLocker lock(&m_mutex);
    Bucket& b = m_recent[static_cast<size_t>(index % BucketCount)];
    if (b.index != index)
        b = Bucket{index};
    ++m_totals.exchanges;
    ++b.exchanges;
    if (error == 0) {
        ++m_totals.answered;
        ++b.answered;
    } else {
        ++m_totals.errors[static_cast<size_t>(ClassifyLineError(error))];
        ++b.errors;
    }
    if (answered && responseMs >= 0) {
        const double seconds = double(responseMs) / 1000.0;
        m_totals.responseSecondsSum += seconds;
        ++m_totals.responseCount;
        for (size_t i = 0; i < ResponseBucketBounds.size(); ++i) {
            if (seconds <= ResponseBucketBounds[i])
                ++m_totals.responseBuckets[i];
        }
        if (error == 0) {
            b.sumMs += responseMs;
            b.worstMs = std::max(b.worstMs, responseMs);
        }
    }
}

void LineStats::recordConnect(int error)
{
    QMutexLocker lock(&m_mutex);
    if (error == 0) {
        ++m_totals.connects;
    } else {
        ++m_totals.connectFailures;
        ++m_totals.errors[static_cast<size_t>(ClassifyLineError(error))];
    }
}

void LineStats::recordTrip()
{
    QMutexLocker lock(&m_mutex);
    ++m_totals.trips;
}

void LineStats::recordStrayFrames(quint64 count)
{
    QMutexLocker lock(&m_mutex);
    m_totals.strayFrames += count;
}

LineStatsSnapshot LineStats::snapshot(qint64 nowMs) const
{
    const qint64 index = nowMs / (BucketSeconds * 1000);
    QMutexLocker lock(&m_mutex);
    LineStatsSnapshot s = m_totals;
    quint64 answered = 0;
    qint64 sumMs = 0;
    for (const Bucket& b : m_recent) {
        // The buckets of the last RecentWindowSeconds, the current (partial) one included.
        if (b.index < 0 || b.index > index || b.index <= index - BucketCount)
            continue;
        s.recentExchanges += b.exchanges;
        s.recentErrors += b.errors;
        answered += b.answered;
        sumMs += b.sumMs;
        s.recentWorstMs = std::max(s.recentWorstMs, b.worstMs);
    }
    s.recentMeanMs = answered > 0 ? double(sumMs) / double(answered) : -1.0;
    return s;
}

} // namespace kvtx
