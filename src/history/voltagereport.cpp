/*
 * Turns one meter's time-sorted sample rows into per-week voltage statistics. voltageReport()
 * steps through Monday-aligned weeks, finds each week's row range by binary search and passes it
 * to buildWeek(). buildWeek() picks the week's sample period, sorts the rows into 10-minute
 * windows by their offset from the week start, and adds up squared voltages in a WindowSums.
 * Whenever the window index changes, WeekBuilder::close() decides whether the finished window
 * counts and folds its RMS values and unbalance into the VoltageWeek; finish() runs once after the
 * last window. Frequency is counted per sample, outside the window logic, and the VoltageWeek
 * methods turn the counts into shares and verdicts.
 */
#include "history/voltagereport.h"

#include "history/counterrule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kvtx::history {

namespace {

// One window is 600000 ms, so a plain 7-day week holds 7 * 24 * 6 = 1008 windows.
constexpr WallMs kWindowMs = 10 * 60 * 1000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::array<Column, 3> kPhases{Column::V01, Column::V02, Column::V03};
constexpr std::array<Column, 3> kLines{Column::V12, Column::V23, Column::V31};

// The period of rows [b, e) of one meter and week: the file period most rows carry (a meter
// has one or a few), else the median step between the rows.
qint64 weekPeriod(const SampleColumns& rows, std::size_t b, std::size_t e)
{
    // The period column is only used when it covers every row up to e; otherwise the median step
    // between row times decides.
    if (rows.periodMs.size() >= e) {
        std::vector<std::pair<qint32, std::size_t>> counts; // period, rows
        std::size_t current = 0;
        for (std::size_t i = b; i < e; ++i) {
            const qint32 p = rows.periodMs[i];
            if (p <= 0)
                continue;
            // Consecutive rows mostly carry the same period, so the list is searched only when the
            // period changes. Rows with a period of zero or less are skipped.
            if (counts.empty() || counts[current].first != p) {
                current = std::size_t(std::find_if(counts.begin(), counts.end(), [p](const auto& c) { return c.first == p; })
                                      - counts.begin());
                if (current == counts.size())
                    counts.emplace_back(p, 0);
            }
            ++counts[current].second;
        }
        if (!counts.empty()) {
            // On equal row counts the comparator ranks the larger period as less, so max_element
            // picks the shorter period: 5 rows at 1000 ms and 5 at 2000 ms give 1000 ms.
            const auto best = std::max_element(counts.begin(), counts.end(), [](const auto& x, const auto& y) {
                return x.second != y.second ? x.second < y.second : x.first > y.first;
            });
            return best->first;
        }
    }
    return medianStep(rows.times, b, e);
}

// The sums of one 10-minute window while its rows go by.
struct WindowSums
{
    // The window number counted from the week start; -1 marks the empty WindowSums that exists
    // before the first row, which close() ignores.
    qint64 index = -1;
    int samples = 0;                 // rows with all three phase voltages
    std::array<double, 3> phaseSq{}; // over those rows
    // Set when any finite phase voltage of the window falls below 5 % of nominal, even if the
    // other phases are missing in that row.
    bool interrupted = false;
    // Counted per line voltage on its own, so a row lacking one line voltage still adds to the
    // other two.
    std::array<int, 3> lineSamples{};
    std::array<double, 3> lineSq{};
};

class WeekBuilder
{
public:
    // Minimum, maximum and unbalanceMax start as NaN so that the first counted window sets them.
    // within10_15 starts true and can only be cleared later.
    WeekBuilder(VoltageWeek& week, double nominal) : m_week(week), m_nominal(nominal)
    {
        m_week.minimum.fill(kNaN);
        m_week.maximum.fill(kNaN);
        m_week.within10_15.fill(true);
        m_week.unbalanceMax = kNaN;
    }

