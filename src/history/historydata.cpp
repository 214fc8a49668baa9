/*
 * Maps column names and numbers onto the table in recording/filecolumns.h, names meters and their
 * folders, and converts between UTC instants and this computer's local wall-clock time. The
 * conversions share one cached table of the zone's offset changes from 1970 to 2100: offsetAt
 * looks an instant up in it, and candidatesOf runs the lookup in reverse to find the instant or
 * instants that show a given local time. The SampleColumns members keep every column the same
 * length, reserving, filtering and measuring them together.
 */
#include "history/historydata.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <cstdint>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace kvtx::history {

namespace {

// The names of Column are the table's codes, in its order.
#define KVTX_SAME_COLUMN(c) static_assert(fileColumnOf(#c) == int(Column::c));
// Each assertion stops the build if an enumerator of Column does not sit at the same index as its
// code in the file table, so the two cannot drift apart.
KVTX_SAME_COLUMN(V01) KVTX_SAME_COLUMN(V02) KVTX_SAME_COLUMN(V03) KVTX_SAME_COLUMN(V12) KVTX_SAME_COLUMN(V23)
KVTX_SAME_COLUMN(V31) KVTX_SAME_COLUMN(VAN) KVTX_SAME_COLUMN(VAL) KVTX_SAME_COLUMN(I01) KVTX_SAME_COLUMN(I02)
KVTX_SAME_COLUMN(I03) KVTX_SAME_COLUMN(I0N) KVTX_SAME_COLUMN(IAV) KVTX_SAME_COLUMN(PFT) KVTX_SAME_COLUMN(FRQ)
KVTX_SAME_COLUMN(P0T) KVTX_SAME_COLUMN(Q0T) KVTX_SAME_COLUMN(S0T) KVTX_SAME_COLUMN(IAE) KVTX_SAME_COLUMN(EAE)
KVTX_SAME_COLUMN(IRE) KVTX_SAME_COLUMN(ERE) KVTX_SAME_COLUMN(AEN) KVTX_SAME_COLUMN(DI1) KVTX_SAME_COLUMN(DI2)
#undef KVTX_SAME_COLUMN

constexpr qint64 kJulianDay1970 = 2440588;

} // namespace

const ColumnInfo& columnInfo(Column c)
{
    return FileColumns[std::size_t(c)];
}

QString columnName(Column c)
{
    return QString::fromLatin1(columnInfo(c).name);
}

