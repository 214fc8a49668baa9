#include "history/dailyenergy.h"

#include "history/counterrule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kvtx::history {

namespace {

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

// The daily rule: the counter rule with the midnights as boundaries, one slot per day.
struct DayVisitor
{
    EnergyReport& r;
    UnassignedBook& unassigned;
    int meterCount;
    int meter;
    std::size_t k;

    DayEnergy& day(int slot)
    {
        return r.days[std::size_t(slot) * std::size_t(meterCount) + std::size_t(meter)];
    }
    void reading(int slot) { day(slot).known[k] = true; }
    void rise(int slot, qint64 amount)
    {
        DayEnergy& d = day(slot);
        d.hundredths[k] += amount;
        d.known[k] = true;
        r.rises[std::size_t(meter)][k] += amount;
    }
    void covered(int, int) {}
    void across(int from, int to, WallMs tp, WallMs t, qint64 rise)
    {
        // Over a long gap across midnight: assigned to no day.
        r.rises[std::size_t(meter)][k] += rise;
        unassigned.add(meter, tp, t, k, rise);
        day(from).partial = true;
        day(to).partial = true;
    }
    void fall(int from, int to, WallMs, WallMs)
    {
        // A new run: the fall is no energy, the days around it are not whole.
        day(to).reset = true;
        if (from != to) {
            day(from).partial = true;
            day(to).partial = true;
        }
    }
};

} // namespace

void UnassignedBook::add(int meter, WallMs from, WallMs to, std::size_t counter, qint64 hundredths)
{
    auto it = m_index.find({meter, from, to});
    if (it == m_index.end()) {
        it = m_index.emplace(std::make_tuple(meter, from, to), m_entries.size()).first;
        m_entries.push_back({meter, from, to, {}, {}});
    }
    m_entries[it->second].hundredths[counter] += hundredths;
    m_entries[it->second].known[counter] = true;
}

std::vector<UnassignedEnergy> UnassignedBook::take()
{
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const UnassignedEnergy& a, const UnassignedEnergy& b) {
        return a.meter != b.meter ? a.meter < b.meter : a.from < b.from;
    });
    m_index.clear();
    return std::move(m_entries);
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
    // One slot per day: the midnights between the first and the last day.
    std::vector<WallMs> bounds{BeforeAll};
    for (qint64 jd = firstJd + 1; jd <= lastJd; ++jd)
        bounds.push_back(wallMsFromJulianDay(jd, 0));
    bounds.push_back(AfterAll);
    auto day = [&](int m, WallMs t) -> DayEnergy& {
        return r.days[std::size_t(julianDayOf(t) - firstJd) * std::size_t(meterCount) + std::size_t(m)];
    };

    UnassignedBook unassigned;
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
        for (std::size_t k = 0; k < EnergyCounters.size(); ++k) {
            DayVisitor visitor{r, unassigned, meterCount, m, k};
            const CounterRows counter{rows.times.data(), rows.column(EnergyCounters[k]).data(),
                                      havePeriods ? rows.periodMs.data() : nullptr, fallback};
            walkCounter(counter, b, e, bounds, visitor);
        }
        b = e;
    }
    r.unassigned = unassigned.take();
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
