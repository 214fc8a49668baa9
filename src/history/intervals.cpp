#include "history/intervals.h"

#include "history/counterrule.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvtx::history {

namespace {

// The intervals of one counter: the counter rule with the interval starts as boundaries. Slot
// 0 lies before the first interval and the last slot after the last one (rows read around the
// days asked for); slot s + 1 is interval s.
struct IntervalVisitor
{
    IntervalSeries& series;
    std::size_t k;
    std::vector<qint64>& amount;        // per slot
    std::vector<std::uint8_t>& known;   // per boundary of the series
    std::vector<std::uint8_t>& fell;    // per slot
    std::vector<int>& dayOfSlot;        // per slot; -1 outside
    UnassignedBook& unassigned;

    void reading(int slot)
    {
        const int d = dayOfSlot[std::size_t(slot)];
        if (d >= 0)
            series.dayKnown[k][std::size_t(d)] = 1;
    }
    void rise(int slot, qint64 a) { amount[std::size_t(slot)] += a; }
    void covered(int first, int last)
    {
        // Boundary b of the slots is the start of slot b: boundary b - 1 of the series.
        for (int b = first; b <= last; ++b)
            if (b >= 1 && b - 1 < int(known.size()))
                known[std::size_t(b - 1)] = 1;
    }
    void across(int from, int to, WallMs tp, WallMs t, qint64 rise)
    {
        const int df = dayOfSlot[std::size_t(from)], dt = dayOfSlot[std::size_t(to)];
        if (df >= 0 && df == dt) {
            // A long gap within one day: the day has it, so the run of M intervals it lies in.
            amount[std::size_t(from)] += rise;
            return;
        }
        // Across a midnight: assigned to no day, as in the daily energy; both days are partial.
        unassigned.add(series.meter, tp, t, k, rise);
        markPartial(df, dt);
    }
    void fall(int from, int to, WallMs, WallMs)
    {
        for (int s = from; s <= to; ++s)
            fell[std::size_t(s)] = 1;
        const int d = dayOfSlot[std::size_t(to)];
        if (d >= 0)
            series.dayReset[std::size_t(d)] = 1;
        // A fall across a midnight leaves the days on both sides not whole, as in the daily energy.
        if (d != dayOfSlot[std::size_t(from)])
            markPartial(dayOfSlot[std::size_t(from)], d);
    }
    void markPartial(int a, int b)
    {
        for (const int d : {a, b})
            if (d >= 0)
                series.dayPartial[std::size_t(d)] = 1;
    }
};

// The meter's rows [b, e) that the days [bounds.front(), bounds.back()) need: theirs, and before
// and after them each counter's nearest valid reading (the other side of a boundary).
std::pair<std::size_t, std::size_t> rowsAround(const SampleColumns& rows, std::size_t b, std::size_t e, WallMs from,
                                               WallMs to)
{
    auto first = std::size_t(std::lower_bound(rows.times.begin() + std::ptrdiff_t(b), rows.times.begin() + std::ptrdiff_t(e), from) -
                             rows.times.begin());
    auto last = std::size_t(std::lower_bound(rows.times.begin() + std::ptrdiff_t(first), rows.times.begin() + std::ptrdiff_t(e), to) -
                            rows.times.begin());
    for (Column c : EnergyCounters) {
        const std::vector<double>& v = rows.column(c);
        std::size_t i = first;
        while (i > b && !std::isfinite(v[i - 1]))
            --i;
        if (i > b)
            --i;
        std::size_t j = last;
        while (j < e && !std::isfinite(v[j]))
            ++j;
        if (j < e)
            ++j;
        first = std::min(first, i);
        last = std::max(last, j);
    }
    return {first, last};
}

} // namespace

double IntervalSeries::demand(int counter, int i) const
{
    if (missing[std::size_t(counter)][std::size_t(i)])
        return std::numeric_limits<double>::quiet_NaN();
    const double hours = double(end(i) - start(i)) / 3600000.0;
    return double(hundredths[std::size_t(counter)][std::size_t(i)]) / 100.0 / hours;
}

