#pragma once

// Made-up meters for the report tests, built in memory: rows at a fixed step in real time, a
// power that follows the local clock, counters that add up what the power did (two decimals,
// as the files hold them), and the faults a year of logging brings: gaps, a weekend off, a
// counter reset, readings missing from one counter.

#include "history/historydata.h"

#include <QDate>
#include <QTime>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace kvtx::test {

struct RigMeter
{
    QDate firstDay, lastDay;   // rows from the first midnight to the end of the last day
    int stepSeconds = 10;
    qint32 filePeriodMs = -1;  // periodMs of the rows; -1: the step
    // Active power in W at a local instant (default: a workshop: 2 kW base, 18 kW on working
    // days 07:00-17:00).
    std::function<double(const QDateTime&)> power;
    std::vector<std::pair<QDateTime, QDateTime>> gaps; // [from, to): no rows
    std::vector<QDateTime> resets;                     // the counters start again from 0 here
    std::vector<std::pair<QDateTime, QDateTime>> reactiveMissing; // IRE not given
};

inline double workshopPower(const QDateTime& t)
{
    const int dow = t.date().dayOfWeek();
    const int h = t.time().hour();
    return (dow <= 5 && h >= 7 && h < 17) ? 18000.0 : 2000.0;
}

// A local time of day.
inline QDateTime at(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

inline kvtx::history::WallMs rigMs(const QDateTime& t) { return t.toMSecsSinceEpoch(); }

// Appends the meter's rows as meter number `meter` (rows of one meter must be appended
// together, meters in ascending order).
inline void appendMeter(kvtx::history::SampleColumns& s, const RigMeter& m, quint16 meter)
{
    using namespace kvtx::history;
    const WallMs begin = rigMs(QDateTime(m.firstDay, QTime(0, 0)));
    const WallMs end = rigMs(QDateTime(m.lastDay.addDays(1), QTime(0, 0)));
    const WallMs step = WallMs(m.stepSeconds) * 1000;
    double iae = 1.25e6, eae = 800.0, ire = 3.1e5, ere = 20.0;
    WallMs last = begin;
    for (WallMs t = begin; t < end; t += step) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(t);
        const double p = m.power ? m.power(local) : workshopPower(local);
        const double hours = double(t - last) / 3600000.0;
        last = t;
        iae += p * hours;
        ire += 0.4 * p * hours;
        if (local.time().hour() == 12)
            eae += 500.0 * hours;
        ere += 10.0 * hours;
        for (const QDateTime& r : m.resets)
            if (t <= rigMs(r) && rigMs(r) < t + step)
                iae = eae = ire = ere = 0.0;
        bool skip = false;
        for (const auto& g : m.gaps)
            skip = skip || (t >= rigMs(g.first) && t < rigMs(g.second));
        if (skip)
            continue;
        bool noReactive = false;
        for (const auto& g : m.reactiveMissing)
            noReactive = noReactive || (t >= rigMs(g.first) && t < rigMs(g.second));
        s.times.push_back(t);
        s.devices.push_back(1);
        s.meters.push_back(meter);
        s.periodMs.push_back(m.filePeriodMs >= 0 ? m.filePeriodMs : qint32(step));
        for (int c = 0; c < ColumnCount; ++c)
            s.values[std::size_t(c)].push_back(std::numeric_limits<double>::quiet_NaN());
        auto set = [&](Column c, double v) { s.values[std::size_t(c)].back() = v; };
        auto two = [](double v) { return std::round(v * 100.0) / 100.0; };
        set(Column::P0T, p);
        set(Column::V01, 230.0);
        set(Column::V02, 231.0);
        set(Column::V03, 229.0);
        set(Column::V12, 400.0);
        set(Column::V23, 399.0);
        set(Column::V31, 401.0);
        set(Column::FRQ, 50.0);
        set(Column::IAE, two(iae));
        set(Column::EAE, two(eae));
        set(Column::IRE, noReactive ? std::numeric_limits<double>::quiet_NaN() : two(ire));
        set(Column::ERE, two(ere));
    }
}

} // namespace kvtx::test
