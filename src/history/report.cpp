#include "history/report.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvtx::history {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The meter's rows: [begin, end) of rows sorted by meter.
std::pair<std::size_t, std::size_t> meterRows(const SampleColumns& rows, int meter)
{
    if (rows.meters.size() != rows.size())
        return {0, meter == 0 ? rows.size() : 0};
    const auto range = std::equal_range(rows.meters.begin(), rows.meters.end(), quint16(meter));
    return {std::size_t(range.first - rows.meters.begin()), std::size_t(range.second - rows.meters.begin())};
}

// The first and the last valid reading of each counter in [from, to).
void readingsOf(const SampleColumns& rows, std::size_t b, std::size_t e, WallMs from, WallMs to, MeterReport& r)
{
    const auto lo = std::size_t(std::lower_bound(rows.times.begin() + std::ptrdiff_t(b), rows.times.begin() + std::ptrdiff_t(e), from) -
                                rows.times.begin());
    const auto hi = std::size_t(std::lower_bound(rows.times.begin() + std::ptrdiff_t(lo), rows.times.begin() + std::ptrdiff_t(e), to) -
                                rows.times.begin());
    for (std::size_t k = 0; k < EnergyCounters.size(); ++k) {
        const std::vector<double>& v = rows.column(EnergyCounters[k]);
        for (std::size_t i = lo; i < hi; ++i)
            if (std::isfinite(v[i])) {
                r.first[k] = {rows.times[i], v[i], true};
                break;
            }
        for (std::size_t i = hi; i > lo; --i)
            if (std::isfinite(v[i - 1])) {
                r.last[k] = {rows.times[i - 1], v[i - 1], true};
                break;
            }
    }
}

} // namespace

QString ReportPeriod::text() const
{
    if (year)
        return QString::number(firstDay.year());
    return QLocale::c().monthName(firstDay.month()) + QLatin1Char(' ') + QString::number(firstDay.year());
}

QString MeterReport::periodText() const
{
    return ReportPeriod{firstDay, lastDay, year}.text();
}

std::optional<ReportPeriod> parseReportPeriod(const QString& text)
{
    static const QRegularExpression month(QStringLiteral("^(\\d{4})-(\\d{2})$"));
    static const QRegularExpression year(QStringLiteral("^(\\d{4})$"));
    ReportPeriod p;
    if (const auto m = month.match(text.trimmed()); m.hasMatch()) {
        p.firstDay = QDate(m.captured(1).toInt(), m.captured(2).toInt(), 1);
        if (!p.firstDay.isValid() || p.firstDay.year() < 1970)
            return std::nullopt;
        p.lastDay = p.firstDay.addMonths(1).addDays(-1);
        return p;
    }
    if (const auto y = year.match(text.trimmed()); y.hasMatch()) {
        p.firstDay = QDate(y.captured(1).toInt(), 1, 1);
        if (p.firstDay.year() < 1970)
            return std::nullopt;
        p.lastDay = QDate(p.firstDay.year(), 12, 31);
        p.year = true;
        return p;
    }
    return std::nullopt;
}

