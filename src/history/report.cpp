/*
 * Builds the per-meter reports for a calendar month or year out of the sample columns.
 * buildReports takes the interval energy from intervalEnergy and adds, for each series, the
 * counter readings at the period's boundaries, daily totals including missing runs, energy by
 * tariff zone, a demand heat map, the top demands, the power factor and the voltage report.
 * reportPages runs it once for a year and once for each of its months, then orders the pages meter
 * by meter. The remaining functions format completeness, kWh and percentages with dot decimals and
 * parse the period text.
 */
#include "history/report.h"

#include "history/counterrule.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvtx::history {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The meter's rows: [begin, end) of rows sorted by meter.
std::pair<std::size_t, std::size_t> meterRows(const SampleColumns& rows, int meter)
{
    // Without a meter column of full length, every row counts as meter 0 and any other meter gets
    // an empty range.
    if (rows.meters.size() != rows.size())
        return {0, meter == 0 ? rows.size() : 0};
    // equal_range needs the rows sorted by meter id.
    const auto range = std::equal_range(rows.meters.begin(), rows.meters.end(), quint16(meter));
    return {std::size_t(range.first - rows.meters.begin()), std::size_t(range.second - rows.meters.begin())};
}

// The counter at the boundaries of [from, to) for each counter, as the counter rule has it
// (counterrule.h): a reading right on the boundary, or interpolated between the valid readings
// on both sides when they are at most the short gap apart and the counter did not fall; where
// the boundary is not covered, the first (last) valid reading inside [from, to).
void readingsOf(const SampleColumns& rows, std::size_t b, std::size_t e, WallMs from, WallMs to, MeterReport& r)
{
    const auto begin = rows.times.begin();
    // lo is the meter's first row at or after `from` and hi its first row at or after `to`, so
    // [lo, hi) are the rows inside the period; lower_bound needs the meter's rows in time order.
    const auto lo =
        std::size_t(std::lower_bound(begin + std::ptrdiff_t(b), begin + std::ptrdiff_t(e), from) - begin);
    const auto hi =
        std::size_t(std::lower_bound(begin + std::ptrdiff_t(lo), begin + std::ptrdiff_t(e), to) - begin);
    // A row with no period of its own, or a period of zero or less, uses the median step of the
    // meter's timestamps.
    const qint32 fallback = medianStep(rows.times, b, e);
    const bool havePeriods = rows.periodMs.size() == rows.size();
    auto periodOf = [&](std::size_t i) {
        const qint32 p = havePeriods ? rows.periodMs[i] : 0;
        return p > 0 ? p : fallback;
    };
    for (std::size_t k = 0; k < EnergyCounters.size(); ++k) {
        const std::vector<double>& v = rows.column(EnergyCounters[k]);
        // Rounds to whole hundredths so that later comparisons and differences are exact: 1234.567
        // becomes 123457.
        auto hundredths = [&](std::size_t i) { return qint64(std::llround(v[i] * 100.0)); };
        auto reading = [&](std::size_t i) {
            return CounterReading{rows.times[i], double(hundredths(i)) / 100.0, hundredths(i), true, false};
        };
        // The counter at boundary `at`, whose first row at or after it is `index`.
        auto atBoundary = [&](WallMs at, std::size_t index) -> std::optional<CounterReading> {
            // Skips non-finite values forward; a valid reading exactly at `at` is returned as it
            // stands.
            std::size_t j = index;
            while (j < e && !std::isfinite(v[j]))
                ++j;
            if (j < e && rows.times[j] == at)
                return CounterReading{at, double(hundredths(j)) / 100.0, hundredths(j), true, false};
            std::size_t i = index;
            // Walks back past non-finite values to the nearest valid reading before the boundary.
            while (i > b && !std::isfinite(v[i - 1]))
                --i;
            // Without a valid reading on each side there is nothing to interpolate between.
            if (i == b || j == e)
                return std::nullopt;
            --i;
            const WallMs tp = rows.times[i], t = rows.times[j];
            const qint64 before = hundredths(i), after = hundredths(j);
            // A falling counter or a gap wider than the short gap of the longer of the two periods
            // leaves the boundary uncovered.
            if (after < before || t - tp > shortGapMs(std::max(periodOf(i), periodOf(j))))
                return std::nullopt;
            // Linear interpolation in hundredths: before 1000, after 1200, tp 0, t 600000 and at
            // 150000 give 1000 + llround(200 × 0.25) = 1050. The result differs from an exact hit
            // only in its last flag.
            const qint64 value =
                before + qint64(std::llround(double(after - before) * double(at - tp) / double(t - tp)));
            return CounterReading{at, double(value) / 100.0, value, true, true};
        };
        if (const auto start = atBoundary(from, lo)) {
            r.first[k] = *start;
        } else {
            // Uncovered start: the first finite reading inside [lo, hi).
            for (std::size_t i = lo; i < hi; ++i)
                if (std::isfinite(v[i])) {
                    r.first[k] = reading(i);
                    break;
                }
        }
        if (const auto end = atBoundary(to, hi)) {
            r.last[k] = *end;
        } else {
            // Uncovered end: scans backwards from hi − 1 down to lo for the last finite reading.
            for (std::size_t i = hi; i > lo; --i)
                if (std::isfinite(v[i - 1])) {
                    r.last[k] = reading(i - 1);
                    break;
                }
        }
        // A counter the period has no reading of at all stays unknown, also where a boundary
        // could be interpolated across it.
        if (!r.first[k].known || !r.last[k].known)
            r.first[k] = r.last[k] = CounterReading{};
    }
}

