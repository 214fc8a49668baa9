#pragma once

#include "history/dailyenergy.h"

#include <QDate>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace kvtx::history {

// Energy per interval of the local clock (15, 30 or 60 minutes): 96 intervals a day at 15
// minutes, 92 on the day the clocks go forward and 100 on the day they go back. Made by the
// same counter rule as the daily energy (counterrule.h), with the interval boundaries in place
// of the midnights:
//  - the counter at a boundary is interpolated between the readings on both sides when they are
//    at most the short gap apart; otherwise the boundary is missing;
//  - an interval with a missing boundary, or with a counter fall inside, is M (missing) and has
//    no energy of its own; the energy that lies in a run of M intervals (rises between readings
//    inside it, and a rise across a long gap within the day) is carried as one amount on the
//    run. Runs end at midnight;
//  - so for every day, meter and counter: the intervals' energy plus the runs' energy equals the
//    day's energy from dailyEnergy() exactly, in hundredths.
// Counters (channels) are independent: each has its own M intervals and runs.
struct MissingRun
{
    int first = 0;  // interval index
    int count = 0;
    qint64 hundredths = 0;
};

struct IntervalSeries
{
    int meter = 0;
    int minutes = 15;
    QDate firstDay, lastDay;
    // Boundaries: bounds[i] is the start of interval i, bounds[i + 1] its end; size count() + 1.
    std::vector<WallMs> bounds;
    // dayStart[d] is the first interval of day firstDay + d; size days + 1.
    std::vector<int> dayStart;
    // Per counter (EnergyCounters order): each interval's energy in hundredths (0 when M) and
    // whether it is M; the runs of M intervals in order.
    std::array<std::vector<qint64>, 4> hundredths;
    std::array<std::vector<std::uint8_t>, 4> missing;
    std::array<std::vector<MissingRun>, 4> runs;
    // Per day: the rows on it, whether a counter fell on it, and whether it is partial as the
    // daily energy has it (DayEnergy::partial: a long gap or a fall across one of its
    // midnights, or the meter's first or last day beginning or ending further from midnight than
    // the short gap). A gap inside the day leaves it whole: its energy is all there.
    std::vector<qint64> daySamples;
    std::vector<std::uint8_t> dayReset;
    std::vector<std::uint8_t> dayPartial;
    // Per counter and day: the intervals' energy plus the runs' (hundredths), and whether the
    // day has any reading or energy of that counter (as DayEnergy::known).
    [[nodiscard]] qint64 dayHundredths(int counter, int day) const;
    std::array<std::vector<std::uint8_t>, 4> dayKnown;

    [[nodiscard]] int count() const { return int(bounds.size()) - 1; }
    [[nodiscard]] int dayCount() const { return int(dayStart.size()) - 1; }
    [[nodiscard]] WallMs start(int i) const { return bounds[std::size_t(i)]; }
    [[nodiscard]] WallMs end(int i) const { return bounds[std::size_t(i) + 1]; }
    // Mean power over the interval in W (var); NaN when M.
    [[nodiscard]] double demand(int counter, int i) const;
};

// The intervals of every meter in `rows` (sorted by meter and time, as loaded) over the days
// [firstDay, lastDay]; invalid days mean each meter's own first and last day. Only the rows of
// those days and their neighbours are read, so a month of a loaded year costs a month.
// Amounts across a long gap over midnight go to `unassigned` as in dailyEnergy().
struct IntervalReport
{
    std::vector<MeterKey> meters;
    std::vector<IntervalSeries> series; // one per meter with rows in the range
    std::vector<UnassignedEnergy> unassigned;
};
[[nodiscard]] IntervalReport intervalEnergy(const SampleColumns& rows, const std::vector<MeterKey>& meters, int minutes,
                                            const QDate& firstDay = {}, const QDate& lastDay = {});

// "2026-03-29T03:15:00+02:00": the local time with its offset from UTC.
[[nodiscard]] QString isoWithOffset(WallMs t);
// The offset from UTC of the local time at t, in seconds.
[[nodiscard]] int utcOffsetSeconds(WallMs t);

} // namespace kvtx::history
