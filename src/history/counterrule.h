#pragma once

#include "history/historydata.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kvtx::history {

// The counter rule, the one place that turns counter readings into energy, shared by the daily
// energy, the intervals and the reports. Amounts are whole hundredths (the files' two decimals).
//
// The time axis is cut into slots by boundaries (midnights for days, interval starts for
// intervals): slot s holds the instants bounds[s] <= t < bounds[s + 1]. The rule walks the
// rises between consecutive readings of one counter of one meter:
//  - a rise whose two readings lie in one slot belongs to that slot;
//  - a rise across boundaries, its readings no further apart than the short gap: the counter at
//    each boundary is interpolated linearly from the reading before (prev + round(rise * (B -
//    tp) / (t - tp))), each slot gets the difference of the values at its two ends, so the
//    parts add up to the rise exactly, and the boundaries crossed are known;
//  - a rise across boundaries over a longer gap belongs to no slot (across()); the boundaries
//    crossed are missing;
//  - a counter that falls (reset, meter swapped) is no energy (fall()); the boundaries crossed
//    are missing.
// A reading right on a boundary gives the counter there; a boundary no pair of readings
// crosses and no reading lies on is missing. Readings that are not finite are
// skipped: the next reading joins the one before.
struct CounterRows
{
    const WallMs* times = nullptr;
    const double* values = nullptr;
    const qint32* periodMs = nullptr; // per row; null or <= 0: `fallbackPeriod`
    qint32 fallbackPeriod = 0;

    [[nodiscard]] qint32 period(std::size_t i) const
    {
        const qint32 p = periodMs ? periodMs[i] : 0;
        return p > 0 ? p : fallbackPeriod;
    }
};

// The short gap of a file's sample period: three periods, at most 15 minutes.
[[nodiscard]] WallMs shortGapMs(qint32 periodMs);
// The median step between rows [b, e): the period of rows whose file period is unknown.
[[nodiscard]] qint32 medianStep(const std::vector<WallMs>& times, std::size_t b, std::size_t e);

inline constexpr WallMs BeforeAll = std::numeric_limits<WallMs>::min();
inline constexpr WallMs AfterAll = std::numeric_limits<WallMs>::max();

// Walks rows [b, e) of one counter over `bounds` (ascending; the first should be BeforeAll and
// the last AfterAll so that every reading lies in a slot). The visitor gets:
//   reading(slot)                             a valid reading lies in the slot
//   rise(slot, hundredths)                    a rise, or its part, in the slot (also 0)
//   covered(firstBoundary, lastBoundary)      boundaries crossed by an interpolated rise: known
//   across(fromSlot, toSlot, tp, t, hundredths)  a rise over a long gap across boundaries
//   fall(fromSlot, toSlot, tp, t)             a fall between readings in these slots
template <typename Visitor>
void walkCounter(const CounterRows& rows, std::size_t b, std::size_t e, const std::vector<WallMs>& bounds,
                 Visitor& visitor)
{
    const WallMs* t = rows.times;
    const double* v = rows.values;
    int slot = 0;
    const int lastSlot = int(bounds.size()) - 2;
    std::size_t prev = e;
    qint64 prevValue = 0;
    int prevSlot = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (!std::isfinite(v[i]))
            continue;
        while (slot < lastSlot && bounds[std::size_t(slot) + 1] <= t[i])
            ++slot;
        const auto value = qint64(std::llround(v[i] * 100.0));
        visitor.reading(slot);
        if (t[i] == bounds[std::size_t(slot)])
            visitor.covered(slot, slot); // a reading right on a boundary is the counter there
        if (prev != e) {
            const WallMs tp = t[prev];
            if (value < prevValue) {
                visitor.fall(prevSlot, slot, tp, t[i]);
            } else {
                const qint64 rise = value - prevValue;
                if (slot == prevSlot) {
                    visitor.rise(slot, rise);
                } else if (t[i] - tp <= shortGapMs(std::max(rows.period(prev), rows.period(i)))) {
                    qint64 before = prevValue;
                    for (int s = prevSlot; s < slot; ++s) {
                        const WallMs boundary = bounds[std::size_t(s) + 1];
                        const qint64 at =
                            prevValue + qint64(std::llround(double(rise) * double(boundary - tp) / double(t[i] - tp)));
                        visitor.rise(s, at - before);
                        before = at;
                    }
                    visitor.rise(slot, value - before);
                    visitor.covered(prevSlot + 1, slot);
                } else {
                    visitor.across(prevSlot, slot, tp, t[i], rise);
                }
            }
        }
        prev = i;
        prevValue = value;
        prevSlot = slot;
    }
}

} // namespace kvtx::history