    void close(const WindowSums& s)
    {
        // At least 80 % of the samples the period promises: samples * period >= 0.8 * window,
        // in integers so that the boundary is exact.
        if (s.index < 0 || s.interrupted || m_week.periodMs <= 0
            || qint64(s.samples) * m_week.periodMs * 5 < 4 * kWindowMs)
            return;
        // With a 1000 ms period, a window needs samples * 1000 * 5 >= 4 * 600000, so at least 480
        // of the 600 promised rows.
        ++m_week.counted;
        for (std::size_t p = 0; p < 3; ++p) {
            const double rms = std::sqrt(s.phaseSq[p] / s.samples);
            // The RMS of the window is the square root of the mean of the squared samples, taken
            // only over rows that had all three phase voltages.
            if (std::abs(rms - m_nominal) <= 0.10 * m_nominal)
                ++m_week.within10[p];
            if (rms < 0.85 * m_nominal || rms > 1.10 * m_nominal)
                m_week.within10_15[p] = false;
            m_week.minimum[p] = std::isnan(m_week.minimum[p]) ? rms : std::min(m_week.minimum[p], rms);
            m_week.maximum[p] = std::isnan(m_week.maximum[p]) ? rms : std::max(m_week.maximum[p], rms);
        }
        // Unbalance needs at least one sample of each line voltage. Without one, the window still
        // counts for the phase statistics but not for unbalance.
        if (s.lineSamples[0] == 0 || s.lineSamples[1] == 0 || s.lineSamples[2] == 0)
            return;
        const double u2 = voltageUnbalance(std::sqrt(s.lineSq[0] / s.lineSamples[0]),
                                           std::sqrt(s.lineSq[1] / s.lineSamples[1]),
                                           std::sqrt(s.lineSq[2] / s.lineSamples[2]));
        if (std::isnan(u2)) // no triangle: a measurement that tells nothing about the supply
            return;
        ++m_week.unbalanceWindows;
        if (u2 <= 2.0)
            ++m_week.unbalanceWithin;
        m_week.unbalanceMax = std::isnan(m_week.unbalanceMax) ? u2 : std::max(m_week.unbalanceMax, u2);
    }

    // Called once after the last close(). A week with no counted window must not report that every
    // window stayed within +10/-15 %, so the flags are cleared.
    void finish()
    {
        if (m_week.counted == 0)
            m_week.within10_15.fill(false);
    }

private:
    VoltageWeek& m_week;
    double m_nominal;
};

void buildWeek(VoltageWeek& week, const SampleColumns& rows, std::size_t b, std::size_t e, WallMs start,
               double nominal)
{
    WeekBuilder builder(week, nominal);
    week.periodMs = weekPeriod(rows, b, e);
    // With periodMs 0, close() returns at once, so no window counts. Frequency samples are still
    // tallied.
    if (!(nominal > 0) || !std::isfinite(nominal))
        week.periodMs = 0; // judged by nothing: no window counts

    // A column the rows lack reads as missing.
    auto columnData = [&](Column c) -> const double* {
        // A column shorter than e has no data for this range, and a null pointer makes at() yield
        // NaN for every row.
        const std::vector<double>& v = rows.column(c);
        return v.size() >= e ? v.data() : nullptr;
    };
    std::array<const double*, 3> phase{}, line{};
    for (std::size_t k = 0; k < 3; ++k) {
        phase[k] = columnData(kPhases[k]);
        line[k] = columnData(kLines[k]);
    }
    const double* frq = columnData(Column::FRQ);
    auto at = [](const double* col, std::size_t i) { return col ? col[i] : kNaN; };
    // For a nominal voltage of 230 V, any phase below 11.5 V marks the window as interrupted.
    const double interruption = 0.05 * nominal;

    WindowSums s;
    for (std::size_t i = b; i < e; ++i) {
        // Rows lie in [start, stop), so the index runs from 0 up to the week's window count minus
        // one. A window without rows never gets a WindowSums and so never counts.
        const qint64 index = (rows.times[i] - start) / kWindowMs;
        // Rows are sorted by time, so a change of index means the previous window is complete and
        // can be judged.
        if (index != s.index) {
            builder.close(s);
            s = WindowSums{};
            s.index = index;
        }
        std::array<double, 3> v{};
        bool all = true;
        for (std::size_t k = 0; k < 3; ++k) {
            v[k] = at(phase[k], i);
            if (std::isfinite(v[k])) {
                if (v[k] < interruption)
                    s.interrupted = true;
            } else {
                all = false;
            }
        }
        // Phase sums only take rows where all three phases are finite, so the three RMS values
        // rest on the same samples.
        if (all) {
            ++s.samples;
            for (std::size_t k = 0; k < 3; ++k)
                s.phaseSq[k] += v[k] * v[k];
        }
        for (std::size_t k = 0; k < 3; ++k) {
            const double u = at(line[k], i);
            if (std::isfinite(u)) {
                ++s.lineSamples[k];
                s.lineSq[k] += u * u;
            }
        }
        // Frequency is judged per sample over the whole week, whether or not the sample's window
        // counts.
        const double f = at(frq, i);
        if (std::isfinite(f)) {
            ++week.frequencySamples;
            if (f >= 49.5 && f <= 50.5)
                ++week.frequencyWithin;
        }
    }
    // The last window has no following row to close it, so it is closed here, and finish() must
    // come after it.
    builder.close(s);
    builder.finish();
}

// Shares are compared in integers so that 95 % and 99.5 % are exact boundaries.
bool atLeast(qint64 part, qint64 whole, qint64 numerator, qint64 denominator)
{
    // Cross-multiplying avoids rounding at the boundary. For example, 19 of 20 windows at 95/100
    // gives 1900 >= 1900 and passes. A whole of zero never passes.
    return whole > 0 && part * denominator >= whole * numerator;
}

double share(qint64 part, qint64 whole)
{
    // NaN instead of 0 for an empty whole, so that "nothing measured" differs from "nothing
    // within".
    return whole > 0 ? double(part) / double(whole) : kNaN;
}

} // namespace