// The name the user gave a meter: by its full label, else by its folder.
QString labelOf(const QHash<QString, QString>& labels, const MeterKey& meter)
{
    // An empty table returns before meterLabel has to be formatted.
    if (labels.isEmpty())
        return {};
    const auto full = labels.constFind(meterLabel(meter));
    if (full != labels.constEnd())
        return *full;
    return labels.value(meter.folder);
}

} // namespace

QString ReportPeriod::text() const
{
    // A year period shows only the year. The C locale gives English month names whatever the
    // system's locale.
    if (year)
        return QString::number(firstDay.year());
    return QLocale::c().monthName(firstDay.month()) + QLatin1Char(' ') + QString::number(firstDay.year());
}

QString MeterReport::periodText() const
{
    return ReportPeriod{firstDay, lastDay, year}.text();
}

QString MeterReport::meterText() const
{
    // With a label the text is "label (meter label)", otherwise just the meter label.
    return label.isEmpty() ? meterLabel(meter) : QStringLiteral("%1 (%2)").arg(label, meterLabel(meter));
}

QString MeterReport::completenessText() const
{
    return history::completenessText(intervals, missingIntervals);
}

QString completenessText(int intervals, int missing)
{
    // Zero or negative interval counts give an empty text instead of a division by zero.
    if (intervals <= 0)
        return {};
    // The clamp keeps the share between 0 and 100 % even when `missing` is negative or larger than
    // `intervals`.
    const qint64 present = std::clamp<qint64>(qint64(intervals) - missing, 0, intervals);
    // 96 intervals with 5 missing: present 91, 91000 / 96 = 947, which gives "94.7 %".
    const qint64 tenths = present * 1000 / intervals; // rounded down
    return QStringLiteral("%1.%2 %").arg(tenths / 10).arg(tenths % 10);
}

QString kwhText(qint64 hundredths)
{
    // The sign is written apart from the magnitude so that values between −1 kWh and 0 keep their
    // minus: −5 gives "-0.00005" and 1234567 gives "12.34567".
    const qint64 a = hundredths < 0 ? -hundredths : hundredths;
    // Hundredths of Wh are units of 0.00001 kWh.
    return QStringLiteral("%1%2.%3")
        .arg(hundredths < 0 ? QStringLiteral("-") : QString())
        .arg(a / 100000)
        .arg(a % 100000, 5, 10, QLatin1Char('0'));
}

QString flooredPercent(double share, int decimals)
{
    if (!std::isfinite(share))
        return {};
    // Share 0.12345 with one decimal: floor(123.45 + 1e-6) / 10 gives "12.3". A non-finite share
    // gives an empty text.
    const double scale = std::pow(10.0, decimals);
    // The small allowance keeps 0.95 from reading 94.9 through binary rounding.
    return QString::number(std::floor(share * 100.0 * scale + 1e-6) / scale, 'f', decimals);
}