std::vector<MeterReport> buildReports(const SampleColumns& rows, const std::vector<MeterKey>& meters,
                                      const ReportPeriod& period, const ReportOptions& options)
{
    std::vector<MeterReport> out;
    const IntervalReport iv = intervalEnergy(rows, meters, options.intervalMinutes, period.firstDay, period.lastDay);
    const QStringList zones = options.tariffs.zones();
    const WallMs from = wallMsFromJulianDay(period.firstDay.toJulianDay(), 0);
    const WallMs to = wallMsFromJulianDay(period.lastDay.toJulianDay() + 1, 0);
    const int slotsPerDay = 1440 / options.intervalMinutes;

    for (const IntervalSeries& s : iv.series) {
        MeterReport r;
        r.meter = std::size_t(s.meter) < iv.meters.size() ? iv.meters[std::size_t(s.meter)] : MeterKey{};
        r.firstDay = period.firstDay;
        r.lastDay = period.lastDay;
        r.year = period.year;
        r.intervalMinutes = options.intervalMinutes;
        r.reactiveLimit = options.tariffs.reactiveLimit;
        r.nominalVoltage = options.nominalVoltage;
        const auto [b, e] = meterRows(rows, s.meter);
        readingsOf(rows, b, e, from, to, r);

        // Days: the intervals plus the runs, which is the daily rule's amount.
        r.days.reserve(std::size_t(s.dayCount()));
        std::array<std::vector<qint64>, 4> runOnDay;
        for (std::size_t k = 0; k < 4; ++k) {
            runOnDay[k].assign(std::size_t(s.dayCount()), 0);
            std::size_t d = 0;
            for (const MissingRun& run : s.runs[k]) {
                while (s.dayStart[d + 1] <= run.first)
                    ++d;
                runOnDay[k][d] += run.hundredths;
                r.unallocated[k] += run.hundredths;
            }
        }
        r.zones = zones;
        r.zoneEnergy.assign(std::size_t(zones.size()), {});
        r.heat.assign(std::size_t(s.dayCount()), std::vector<float>(std::size_t(slotsPerDay), std::nanf("")));
        std::vector<DemandInterval> demands;
        demands.reserve(std::size_t(s.count()));
        for (int d = 0; d < s.dayCount(); ++d) {
            DayEnergy day;
            day.day = s.firstDay.addDays(d);
            day.meter = s.meter;
            day.samples = s.daySamples[std::size_t(d)];
            day.reset = s.dayReset[std::size_t(d)] != 0;
            std::vector<int> heatCount(std::size_t(slotsPerDay), 0);
            for (int i = s.dayStart[std::size_t(d)]; i < s.dayStart[std::size_t(d) + 1]; ++i) {
                const auto ui = std::size_t(i);
                const WallMs start = s.start(i);
                const int minute = msOfDayOf(start) / 60000;
                const int zone = zones.size() > 1 ? options.tariffs.zoneAt(day.day, minute) : 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    day.hundredths[k] += s.hundredths[k][ui];
                    if (!s.missing[k][ui])
                        r.zoneEnergy[std::size_t(zone)][k] += s.hundredths[k][ui];
                }
                ++r.intervals;
                if (s.missing[0][ui]) {
                    ++r.missingIntervals;
                    day.partial = true;
                    continue;
                }
                const double w = s.demand(0, i);
                demands.push_back({start, s.end(i), w});
                const auto slot = std::size_t(std::clamp(minute / options.intervalMinutes, 0, slotsPerDay - 1));
                float& cell = r.heat[std::size_t(d)][slot];
                // The repeated autumn hour: the mean of both passes.
                cell = heatCount[slot]++ == 0 ? float(w) : (cell * float(heatCount[slot] - 1) + float(w)) / float(heatCount[slot]);
            }
            for (std::size_t k = 0; k < 4; ++k) {
                day.hundredths[k] += runOnDay[k][std::size_t(d)];
                day.known[k] = s.dayKnown[k][std::size_t(d)] != 0;
                r.energyKnown[k] = r.energyKnown[k] || day.known[k];
                r.energy[k] += day.hundredths[k];
            }
            r.days.push_back(day);
        }
        for (const UnassignedEnergy& u : iv.unassigned)
            if (u.meter == s.meter)
                for (std::size_t k = 0; k < 4; ++k)
                    r.unassigned[k] += u.hundredths[k];

        const double ep = double(r.energy[0]), eq = double(r.energy[2]);
        r.powerFactor = r.reactiveKnown() && (ep > 0 || eq > 0) ? ep / std::sqrt(ep * ep + eq * eq) : NaN;
        r.reactiveExcess = std::max<qint64>(0, r.energy[2] - qint64(std::llround(r.reactiveLimit * ep)));

        const std::size_t top = std::min<std::size_t>(10, demands.size());
        std::partial_sort(demands.begin(), demands.begin() + std::ptrdiff_t(top), demands.end(),
                          [](const DemandInterval& a, const DemandInterval& b) {
                              return a.watts != b.watts ? a.watts > b.watts : a.start < b.start;
                          });
        r.topDemand.assign(demands.begin(), demands.begin() + std::ptrdiff_t(top));
        if (!r.topDemand.empty())
            r.maximumDemand = r.topDemand.front();

        r.voltage = voltageReport(rows, b, e, period.firstDay, period.lastDay, options.nominalVoltage);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<MeterReport> reportPages(const SampleColumns& rows, const std::vector<MeterKey>& meters,
                                     const ReportPeriod& period, const ReportOptions& options)
{
    std::vector<MeterReport> years = buildReports(rows, meters, period, options);
    if (!period.year)
        return years;
    std::vector<std::vector<MeterReport>> months;
    for (int month = 1; month <= 12; ++month) {
        const QDate first(period.firstDay.year(), month, 1);
        months.push_back(buildReports(rows, meters, {first, first.addMonths(1).addDays(-1), false}, options));
    }
    std::vector<MeterReport> pages;
    for (MeterReport& y : years) {
        const MeterKey meter = y.meter;
        pages.push_back(std::move(y));
        for (std::vector<MeterReport>& m : months)
            for (MeterReport& r : m)
                if (r.meter == meter)
                    pages.push_back(std::move(r));
    }
    return pages;
}

} // namespace kvtx::history
