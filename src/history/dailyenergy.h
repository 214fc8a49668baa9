#pragma once

#include "history/counterrule.h"
#include "history/historydata.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <array>
#include <map>
#include <tuple>
#include <vector>

namespace kvtx::history {

// The energy counters that are split into days, in this order.
inline constexpr std::array<Column, 4> EnergyCounters = {Column::IAE, Column::EAE, Column::IRE, Column::ERE};

// How a day's energy is found (the counter rule of counterrule.h with the midnights as boundaries), per meter and counter, from the counter readings (not from
// integrated power: the counters are what the meter billed). Amounts are counted in whole
// hundredths (the files' two decimals), so every sum below is exact.
//  - Two readings on the same day: their rise is that day's.
//  - Two readings on both sides of a midnight no further apart than the short gap (three
//    times the file's own sample period, at most 15 minutes): the counter at midnight is
//    interpolated linearly between them, and the rise is split there.
//  - Further apart across a midnight (the PC was off over night or over a weekend): the rise
//    is assigned to no day, kept as a not-assigned amount, and the days on both sides are
//    marked partial.
//  - A counter that falls (reset, meter swapped) starts a new run: the fall is not counted,
//    the day of the lower reading is marked reset.
//  - A meter's first and last day are partial when their first or last reading is further
//    from midnight than the short gap.
// So, per meter and counter, the day amounts plus the not-assigned amounts equal the sum of the
// rises between readings, exactly.

struct DayEnergy
{
    QDate day;
    int meter = 0;
    // Per counter (IAE, EAE, IRE, ERE): hundredths of Wh or varh, and whether any rise was
    // assigned to the day at all (a day of no readings has none: missing, not zero).
    std::array<qint64, 4> hundredths{};
    std::array<bool, 4> known{};
    bool partial = false; // the day's beginning or end is not covered
    bool reset = false;   // a counter fell on this day
    qint64 samples = 0;

    // Wh / varh; NaN when missing.
    [[nodiscard]] double value(int counter) const;
    [[nodiscard]] double importActive() const { return value(0); }
    [[nodiscard]] double exportActive() const { return value(1); }
    [[nodiscard]] double importReactive() const { return value(2); }
    [[nodiscard]] double exportReactive() const { return value(3); }
};

// A rise across a long gap over midnight, assigned to no day.
struct UnassignedEnergy
{
    int meter = 0;
    WallMs from = 0, to = 0; // the readings on both sides of the gap
    std::array<qint64, 4> hundredths{};
    std::array<bool, 4> known{};
};

// Collects the amounts across long gaps over midnight: one entry per meter and gap, whichever
// counters cross it; sorted by meter and time when taken.
class UnassignedBook
{
public:
    void add(int meter, WallMs from, WallMs to, std::size_t counter, qint64 hundredths);
    [[nodiscard]] std::vector<UnassignedEnergy> take();

private:
    std::vector<UnassignedEnergy> m_entries;
    std::map<std::tuple<int, WallMs, WallMs>, std::size_t> m_index;
};

struct EnergyReport
{
    std::vector<MeterKey> meters;
    QDate firstDay, lastDay; // every day in between has a slot, with or without data
    // Per day from firstDay to lastDay, per meter: days[dayIndex * meters.size() + meter].
    std::vector<DayEnergy> days;
    std::vector<UnassignedEnergy> unassigned;
    // Per meter and counter: the sum of all rises between readings (hundredths).
    std::vector<std::array<qint64, 4>> rises;

    [[nodiscard]] int dayCount() const { return firstDay.isValid() ? int(firstDay.daysTo(lastDay)) + 1 : 0; }
    [[nodiscard]] const DayEnergy& at(int dayIndex, int meter) const
    {
        return days[std::size_t(dayIndex) * meters.size() + std::size_t(meter)];
    }
};

// The energy of every day of every meter. Rows must be sorted by meter and then time (as the
// loader gives them); rows without a meter column are one meter. `meters` names them.
[[nodiscard]] EnergyReport dailyEnergy(const SampleColumns& rows, const std::vector<MeterKey>& meters = {});

// One line per day and meter, days in order, each ended by "\n":
// "yyyy-MM-dd<TAB>IAE<TAB>EAE<TAB>IRE<TAB>ERE<TAB>METER<TAB>NOTE" with two decimals and dot
// decimals, an empty field for a missing value, NOTE empty or "partial", "reset", "no data"
// (several joined by commas). After a meter's day, each amount not assigned to a day that
// starts on it: "FROM/TO<TAB>IAE<TAB>EAE<TAB>IRE<TAB>ERE<TAB>METER<TAB>not assigned to a day"
// with FROM and TO as "yyyy-MM-ddTHH:mm:ss".
[[nodiscard]] QByteArray energyText(const EnergyReport& report);

} // namespace kvtx::history
