#include "shell/durationtext.h"

namespace kvtx {

QString DurationText(qint32 seconds)
{
    if (seconds <= 0)
        return QStringLiteral("0s");
    constexpr qint32 Week = 604800;
    constexpr qint32 Day = 86400;
    constexpr qint32 Hour = 3600;
    const qint32 weeks = seconds / Week;
    const qint32 days = seconds % Week / Day;
    const qint32 hours = seconds % Day / Hour;
    const qint32 minutes = seconds % Hour / 60;
    const qint32 secs = seconds % 60;
    if (weeks > 0)
        return QStringLiteral("%1w %2d %3h").arg(weeks).arg(days).arg(hours);
    if (days > 0)
        return QStringLiteral("%1d %2h").arg(days).arg(hours);
    if (hours > 0)
        return QStringLiteral("%1h %2m").arg(hours).arg(minutes);
    return QStringLiteral("%1m %2s").arg(minutes).arg(secs);
}

} // namespace kvtx
