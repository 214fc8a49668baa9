#pragma once

// A report made by hand, for the tests of the report page: November 2026 (or all of 2026) of one meter
// with a known peak (48.37 kW on 2026-11-12 10:15-10:30), a day without data (the 27th, its
// energy across the gap assigned to no day), two hours of missing intervals on the 20th, two
// tariff zones (HT on working days 06:00-22:00, NT otherwise) and six voltage weeks, one of
// them failing.

#include "history/report.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvtx::test {

inline history::WallMs localInstant(const QDate& day, int minuteOfDay)
{
    return history::wallMsFromJulianDay(day.toJulianDay(), minuteOfDay * 60000);
}

// The same load over the days [first, last]: November 2026 or the whole year. `scale`
// multiplies the load, so two meters differ.
inline history::MeterReport periodReport(const history::MeterKey& meter, const QDate& first,
                                         const QDate& last, double scale = 1.0)
{
    using namespace kvtx::history;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    MeterReport r;
    r.meter = meter;
    r.firstDay = first;
    r.lastDay = last;
    r.year = first.month() == 1 && first.day() == 1 && last == QDate(first.year(), 12, 31);
    r.intervalMinutes = 15;
    const int days = int(first.daysTo(last)) + 1, perDay = 96;
    const QDate peakDay(2026, 11, 12), gapDay(2026, 11, 27), holeDay(2026, 11, 20);
    const int peakSlot = 10 * 4 + 1;

    // Demand in W: a base load, and on working days a day shape with its top before noon.
    r.heat.assign(std::size_t(days), std::vector<float>(std::size_t(perDay), nan));
    for (int d = 0; d < days; ++d) {
        const QDate day = r.firstDay.addDays(d);
        if (day == gapDay)
            continue;
        const bool working = day.dayOfWeek() <= 5;
        for (int k = 0; k < perDay; ++k) {
            double w = 8000 + 300 * ((d * 7 + k * 3) % 11);
            if (working && k >= 24 && k < 80)
                w += 30000 * std::sin(M_PI * (k - 24) / 56.0) + 100 * (d % 5);
            r.heat[std::size_t(d)][std::size_t(k)] = float(std::round(w * scale));
        }
    }
    r.heat[std::size_t(r.firstDay.daysTo(peakDay))][std::size_t(peakSlot)] = float(48370 * scale);
    for (int k = 32; k < 40; ++k)
        r.heat[std::size_t(r.firstDay.daysTo(holeDay))][std::size_t(k)] = nan;
    r.intervals = days * perDay;
    r.missingIntervals = perDay + 8;

    // Energy: the intervals' own (W over a quarter hour, in hundredths of Wh) per zone, the
    // missing run of the 20th as unallocated, the gap over the 27th assigned to no day.
    r.zones = QStringList{QStringLiteral("HT"), QStringLiteral("NT")};
    r.zoneEnergy.assign(2, std::array<qint64, 4>{});
    const qint64 holeRun = qint64(std::round(8 * 20000 * scale * 25));
    for (int d = 0; d < days; ++d) {
        DayEnergy e;
        e.day = r.firstDay.addDays(d);
        e.samples = 8640;
        if (e.day == gapDay) {
            r.days.push_back(e);
            continue;
        }
        qint64 sum = 0;
        for (int k = 0; k < perDay; ++k) {
            const float w = r.heat[std::size_t(d)][std::size_t(k)];
            if (std::isnan(w))
                continue;
            const qint64 h = qint64(std::llround(double(w) * 25)); // W * 0.25 h * 100
            const bool ht = e.day.dayOfWeek() <= 5 && k >= 24 && k < 88;
            r.zoneEnergy[ht ? 0 : 1][0] += h;
            sum += h;
        }
        if (e.day == holeDay)
            sum += holeRun;
        e.hundredths = {sum, sum / 50, sum * 55 / 100, sum / 40};
        e.known = {true, true, true, true};
        e.partial = e.day == gapDay.addDays(-1) || e.day == gapDay.addDays(1);
        for (int c = 0; c < 4; ++c)
            r.energy[std::size_t(c)] += e.hundredths[std::size_t(c)];
        r.days.push_back(e);
    }
    r.unallocated[0] = holeRun;
    r.unassigned = {qint64(15000000 * scale), 30000, qint64(7000000 * scale), 20000};
    const std::array<double, 4> start = {1234567.89e3 * scale, 4321.5e3, 654321.0e3 * scale, 987.65e3};
    for (int c = 0; c < 4; ++c) {
        const auto first = qint64(std::llround(start[std::size_t(c)] * 100.0));
        const qint64 last = first + r.energy[std::size_t(c)] + r.unassigned[std::size_t(c)];
        r.first[std::size_t(c)] = {localInstant(r.firstDay, 0), double(first) / 100.0, first, true};
        r.last[std::size_t(c)] = {localInstant(r.lastDay.addDays(1), 0), double(last) / 100.0, last, true,
                                  true};
    }
    const double ep = double(r.energy[0]), eq = double(r.energy[2]);
    r.powerFactor = ep / std::sqrt(ep * ep + eq * eq);
    r.reactiveExcess = std::max<qint64>(0, r.energy[2] - qint64(std::llround(r.reactiveLimit * ep)));

    // Demand: every interval that is not missing, the highest ten.
    for (int d = 0; d < days; ++d)
        for (int k = 0; k < perDay; ++k) {
            const float w = r.heat[std::size_t(d)][std::size_t(k)];
            if (std::isnan(w))
                continue;
            const QDate day = r.firstDay.addDays(d);
            r.topDemand.push_back({localInstant(day, k * 15), localInstant(day, k * 15 + 15), double(w)});
        }
    std::stable_sort(r.topDemand.begin(), r.topDemand.end(),
                     [](const DemandInterval& a, const DemandInterval& b) { return a.watts > b.watts; });
    r.topDemand.resize(10);
    r.maximumDemand = r.topDemand.front();

    // Voltage: the weeks from the Monday of the first day; the week of 16 November fails within
    // +-10 % and the week of the 23rd has a day without samples.
    for (QDate monday = first.addDays(1 - first.dayOfWeek()); monday <= last; monday = monday.addDays(7)) {
        VoltageWeek v;
        v.monday = monday;
        v.windows = monday == QDate(2026, 10, 26) ? 1014 : 1008;
        v.counted = v.monday == QDate(2026, 11, 23) ? v.windows - 144 : v.windows - 2;
        const bool bad = v.monday == QDate(2026, 11, 16);
        v.within10 = {v.counted, bad ? v.counted * 9 / 10 : v.counted, v.counted - 3};
        v.within10_15 = {true, !bad, true};
        v.minimum = {221.4, bad ? 195.2 : 219.9, 220.3};
        v.maximum = {238.8, 240.1, 239.5};
        v.frequencySamples = 60480;
        v.frequencyWithin = 60470;
        v.unbalanceWindows = v.counted;
        v.unbalanceWithin = v.counted;
        v.unbalanceMax = 0.8;
        r.voltage.push_back(v);
    }
    return r;
}

inline history::MeterReport novemberReport(const history::MeterKey& meter, double scale = 1.0)
{
    return periodReport(meter, QDate(2026, 11, 1), QDate(2026, 11, 30), scale);
}

} // namespace kvtx::test