double VoltageWeek::share10(int phase) const
{
    return share(within10[std::size_t(phase)], counted);
}

bool VoltageWeek::passes10() const
{
    return std::all_of(within10.begin(), within10.end(), [this](int n) { return atLeast(n, counted, 95, 100); });
}

double VoltageWeek::frequencyShare() const
{
    return share(frequencyWithin, frequencySamples);
}

bool VoltageWeek::frequencyPasses() const
{
    return atLeast(frequencyWithin, frequencySamples, 995, 1000);
}

double VoltageWeek::unbalanceShare() const
{
    return share(unbalanceWithin, unbalanceWindows);
}

bool VoltageWeek::unbalancePasses() const
{
    return atLeast(unbalanceWithin, unbalanceWindows, 95, 100);
}

double voltageUnbalance(double u12, double u23, double u31)
{
    const double a = u12, b = u23, c = u31;
    // The negated comparison also rejects NaN inputs, which fail every comparison.
    if (!(a > 0 && b > 0 && c > 0) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c))
        return kNaN;
    // 3 - 6 beta with beta = (a^4 + b^4 + c^4) / (a^2 + b^2 + c^2)^2, written as
    // 3 (a+b+c)(-a+b+c)(a-b+c)(a+b-c) / (a^2 + b^2 + c^2)^2 (Heron's product): the same value
    // without the cancellation of 3 - 6 beta, so a balanced set gives exactly 0 and the sign
    // says exactly whether the three sides form a triangle.
    const double s2 = a * a + b * b + c * c;
    // For a balanced set a = b = c: heron = 3a^4 and s2^2 = 9a^4, so root = 1 and the result is 0.
    // For the flat set 1, 1, 2 the factor a + b - c is 0, so root = 0 and the result is 100 %.
    const double heron = (a + b + c) * (-a + b + c) * (a - b + c) * (a + b - c);
    if (heron < 0)
        return kNaN;
    const double root = std::sqrt(3.0 * heron / (s2 * s2));
    // The max with 0 keeps rounding from producing a root slightly above 1, which would give the
    // square root of a negative number.
    return std::sqrt(std::max(0.0, (1.0 - root) / (1.0 + root))) * 100.0;
}

std::vector<VoltageWeek> voltageReport(const SampleColumns& rows, std::size_t begin, std::size_t end,
                                       const QDate& firstDay, const QDate& lastDay, double nominalVoltage)
{
    std::vector<VoltageWeek> weeks;
    // An invalid or reversed day range yields no weeks at all.
    if (!firstDay.isValid() || !lastDay.isValid() || lastDay < firstDay)
        return weeks;
    // Clamping end to the row count and then begin to end keeps the binary searches below within
    // the vector.
    end = std::min(end, rows.size());
    begin = std::min(begin, end);
    const auto first = rows.times.begin();
    std::size_t from = begin;
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday, so a Wednesday steps back 2 days to its
    // Monday.
    for (QDate monday = firstDay.addDays(1 - firstDay.dayOfWeek()); monday <= lastDay; monday = monday.addDays(7)) {
        VoltageWeek& w = weeks.emplace_back();
        w.monday = monday;
        const WallMs start = wallMsFromJulianDay(monday.toJulianDay(), 0);
        const WallMs stop = wallMsFromJulianDay(monday.toJulianDay() + 7, 0);
        // Counted from local midnights, so a week with a clock change gets 6 windows more or fewer
        // than 1008.
        w.windows = int((stop - start) / kWindowMs);
        // The weeks go forward in time and the rows are sorted, so each search starts at the
        // previous week's end instead of at begin.
        const std::size_t b = std::size_t(std::lower_bound(first + std::ptrdiff_t(from), first + std::ptrdiff_t(end), start) - first);
        const std::size_t e = std::size_t(std::lower_bound(first + std::ptrdiff_t(b), first + std::ptrdiff_t(end), stop) - first);
        buildWeek(w, rows, b, e, start, nominalVoltage);
        from = e;
    }
    return weeks;
}

} // namespace kvtx::history