QString timeZoneText()
{
    // An empty zone id falls back to a generic wording.
    const QByteArray id = QTimeZone::systemTimeZoneId();
    return id.isEmpty() ? QStringLiteral("the system's time zone") : QString::fromLatin1(id);
}

QString intervalsText(int count)
{
    return count == 1 ? QStringLiteral("1 interval") : QStringLiteral("%1 intervals").arg(count);
}

std::optional<ReportPeriod> parseReportPeriod(const QString& text)
{
    // Static, so each pattern is compiled once. The input is trimmed before matching.
    static const QRegularExpression month(QStringLiteral("^(\\d{4})-(\\d{2})$"));
    static const QRegularExpression year(QStringLiteral("^(\\d{4})$"));
    ReportPeriod p;
    if (const auto m = month.match(text.trimmed()); m.hasMatch()) {
        p.firstDay = QDate(m.captured(1).toInt(), m.captured(2).toInt(), 1);
        // A month such as 13 makes an invalid date; years before 1970 are refused as well.
        if (!p.firstDay.isValid() || p.firstDay.year() < 1970)
            return std::nullopt;
        // The last day is the day before the first of the next month, so leap Februaries come out
        // right.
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
    // The period is half-open: midnight of its first day up to midnight after its last day.
    const WallMs from = wallMsFromJulianDay(period.firstDay.toJulianDay(), 0);
    const WallMs to = wallMsFromJulianDay(period.lastDay.toJulianDay() + 1, 0);
    // 15-minute intervals give 96 slots per day, one heat-map column each.
    const int slotsPerDay = 1440 / options.intervalMinutes;

    for (const IntervalSeries& s : iv.series) {
        MeterReport r;
        // A meter index beyond the meter list leaves the report with a default MeterKey.
        r.meter = std::size_t(s.meter) < iv.meters.size() ? iv.meters[std::size_t(s.meter)] : MeterKey{};
        r.label = labelOf(options.labels, r.meter);
        r.tariffFile = options.tariffs.source;
        r.zoneHours = options.tariffs.zoneHours();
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
        // For each of the four counters, sums each missing run's energy on the day that holds the
        // run's first interval.
        std::array<std::vector<qint64>, 4> runOnDay;
        for (std::size_t k = 0; k < 4; ++k) {
            runOnDay[k].assign(std::size_t(s.dayCount()), 0);
            std::size_t d = 0;
            for (const MissingRun& run : s.runs[k]) {
                // dayStart[d + 1] is the first interval of the next day. d only moves forward, so
                // the runs must come in ascending order.
                while (s.dayStart[d + 1] <= run.first)
                    ++d;
                runOnDay[k][d] += run.hundredths;
                r.unallocated[k] += run.hundredths;
            }
        }
        r.zones = zones;
        r.zoneEnergy.assign(std::size_t(zones.size()), {});
        // Cells start as NaN, so a slot with no demand stays empty on the map.
        r.heat.assign(std::size_t(s.dayCount()), std::vector<float>(std::size_t(slotsPerDay), std::nanf("")));
        std::vector<DemandInterval> demands;
        demands.reserve(std::size_t(s.count()));
        for (int d = 0; d < s.dayCount(); ++d) {
            DayEnergy day;
            day.day = s.firstDay.addDays(d);
            day.meter = s.meter;
            day.samples = s.daySamples[std::size_t(d)];
            day.reset = s.dayReset[std::size_t(d)] != 0;
            // Partial as the daily energy has it; a gap inside the day only makes M intervals.
            day.partial = s.dayPartial[std::size_t(d)] != 0;
            std::vector<int> heatCount(std::size_t(slotsPerDay), 0);
            for (int i = s.dayStart[std::size_t(d)]; i < s.dayStart[std::size_t(d) + 1]; ++i) {
                const auto ui = std::size_t(i);
                const WallMs start = s.start(i);
                const int minute = msOfDayOf(start) / 60000;
                // The tariff table is consulted only when there is more than one zone; otherwise
                // everything goes to zone 0.
                const int zone = zones.size() > 1 ? options.tariffs.zoneAt(day.day, minute) : 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    day.hundredths[k] += s.hundredths[k][ui];
                    // Missing intervals still count towards the day's total but not towards any
                    // zone.
                    if (!s.missing[k][ui])
                        r.zoneEnergy[std::size_t(zone)][k] += s.hundredths[k][ui];
                }
                ++r.intervals;
                // Intervals with counter 0 missing are counted but give no demand and no heat
                // cell.
                if (s.missing[0][ui]) {
                    ++r.missingIntervals;
                    continue;
                }
                const double w = s.demand(0, i);
                demands.push_back({start, s.end(i), w});
                // The clamp keeps the slot inside the day's row whatever minute the interval
                // starts at.
                const auto slot = std::size_t(std::clamp(minute / options.intervalMinutes, 0, slotsPerDay - 1));
                float& cell = r.heat[std::size_t(d)][slot];
                // The repeated autumn hour: the mean of both passes.
                cell = heatCount[slot]++ == 0 ? float(w) : (cell * float(heatCount[slot] - 1) + float(w)) / float(heatCount[slot]);
            }
            for (std::size_t k = 0; k < 4; ++k) {
                // The runs are added after the interval loop, so each day total equals the daily
                // rule's amount.
                day.hundredths[k] += runOnDay[k][std::size_t(d)];
                day.known[k] = s.dayKnown[k][std::size_t(d)] != 0;
                // The period's energy counts as known as soon as any of its days is known.
                r.energyKnown[k] = r.energyKnown[k] || day.known[k];
                r.energy[k] += day.hundredths[k];
            }
            r.days.push_back(day);
        }
        // Energy that the interval split left for this meter without an interval is added up per
        // counter.
        for (const UnassignedEnergy& u : iv.unassigned)
            if (u.meter == s.meter)
                for (std::size_t k = 0; k < 4; ++k)
                    r.unassigned[k] += u.hundredths[k];

        const double ep = double(r.energy[0]), eq = double(r.energy[2]);
        // 300 active and 400 reactive give 300 / 500 = 0.6. The result is NaN when reactive energy
        // is unknown or neither value is positive.
        r.powerFactor = r.reactiveKnown() && (ep > 0 || eq > 0) ? ep / std::sqrt(ep * ep + eq * eq) : NaN;
        // With limit 0.4, 1000 active and 500 reactive, the excess is 500 − 400 = 100; a result
        // below the limit is 0.
        r.reactiveExcess = std::max<qint64>(0, r.energy[2] - qint64(std::llround(r.reactiveLimit * ep)));

        // Keeps the ten highest demands, highest first, with the earlier start first on equal
        // watts; the first of them is the maximum demand.
        const std::size_t top = std::min<std::size_t>(10, demands.size());
        std::partial_sort(demands.begin(), demands.begin() + std::ptrdiff_t(top), demands.end(),
                          [](const DemandInterval& a, const DemandInterval& b) {
                              return a.watts != b.watts ? a.watts > b.watts : a.start < b.start;
                          });
        r.topDemand.assign(demands.begin(), demands.begin() + std::ptrdiff_t(top));
        if (!r.topDemand.empty())
            r.maximumDemand = r.topDemand.front();

        // The voltage report uses only this meter's rows.
        r.voltage = voltageReport(rows, b, e, period.firstDay, period.lastDay, options.nominalVoltage);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<MeterReport> reportPages(const SampleColumns& rows, const std::vector<MeterKey>& meters,
                                     const ReportPeriod& period, const ReportOptions& options)
{
    std::vector<MeterReport> years = buildReports(rows, meters, period, options);
    // A month period needs only its own page per meter.
    if (!period.year)
        return years;
    std::vector<std::vector<MeterReport>> months;
    for (int month = 1; month <= 12; ++month) {
        const QDate first(period.firstDay.year(), month, 1);
        // Each month is built for all meters, and its reports are then sorted out by meter below.
        months.push_back(buildReports(rows, meters, {first, first.addMonths(1).addDays(-1), false}, options));
    }
    std::vector<MeterReport> pages;
    // Each meter's year page comes first, followed by its month pages in calendar order. The
    // reports are moved, so `years` and `months` are left spent.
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
