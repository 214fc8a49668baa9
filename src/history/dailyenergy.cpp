#include "history/dailyenergy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace kvtx::history {

namespace {

constexpr WallMs kMaxShortGap = 15 * 60 * 1000;

void appendHundredths(QByteArray& out, qint64 v)
{
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v / 100);
    out.append(buf, r.ptr - buf);
    out += '.';
    out += char('0' + v % 100 / 10);
    out += char('0' + v % 10);
}

// The median step between a meter's rows: the period of rows whose file period is unknown.
qint32 medianStep(const std::vector<WallMs>& t, std::size_t b, std::size_t e)
{
    std::vector<WallMs> steps;
    const std::size_t stride = std::max<std::size_t>(1, (e - b) / 4096);
    for (std::size_t i = b; i + 1 < e; i += stride)
        if (t[i + 1] > t[i])
            steps.push_back(t[i + 1] - t[i]);
    if (steps.empty())
        return 0;
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
    return qint32(std::min<WallMs>(steps[steps.size() / 2], MsPerDay));
}

} // namespace

WallMs shortGapMs(qint32 periodMs)
{
    return std::min<WallMs>(3 * WallMs(std::max(periodMs, 0)), kMaxShortGap);
}

double DayEnergy::value(int counter) const
{
    if (!known[std::size_t(counter)])
        return std::numeric_limits<double>::quiet_NaN();
    return double(hundredths[std::size_t(counter)]) / 100.0;
}

