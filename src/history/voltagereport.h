#pragma once

#include "history/historydata.h"

#include <QDate>

#include <array>
#include <cstddef>
#include <vector>

namespace kvtx::history {

// An indicative supply-voltage report after the pattern of the public supply standard, from
// the polled samples of one meter (not a class A measurement):
//  - weeks from Monday 00:00 local time, 10-minute windows aligned to the clock;
//  - per window and phase the root mean square of the samples of V01, V02, V03;
//  - a window counts when it holds at least 80 % of the samples its period promises and no
//    phase voltage below 5 % of the nominal voltage (an interruption, not a voltage);
//  - per phase: the share of counted windows within nominal +-10 % (passes at >= 95 %), whether
//    every counted window stayed within +10/-15 %, the lowest and highest window value;
//  - the share of frequency samples within 49.5..50.5 Hz (passes at >= 99.5 %);
//  - the voltage unbalance of each counted window from the root mean square of the three
//    line-to-line voltages V12, V23, V31 (u2 = sqrt((1 - sqrt(3 - 6b)) / (1 + sqrt(3 - 6b))),
//    b = (a^4 + b^4 + c^4) / (a^2 + b^2 + c^2)^2), and the share of windows at or below 2 %
//    (passes at >= 95 %);
//  - a week with fewer than 80 % of its windows counted is incomplete and gets no verdict.
struct VoltageWeek
{
    QDate monday;              // the week's first day
    int windows = 0;           // 10-minute windows of the week (1008; 1002/1014 with a clock change)
    qint64 periodMs = 0;       // the sample period the windows were judged by (0: unknown, none counts)
    int counted = 0;           // windows that count
    std::array<int, 3> within10{};       // per phase: counted windows within +-10 %
    std::array<bool, 3> within10_15{};   // per phase: every counted window within +10/-15 % (false: none counted)
    std::array<double, 3> minimum{}, maximum{}; // per phase, of the window values (NaN: none)
    qint64 frequencySamples = 0, frequencyWithin = 0;
    int unbalanceWindows = 0, unbalanceWithin = 0; // counted windows with a known unbalance
    double unbalanceMax = 0;   // %, NaN when none

    // At least 80 % of the windows counted: only then do the verdicts below mean anything.
    [[nodiscard]] bool complete() const { return windows > 0 && qint64(counted) * 5 >= qint64(windows) * 4; }
    [[nodiscard]] double share10(int phase) const;        // 0..1, NaN when nothing counted
    [[nodiscard]] bool passes10() const;                  // every phase >= 95 %
    [[nodiscard]] double frequencyShare() const;          // 0..1, NaN without samples
    [[nodiscard]] bool frequencyPasses() const;           // >= 99.5 %
    [[nodiscard]] double unbalanceShare() const;          // 0..1, NaN without windows
    [[nodiscard]] bool unbalancePasses() const;           // >= 95 %
};

// Voltage unbalance in % from the magnitudes of the three line-to-line voltages; NaN when
// they cannot form a triangle or one of them is not a positive number.
[[nodiscard]] double voltageUnbalance(double u12, double u23, double u31);

// The weeks that overlap [firstDay, lastDay], computed over the meter's rows [begin, end) of
// `rows` (sorted by time), whole weeks, also where they reach beyond the days asked for.
// A week's sample period is the file period (SampleColumns::periodMs) most of its rows carry,
// the shorter one on a tie; where no row knows its file's period, the median step between the
// week's rows. A nominal voltage that is not a positive number counts no window.
[[nodiscard]] std::vector<VoltageWeek> voltageReport(const SampleColumns& rows, std::size_t begin, std::size_t end,
                                                     const QDate& firstDay, const QDate& lastDay,
                                                     double nominalVoltage = 230.0);

} // namespace kvtx::history
