// The voltage report over a year of samples at the logger's default period (one row every
// 10 s, about 3.15 million rows, generated in memory): the report of each month (its five or
// six weeks, whole) and of the whole year.
//   month  median and slowest of the twelve month reports, several rounds;
//   year   the 53 weeks at once.
// Usage: kvtx-bench-voltage [rounds]   (default 5)

#include "benchstats.h"

#include "history/voltagereport.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // 2026 at 10 s, phases around 230 V, line voltages around 400 V, 50 Hz: the arithmetic
    // of every row is the same as with real data.
    SampleColumns rows;
    const WallMs from = wallMsFromJulianDay(QDate(2026, 1, 1).toJulianDay(), 0);
    const WallMs to = wallMsFromJulianDay(QDate(2027, 1, 1).toJulianDay(), 0);
    const std::size_t n = std::size_t((to - from) / 10000);
    rows.reserve(n);
    for (auto& v : rows.values)
        v.assign(n, std::numeric_limits<double>::quiet_NaN());
    QRandomGenerator rng(7);
    for (std::size_t i = 0; i < n; ++i) {
        rows.times.push_back(from + WallMs(i) * 10000);
        rows.devices.push_back(1);
        rows.meters.push_back(0);
        rows.periodMs.push_back(10000);
        for (Column c : {Column::V01, Column::V02, Column::V03})
            rows.values[std::size_t(c)][i] = 230.0 + rng.bounded(20.0) - 10.0;
        for (Column c : {Column::V12, Column::V23, Column::V31})
            rows.values[std::size_t(c)][i] = 400.0 + rng.bounded(16.0) - 8.0;
        rows.values[std::size_t(Column::FRQ)][i] = 50.0 + rng.bounded(0.2) - 0.1;
    }
    note(std::to_string(n) + " rows");

    std::vector<double> month;
    for (int r = 0; r < rounds; ++r)
        for (int m = 1; m <= 12; ++m) {
            const QDate first(2026, m, 1);
            const std::int64_t t0 = nowNs();
            const std::vector<VoltageWeek> weeks = voltageReport(rows, 0, n, first, first.addMonths(1).addDays(-1));
            month.push_back(double(nowNs() - t0) / 1e6);
            if (weeks.empty() || weeks.front().counted == 0)
                note("nothing counted in month " + std::to_string(m));
        }
    result("voltage.month.median", median(month), "ms");
    result("voltage.month.max", *std::max_element(month.begin(), month.end()), "ms");

    std::vector<double> year;
    for (int r = 0; r < rounds; ++r) {
        const std::int64_t t0 = nowNs();
        const std::vector<VoltageWeek> weeks = voltageReport(rows, 0, n, QDate(2026, 1, 1), QDate(2026, 12, 31));
        year.push_back(double(nowNs() - t0) / 1e6);
        if (weeks.size() != 53)
            note("weeks: " + std::to_string(weeks.size()));
    }
    result("voltage.year.median", median(year), "ms");
    return 0;
}