EnergyReport dailyEnergy(const SampleColumns& rows, const std::vector<MeterKey>& meters)
{
    EnergyReport r;
    const std::size_t n = rows.size();
    const bool haveMeters = rows.meters.size() == n;
    const bool havePeriods = rows.periodMs.size() == n;
    auto meterOf = [&](std::size_t i) { return haveMeters ? int(rows.meters[i]) : 0; };

    r.meters = meters;
    int meterCount = int(meters.size());
    for (std::size_t i = 0; i < n; ++i)
        meterCount = std::max(meterCount, meterOf(i) + 1);
    while (int(r.meters.size()) < meterCount)
        r.meters.push_back({QStringLiteral("meter %1").arg(r.meters.size() + 1), 0});
    r.rises.assign(std::size_t(meterCount), {});
    if (n == 0)
        return r;

    // The day axis: every day from the first to the last row of any meter.
    qint64 firstJd = std::numeric_limits<qint64>::max(), lastJd = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < n; ++i) {
        const qint64 jd = julianDayOf(rows.times[i]);
        firstJd = std::min(firstJd, jd);
        lastJd = std::max(lastJd, jd);
    }
    r.firstDay = QDate::fromJulianDay(firstJd);
    r.lastDay = QDate::fromJulianDay(lastJd);
    const auto dayCount = std::size_t(lastJd - firstJd + 1);
    r.days.resize(dayCount * std::size_t(meterCount));
    for (std::size_t d = 0; d < dayCount; ++d)
        for (int m = 0; m < meterCount; ++m) {
            DayEnergy& e = r.days[d * std::size_t(meterCount) + std::size_t(m)];
            e.day = QDate::fromJulianDay(firstJd + qint64(d));
            e.meter = m;
        }
    auto day = [&](int m, WallMs t) -> DayEnergy& {
        return r.days[std::size_t(julianDayOf(t) - firstJd) * std::size_t(meterCount) + std::size_t(m)];
    };

    std::size_t b = 0;
    while (b < n) {
        const int m = meterOf(b);
        std::size_t e = b;
        while (e < n && meterOf(e) == m)
            ++e;
        const qint32 fallback = medianStep(rows.times, b, e);
        auto periodOf = [&](std::size_t i) {
            const qint32 p = havePeriods ? rows.periodMs[i] : 0;
            return p > 0 ? p : fallback;
        };
        for (std::size_t i = b; i < e; ++i)
            ++day(m, rows.times[i]).samples;
        // The meter's first and last day: covered from midnight only if a reading is near it.
        {
            const WallMs t0 = rows.times[b], t1 = rows.times[e - 1];
            if (t0 - wallMsFromJulianDay(julianDayOf(t0), 0) > shortGapMs(periodOf(b)))
                day(m, t0).partial = true;
            if (wallMsFromJulianDay(julianDayOf(t1) + 1, 0) - t1 > shortGapMs(periodOf(e - 1)))
                day(m, t1).partial = true;
        }
        std::map<std::pair<WallMs, WallMs>, std::size_t> gaps; // (from, to) -> unassigned entry

        for (std::size_t k = 0; k < EnergyCounters.size(); ++k) {
            const std::vector<double>& v = rows.column(EnergyCounters[k]);
            std::size_t prev = e; // the last reading of this counter
            qint64 prevValue = 0;
            for (std::size_t i = b; i < e; ++i) {
                if (!std::isfinite(v[i]))
                    continue; // missing: the next reading joins the one before
                const auto value = qint64(std::llround(v[i] * 100.0));
                const WallMs t = rows.times[i];
                DayEnergy& today = day(m, t);
                today.known[k] = true;
                if (prev == e) {
                    prev = i;
                    prevValue = value;
                    continue;
                }
                const WallMs tp = rows.times[prev];
                const qint64 jdp = julianDayOf(tp), jd = julianDayOf(t);
                if (value < prevValue) {
                    // A new run: the fall is no energy, the days around it are not whole.
                    today.reset = true;
                    if (jd != jdp) {
                        day(m, tp).partial = true;
                        today.partial = true;
                    }
                } else {
                    const qint64 rise = value - prevValue;
                    r.rises[std::size_t(m)][k] += rise;
                    if (jd == jdp) {
                        today.hundredths[k] += rise;
                    } else if (t - tp <= shortGapMs(std::max(periodOf(prev), periodOf(i)))) {
                        // Split at each midnight in between by linear interpolation; the parts
                        // are differences of the interpolated readings, so they add up to the
                        // rise exactly.
                        qint64 before = prevValue;
                        for (qint64 d = jdp; d < jd; ++d) {
                            const WallMs midnight = wallMsFromJulianDay(d + 1, 0);
                            const qint64 at =
                                prevValue + qint64(std::llround(double(rise) * double(midnight - tp) / double(t - tp)));
                            DayEnergy& de = r.days[std::size_t(d - firstJd) * std::size_t(meterCount) + std::size_t(m)];
                            de.hundredths[k] += at - before;
                            de.known[k] = true;
                            before = at;
                        }
                        today.hundredths[k] += value - before;
                    } else {
                        const auto key = std::make_pair(tp, t);
                        auto it = gaps.find(key);
                        if (it == gaps.end()) {
                            it = gaps.emplace(key, r.unassigned.size()).first;
                            r.unassigned.push_back({m, tp, t, {}, {}});
                        }
                        r.unassigned[it->second].hundredths[k] += rise;
                        r.unassigned[it->second].known[k] = true;
                        day(m, tp).partial = true;
                        today.partial = true;
                    }
                }
                prev = i;
                prevValue = value;
            }
        }
        b = e;
    }
    std::stable_sort(r.unassigned.begin(), r.unassigned.end(),
                     [](const UnassignedEnergy& a, const UnassignedEnergy& b) {
                         return a.meter != b.meter ? a.meter < b.meter : a.from < b.from;
                     });
    return r;
}

QByteArray energyText(const EnergyReport& report)
{
    QByteArray out;
    auto values = [&out](const std::array<qint64, 4>& h, const std::array<bool, 4>& known) {
        for (std::size_t k = 0; k < 4; ++k) {
            out += '\t';
            if (known[k])
                appendHundredths(out, h[k]);
        }
    };
    for (int d = 0; d < report.dayCount(); ++d) {
        for (int m = 0; m < int(report.meters.size()); ++m) {
            const DayEnergy& e = report.at(d, m);
            out += e.day.toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
            values(e.hundredths, e.known);
            out += '\t';
            out += meterLabel(report.meters[std::size_t(m)]).toUtf8();
            QByteArrayList notes;
            if (e.samples == 0)
                notes << "no data";
            if (e.partial)
                notes << "partial";
            if (e.reset)
                notes << "reset";
            out += '\t';
            out += notes.join(',');
            out += '\n';
            for (const UnassignedEnergy& u : report.unassigned) {
                if (u.meter != m || julianDayOf(u.from) != e.day.toJulianDay())
                    continue;
                out += isoText(u.from).toLatin1() + '/' + isoText(u.to).toLatin1();
                values(u.hundredths, u.known);
                out += '\t';
                out += meterLabel(report.meters[std::size_t(m)]).toUtf8();
                out += "\tnot assigned to a day\n";
            }
        }
    }
    return out;
}

} // namespace kvtx::history
