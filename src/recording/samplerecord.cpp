#include "recording/samplerecord.h"

#include <cmath>

namespace kvtx {

namespace {
const QDate kEpoch(1899, 12, 30);
}

double toSampleTime(const QDateTime& local)
{
    const qint64 days = kEpoch.daysTo(local.date());
    const double fraction = local.time().msecsSinceStartOfDay() / 86400000.0;
    return static_cast<double>(days) + fraction;
}

QDateTime fromSampleTime(double days)
{
    const double whole = std::floor(days);
    const qint64 ms = std::llround((days - whole) * 86400000.0);
    QDate date = kEpoch.addDays(static_cast<qint64>(whole));
    QTime time = QTime::fromMSecsSinceStartOfDay(0);
    if (ms >= 86400000)
        date = date.addDays(1);
    else
        time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
    return QDateTime(date, time);
}

} // namespace kvtx