int columnByName(const QString& name)
{
    // A linear scan that ignores case and returns the first matching column.
    for (int i = 0; i < ColumnCount; ++i)
        if (name.compare(QLatin1String(FileColumns[std::size_t(i)].name), Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString groupTitle(ColumnGroup g)
{
    switch (g) {
    case ColumnGroup::Voltages: return QStringLiteral("Voltages");
    case ColumnGroup::Currents: return QStringLiteral("Currents");
    case ColumnGroup::Powers: return QStringLiteral("Powers");
    case ColumnGroup::PowerFactors: return QStringLiteral("Power factors");
    case ColumnGroup::Frequency: return QStringLiteral("Frequency");
    case ColumnGroup::Energies: return QStringLiteral("Energies");
    case ColumnGroup::DigitalInputs: return QStringLiteral("Digital inputs");
    }
    return {};
}

QString meterLabel(const MeterKey& m)
{
    return QStringLiteral("%1 #%2").arg(m.folder).arg(m.device);
}

QString meterFolderOf(const QString& filePath)
{
    // For "/data/KVT3/link/day.txt" the link folder is "link" and the result is "KVT3/link".
    const QDir link = QFileInfo(filePath).absoluteDir();
    const QString linkName = link.dirName();
    if (linkName == QLatin1String("KVTx"))
        return linkName;
    QDir family = link;
    // cdUp fails at the filesystem root, and an empty name means the parent is the root itself; in
    // both cases only the link folder is returned.
    if (!family.cdUp() || family.dirName().isEmpty())
        return linkName;
    return family.dirName() + QLatin1Char('/') + linkName;
}

namespace {

// The offsets of this computer's time zone from UTC: a table of its transitions from 1970 to
// 2100, read on first use and not changed after (so any thread may read it).
struct ZoneTable
{
    std::vector<qint64> at;     // UTC milliseconds of each transition
    std::vector<qint64> offset; // milliseconds ahead of UTC from then on
    qint64 initial = 0;         // before the first transition
};

const ZoneTable& zoneTable()
{
    // A function-local static is built once, and C++ makes that first initialisation thread-safe.
    static const ZoneTable table = [] {
        ZoneTable z;
        const QTimeZone tz = QTimeZone::systemTimeZone();
        const QDateTime from(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
        const QDateTime to(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC);
        // With no valid zone the table stays empty with an offset of 0, so every conversion treats
        // local time as UTC.
        if (!tz.isValid())
            return z;
        z.initial = qint64(tz.offsetFromUtc(from)) * 1000;
        if (tz.hasTransitions())
            for (const QTimeZone::OffsetData& t : tz.transitions(from, to)) {
                z.at.push_back(t.atUtc.toMSecsSinceEpoch());
                z.offset.push_back(qint64(t.offsetFromUtc) * 1000);
            }
        return z;
    }();
    return table;
}

qint64 offsetAt(WallMs utc)
{
    const ZoneTable& z = zoneTable();
    if (z.at.empty())
        return z.initial;
    // The transition that applies is the last one at or before `utc`. With transitions at 100 and
    // 200, an instant of 150 gives i = 1 and offset[0], 50 gives the initial offset, and 200 gives
    // offset[1], so a transition takes effect from its own instant.
    const auto i = std::upper_bound(z.at.begin(), z.at.end(), utc) - z.at.begin();
    return i == 0 ? z.initial : z.offset[std::size_t(i - 1)];
}

// The instants whose local time is `local`: the earlier and the later (equal when there is
// one), and whether there is any (none in the skipped spring hour).
struct Candidates
{
    WallMs early, late;
    bool any;
};

Candidates candidatesOf(qint64 local)
{
    const ZoneTable& z = zoneTable();
    if (z.at.empty())
        return {local - z.initial, local - z.initial, true};
    // No zone changes twice within 28 hours: the offsets 14 hours either side are the only ones.
    constexpr qint64 kReach = 14 * 3600 * 1000;
    const qint64 before = offsetAt(local - kReach), after = offsetAt(local + kReach);
    const WallMs a = local - before, b = local - after;
    // A candidate counts only if the zone really has that offset at that instant. In a zone at +1
    // h that moves to +2 h at 01:00 UTC, local 02:30 gives a = 01:30 UTC, where the offset is +2,
    // and b = 00:30 UTC, where it is +1, so neither holds.
    const bool aValid = offsetAt(a) == before, bValid = offsetAt(b) == after;
    if (aValid && bValid)
        return {std::min(a, b), std::max(a, b), true};
    if (aValid)
        return {a, a, true};
    if (bValid)
        return {b, b, true};
    // In the skipped hour the earlier offset is used: local 02:30 in the example becomes 01:30
    // UTC, shown as 03:30 summer time.
    return {a, a, false};
}

} // namespace

qint64 localMsOf(WallMs t)
{
    return t + offsetAt(t);
}

WallMs instantOfLocalMs(qint64 localMs, bool secondPass)
{
    const Candidates c = candidatesOf(localMs);
    return secondPass ? c.late : c.early;
}

WallMs wallMsFromJulianDay(qint64 julianDay, int msOfDay, bool secondPass)
{
    return instantOfLocalMs((julianDay - kJulianDay1970) * MsPerDay + msOfDay, secondPass);
}

bool isRepeatedLocalTime(qint64 julianDay, int msOfDay)
{
    const Candidates c = candidatesOf((julianDay - kJulianDay1970) * MsPerDay + msOfDay);
    // The two candidates differ only when both offsets produce the local time, which happens in
    // the repeated hour.
    return c.early != c.late;
}

qint64 julianDayOf(WallMs t)
{
    const qint64 local = localMsOf(t);
    qint64 days = local / MsPerDay;
    // C++ division truncates towards zero, so a local time before 1970 is floored by hand: -1 ms
    // lands on the day before 1970-01-01.
    if (local % MsPerDay < 0)
        --days;
    return days + kJulianDay1970;
}

int msOfDayOf(WallMs t)
{
    const qint64 local = localMsOf(t);
    qint64 ms = local % MsPerDay;
    // The same floor for the time of day: -1 ms gives 86399999.
    if (ms < 0)
        ms += MsPerDay;
    return int(ms);
}

QString isoText(WallMs t)
{
    const qint64 jd = julianDayOf(t);
    const int ms = msOfDayOf(t);
    const QDate d = QDate::fromJulianDay(jd);
    // Milliseconds are truncated, not rounded.
    const int s = ms / 1000;
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

void adviseHugePages(void* data, std::size_t bytes)
{
#ifdef Q_OS_LINUX
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    // The start is rounded up and the end rounded down to 2 MB boundaries. For data at 1 MB and 4
    // MB of bytes, begin is 2 MB and end is 4 MB, so one page is marked; a range holding no whole
    // page marks nothing.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (data && end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice only: a refusal is harmless
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

void SampleColumns::reserve(std::size_t n)
{
    // Every column gets the same capacity, because all columns must hold the same number of rows.
    reserveLarge(times, n);
    reserveLarge(devices, n);
    reserveLarge(meters, n);
    reserveLarge(periodMs, n);
    for (auto& v : values)
        reserveLarge(v, n);
}

void SampleColumns::clear()
{
    *this = SampleColumns();
}

std::size_t SampleColumns::squeeze(std::size_t begin, const std::vector<bool>& keep)
{
    const std::size_t kept = std::size_t(std::count(keep.begin(), keep.end(), true));
    auto squeezeOne = [&](auto& vec) {
        // Columns shorter than the range are left untouched, so periodMs can be filled later than
        // the other columns.
        if (vec.size() < begin + keep.size())
            return; // a column not filled yet (the sample periods before they are known)
        std::size_t out = begin;
        // `out` never passes begin + i, so each row is copied before its slot can be overwritten.
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (keep[i])
                vec[out++] = vec[begin + i];
    };
    squeezeOne(times);
    squeezeOne(devices);
    squeezeOne(meters);
    squeezeOne(periodMs);
    for (auto& v : values)
        squeezeOne(v);
    return kept;
}

void SampleColumns::compact(const std::vector<bool>& keep)
{
    const std::size_t kept = squeeze(0, keep);
    auto cut = [&](auto& vec) {
        // `keep` is expected to cover every row: each column that long is cut to the kept count.
        if (vec.size() >= keep.size())
            vec.resize(kept);
    };
    cut(times);
    cut(devices);
    cut(meters);
    cut(periodMs);
    for (auto& v : values)
        cut(v);
}

std::size_t SampleColumns::memoryBytes() const
{
    // Capacity is counted rather than size, so room that is reserved but not yet filled is
    // included.
    std::size_t n = times.capacity() * sizeof(WallMs) + devices.capacity() * sizeof(qint32) +
                    meters.capacity() * sizeof(quint16) + periodMs.capacity() * sizeof(qint32);
    for (const auto& v : values)
        n += v.capacity() * sizeof(double);
    return n;
}

} // namespace kvtx::history