qint64 IntervalSeries::dayHundredths(int counter, int day) const
{
    const auto k = std::size_t(counter);
    qint64 sum = 0;
    for (int i = dayStart[std::size_t(day)]; i < dayStart[std::size_t(day) + 1]; ++i)
        sum += hundredths[k][std::size_t(i)];
    for (const MissingRun& run : runs[k])
        if (run.first >= dayStart[std::size_t(day)] && run.first < dayStart[std::size_t(day) + 1])
            sum += run.hundredths;
    return sum;
}

IntervalReport intervalEnergy(const SampleColumns& rows, const std::vector<MeterKey>& meters, int minutes,
                              const QDate& firstDay, const QDate& lastDay)
{
    IntervalReport r;
    r.meters = meters;
    const std::size_t n = rows.size();
    const bool haveMeters = rows.meters.size() == n;
    const bool havePeriods = rows.periodMs.size() == n;
    const WallMs step = WallMs(std::clamp(minutes, 1, 1440)) * 60000;
    UnassignedBook unassigned;

    std::size_t b = 0;
    while (b < n) {
        const int m = haveMeters ? int(rows.meters[b]) : 0;
        std::size_t e = b;
        if (haveMeters)
            e = std::size_t(std::upper_bound(rows.meters.begin() + std::ptrdiff_t(b), rows.meters.end(), quint16(m)) -
                            rows.meters.begin());
        else
            e = n;
        while (int(r.meters.size()) <= m)
            r.meters.push_back({QStringLiteral("meter %1").arg(r.meters.size() + 1), 0});

        const qint64 firstJd = firstDay.isValid() ? firstDay.toJulianDay() : julianDayOf(rows.times[b]);
        const qint64 lastJd = lastDay.isValid() ? lastDay.toJulianDay() : julianDayOf(rows.times[e - 1]);
        const WallMs from = wallMsFromJulianDay(firstJd, 0), to = wallMsFromJulianDay(lastJd + 1, 0);
        const auto lo = std::lower_bound(rows.times.begin() + std::ptrdiff_t(b), rows.times.begin() + std::ptrdiff_t(e), from);
        if (lastJd < firstJd || lo == rows.times.begin() + std::ptrdiff_t(e) || *lo >= to) {
            b = e; // no rows on these days
            continue;
        }
        const auto [rb, re] = rowsAround(rows, b, e, from, to);

        IntervalSeries s;
        s.meter = m;
        s.minutes = minutes;
        s.firstDay = QDate::fromJulianDay(firstJd);
        s.lastDay = QDate::fromJulianDay(lastJd);
        const auto dayCount = std::size_t(lastJd - firstJd + 1);
        s.dayStart.reserve(dayCount + 1);
        s.bounds.reserve(dayCount * std::size_t(1440 / std::max(minutes, 1) + 8));
        for (qint64 jd = firstJd; jd <= lastJd; ++jd) {
            s.dayStart.push_back(int(s.bounds.size()));
            const WallMs midnight = wallMsFromJulianDay(jd, 0), next = wallMsFromJulianDay(jd + 1, 0);
            for (WallMs t = midnight; t < next; t += step)
                s.bounds.push_back(t);
        }
        s.dayStart.push_back(int(s.bounds.size()));
        s.bounds.push_back(to);
        const int count = s.count();
        s.daySamples.assign(dayCount, 0);
        s.dayReset.assign(dayCount, 0);
        s.dayPartial.assign(dayCount, 0);

        // The slots of the walk: one before, the intervals, one after.
        std::vector<WallMs> slotBounds;
        slotBounds.reserve(s.bounds.size() + 2);
        slotBounds.push_back(BeforeAll);
        slotBounds.insert(slotBounds.end(), s.bounds.begin(), s.bounds.end());
        slotBounds.push_back(AfterAll);
        std::vector<int> dayOfSlot(std::size_t(count) + 2, -1);
        for (std::size_t d = 0; d < dayCount; ++d)
            for (int i = s.dayStart[d]; i < s.dayStart[d + 1]; ++i)
                dayOfSlot[std::size_t(i) + 1] = int(d);
        {
            std::size_t d = 0;
            for (std::size_t i = rb; i < re; ++i) {
                const WallMs t = rows.times[i];
                if (t < from || t >= to)
                    continue;
                while (d + 1 < dayCount && s.bounds[std::size_t(s.dayStart[d + 1])] <= t)
                    ++d;
                ++s.daySamples[d];
            }
        }

        const qint32 fallback = medianStep(rows.times, b, e);
        {
            // The meter's first and last day: covered from midnight only if a reading is near it.
            auto periodOf = [&](std::size_t i) {
                const qint32 p = havePeriods ? rows.periodMs[i] : 0;
                return p > 0 ? p : fallback;
            };
            const WallMs t0 = rows.times[b], t1 = rows.times[e - 1];
            if (t0 >= from && t0 < to &&
                t0 - wallMsFromJulianDay(julianDayOf(t0), 0) > shortGapMs(periodOf(b)))
                s.dayPartial[std::size_t(julianDayOf(t0) - firstJd)] = 1;
            if (t1 >= from && t1 < to &&
                wallMsFromJulianDay(julianDayOf(t1) + 1, 0) - t1 > shortGapMs(periodOf(e - 1)))
                s.dayPartial[std::size_t(julianDayOf(t1) - firstJd)] = 1;
        }
        std::vector<qint64> amount;
        std::vector<std::uint8_t> known, fell;
        for (std::size_t k = 0; k < EnergyCounters.size(); ++k) {
            amount.assign(std::size_t(count) + 2, 0);
            known.assign(std::size_t(count) + 1, 0);
            fell.assign(std::size_t(count) + 2, 0);
            s.dayKnown[k].assign(dayCount, 0);
            IntervalVisitor visitor{s, k, amount, known, fell, dayOfSlot, unassigned};
            const CounterRows counter{rows.times.data(), rows.column(EnergyCounters[k]).data(),
                                      havePeriods ? rows.periodMs.data() : nullptr, fallback};
            walkCounter(counter, rb, re, slotBounds, visitor);

            std::vector<qint64>& h = s.hundredths[k];
            std::vector<std::uint8_t>& miss = s.missing[k];
            h.assign(std::size_t(count), 0);
            miss.assign(std::size_t(count), 0);
            for (std::size_t d = 0; d < dayCount; ++d) {
                MissingRun* run = nullptr;
                for (int i = s.dayStart[d]; i < s.dayStart[d + 1]; ++i) {
                    const auto ui = std::size_t(i);
                    const qint64 a = amount[ui + 1];
                    if (known[ui] && known[ui + 1] && !fell[ui + 1]) {
                        h[ui] = a;
                        run = nullptr;
                        continue;
                    }
                    miss[ui] = 1;
                    if (!run) {
                        s.runs[k].push_back({i, 0, 0});
                        run = &s.runs[k].back();
                    }
                    ++run->count;
                    run->hundredths += a;
                }
                if (s.dayStart[d] < s.dayStart[d + 1] && !s.dayKnown[k][d]) {
                    // Energy split into the day marks it known, as a reading does.
                    for (int i = s.dayStart[d]; i < s.dayStart[d + 1]; ++i)
                        if (amount[std::size_t(i) + 1] != 0 || known[std::size_t(i)]) {
                            s.dayKnown[k][d] = 1;
                            break;
                        }
                }
            }
        }
        r.series.push_back(std::move(s));
        b = e;
    }
    r.unassigned = unassigned.take();
    return r;
}

int utcOffsetSeconds(WallMs t)
{
    return int((localMsOf(t) - t) / 1000);
}

QString isoWithOffset(WallMs t)
{
    const int off = utcOffsetSeconds(t);
    const int a = std::abs(off);
    return isoText(t) + (off < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2").arg(a / 3600, 2, 10, QLatin1Char('0')).arg(a / 60 % 60, 2, 10, QLatin1Char('0'));
}

} // namespace kvtx::history
