/*
 * Keeps a set of samples sorted by meter, then time, and answers the queries a chart needs over
 * it: the rows of a meter near a time, and the lowest and highest value of a column over a time
 * window or per pixel column. The constructor fills any missing side columns, finds each meter's
 * run of rows, the first and last time, and a typical gap, and builds one MinMaxIndex per value
 * column. MinMaxIndex summarises a column in blocks of Fanout samples, then blocks of blocks, so a
 * range query reads few entries whatever its length. pixelColumns walks a meter's rows once, left
 * to right, handing each pixel's row range to that index.
 */
#include "history/historyset.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace kvtx::history {

namespace {

// An empty block starts at {+inf, -inf}, so any value widens it and min/max over blocks ignore it;
// a range that stays there reports nothing found.
constexpr double kInf = std::numeric_limits<double>::infinity();

void widen(double& lo, double& hi, double v)
{
    if (v < lo)
        lo = v;
    if (v > hi)
        hi = v;
}

} // namespace

// Keeps only the address of values. Level 0 holds min/max per Fanout samples (NaN skipped), each
// next level per Fanout entries below, until a level has fewer than Fanout entries; with Fanout F
// and n = F*F+1 that gives F+1 blocks, then 2. Under F samples there are no levels and range scans
// samples.
MinMaxIndex::MinMaxIndex(const std::vector<double>& values) : m_values(&values)
{
    std::size_t n = values.size();
    if (n < Fanout)
        return;
    std::vector<std::pair<double, double>> level;
    reserveLarge(level, (n + Fanout - 1) / Fanout);
    level.assign((n + Fanout - 1) / Fanout, {kInf, -kInf});
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isnan(v))
            widen(level[i / Fanout].first, level[i / Fanout].second, v);
    }
    m_levels.push_back(std::move(level));
    while (m_levels.back().size() >= Fanout) {
        const auto& below = m_levels.back();
        std::vector<std::pair<double, double>> up((below.size() + Fanout - 1) / Fanout, {kInf, -kInf});
        for (std::size_t i = 0; i < below.size(); ++i) {
            auto& b = up[i / Fanout];
            b.first = std::min(b.first, below[i].first);
            b.second = std::max(b.second, below[i].second);
        }
        m_levels.push_back(std::move(up));
    }
}

// Clamps end to the column size; false when [begin, end) holds no value other than NaN, with lo
// and hi left at +inf and -inf.
bool MinMaxIndex::range(std::size_t begin, std::size_t end, double& lo, double& hi) const
{
    lo = kInf;
    hi = -kInf;
    if (!m_values)
        return false;
    end = std::min(end, m_values->size());
    const std::vector<double>& v = *m_values;
    // Walk up: samples until the next block boundary, then blocks of each level, and the same
    // from the right end; whatever is left in the middle goes to the next level.
    std::size_t b = begin, e = end;
    // Level -1 means raw samples; at level L, b and e count blocks of level L.
    int level = -1;
    auto take = [&](std::size_t i) {
        if (level < 0) {
            if (!std::isnan(v[i]))
                widen(lo, hi, v[i]);
        } else {
            const auto& p = m_levels[std::size_t(level)][i];
            lo = std::min(lo, p.first);
            hi = std::max(hi, p.second);
        }
    };
    while (b < e) {
        // No level above, or under 2*Fanout entries left: scanning them costs no more than
        // climbing.
        if (level + 1 >= int(m_levels.size()) || e - b < 2 * Fanout) {
            for (std::size_t i = b; i < e; ++i)
                take(i);
            break;
        }
        // Both ends are aligned before dividing, so b/Fanout to e/Fanout are whole blocks inside
        // the range; for b = 3, e = 5F+2 this takes samples 3..F-1 and 5F, 5F+1, then blocks 1..4.
        while (b < e && b % Fanout != 0)
            take(b++);
        while (e > b && e % Fanout != 0)
            take(--e);
        b /= Fanout;
        e /= Fanout;
        ++level;
    }
    return lo <= hi;
}

// Only the levels; the values belong to the set's columns.
std::size_t MinMaxIndex::memoryBytes() const
{
    std::size_t n = 0;
    for (const auto& l : m_levels)
        n += l.capacity() * sizeof(l[0]);
    return n;
}

HistorySet::HistorySet(SampleColumns rows, std::vector<MeterKey> meters)
    : m_rows(std::move(rows)), m_meters(std::move(meters))
{
    const std::size_t n = m_rows.size();
    // A missing side column becomes zeros: all rows on meter 0, no known file period, device 0.
    if (m_rows.meters.size() != n)
        m_rows.meters.assign(n, 0);
    if (m_rows.periodMs.size() != n)
        m_rows.periodMs.assign(n, 0);
    if (m_rows.devices.size() != n)
        m_rows.devices.assign(n, 0);
    int meterCount = int(m_meters.size());
    for (quint16 m : m_rows.meters)
        meterCount = std::max(meterCount, int(m) + 1);
    meterCount = std::max(meterCount, 1);
    while (int(m_meters.size()) < meterCount)
        m_meters.push_back({QStringLiteral("meter %1").arg(m_meters.size() + 1), 0});
    // m_runs[m] is the first row of meter m and the last entry is n; meters {0,0,2} give
    // {0,2,2,3}, meter 1 empty.
    m_runs.assign(std::size_t(meterCount) + 1, n);
    m_runs[0] = 0;
    for (int m = meterCount - 1; m >= 0; --m) {
        // The rows are sorted by meter: the first row of meter m by binary search.
        const auto it = std::lower_bound(m_rows.meters.begin(), m_rows.meters.end(), quint16(m));
        m_runs[std::size_t(m)] = std::size_t(it - m_rows.meters.begin());
    }
    // Within a run times are sorted, so each meter's first and last row are its extremes; empty
    // runs are skipped.
    if (n > 0) {
        m_first = std::numeric_limits<WallMs>::max();
        m_last = std::numeric_limits<WallMs>::min();
        for (int m = 0; m < meterCount; ++m)
            if (meterBegin(m) < meterEnd(m)) {
                m_first = std::min(m_first, m_rows.times[meterBegin(m)]);
                m_last = std::max(m_last, m_rows.times[meterEnd(m) - 1]);
            }
    }

    // The indexes of the columns are independent: two threads build them.
    auto build = [this](int from, int step) {
        for (int c = from; c < ColumnCount; c += step)
            m_index[std::size_t(c)] = MinMaxIndex(m_rows.values[std::size_t(c)]);
    };
    // Odd columns on a second thread, even ones here; joining before rethrowing matters because
    // destroying a joinable std::thread calls std::terminate.
    if (n > 100000) {
        // An exception must not leave the other thread: it is carried over and thrown here.
        std::exception_ptr failed;
        std::thread other([&] {
            try {
                build(1, 2);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        try {
            build(0, 2);
        } catch (...) {
            other.join();
            throw;
        }
        other.join();
        if (failed)
            std::rethrow_exception(failed);
    } else {
        build(0, 1);
    }

    // Rows without a known file period use five typical steps (the median of a sample of the
    // steps of the whole set).
    if (n >= 2) {
        std::vector<WallMs> steps;
        // At most about 4096 steps are sampled: n = 1,000,001 gives stride 244 and 4099 pairs;
        // pairs crossing into another meter are skipped.
        const std::size_t stride = std::max<std::size_t>(1, (n - 1) / 4096);
        for (std::size_t i = 0; i + 1 < n; i += stride)
            if (m_rows.meters[i] == m_rows.meters[i + 1])
                steps.push_back(m_rows.times[i + 1] - m_rows.times[i]);
        if (!steps.empty()) {
            std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
            // At least 10000; a median step of 3000 gives 15000.
            m_gap = std::max<WallMs>(10000, 5 * steps[steps.size() / 2]);
        }
    }
}

// Five times the larger period of row i and the next (the last row uses its own), at least 10000:
// periods 1000 and 4000 give 20000.
WallMs HistorySet::gapAfter(std::size_t i) const
{
    const qint32 a = m_rows.periodMs[i];
    const qint32 b = i + 1 < size() ? m_rows.periodMs[i + 1] : a;
    if (a <= 0 && b <= 0)
        return m_gap;
    return std::max<WallMs>(10000, 5 * WallMs(std::max(a, b)));
}

// Searches only meter m's run, so the result lies in [meterBegin, meterEnd]; an unknown meter
// gives size().
std::size_t HistorySet::lowerBound(int m, WallMs t) const
{
    if (m < 0 || m >= meterCount())
        return size();
    const auto b = m_rows.times.begin() + std::ptrdiff_t(meterBegin(m));
    const auto e = m_rows.times.begin() + std::ptrdiff_t(meterEnd(m));
    return std::size_t(std::lower_bound(b, e, t) - m_rows.times.begin());
}

std::size_t HistorySet::nearest(int m, WallMs t) const
{
    if (m < 0 || m >= meterCount() || meterBegin(m) == meterEnd(m))
        return size();
    const std::size_t i = lowerBound(m, t);
    if (i == meterBegin(m))
        return i;
    if (i == meterEnd(m))
        return i - 1;
    // A tie goes to the earlier row.
    return t - m_rows.times[i - 1] <= m_rows.times[i] - t ? i - 1 : i;
}

// Needs times sorted in [from, end), as within one meter; returns the first index there with time
// >= t, or end.
std::size_t HistorySet::lowerBoundFrom(std::size_t from, std::size_t end, WallMs t) const
{
    // Galloping search: the next pixel column ends a few samples to a few thousand samples
    // after the last, so probing 1, 2, 4, ... ahead stays within a few cache lines, where a
    // binary search over the whole month would miss the cache at each of its 21 steps.
    const auto& times = m_rows.times;
    const std::size_t n = end;
    if (from >= n || times[from] >= t)
        return from;
    std::size_t below = from; // times[below] < t
    std::size_t step = 1;
    while (below + step < n && times[below + step] < t) {
        below += step;
        step *= 2;
    }
    const std::size_t stop = std::min(n, below + step);
    return std::size_t(std::lower_bound(times.begin() + std::ptrdiff_t(below + 1), times.begin() + std::ptrdiff_t(stop), t) -
                       times.begin());
}

// A half-open window: rows at t1 are left out.
bool HistorySet::extremes(int m, int column, WallMs t0, WallMs t1, double& lo, double& hi) const
{
    return m_index[std::size_t(column)].range(lowerBound(m, t0), lowerBound(m, t1), lo, hi);
}

std::vector<PixelColumn> HistorySet::pixelColumns(int m, int column, WallMs t0, WallMs t1, int width) const
{
    std::vector<PixelColumn> out(std::size_t(std::max(width, 0)));
    if (width <= 0 || t1 <= t0 || m < 0 || m >= meterCount() || meterBegin(m) == meterEnd(m))
        return out;
    const double span = double(t1 - t0);
    const std::size_t end = meterEnd(m);
    std::size_t b = lowerBound(m, t0);
    for (int x = 0; x < width; ++x) {
        // Pixel x ends before this time: t0 = 0, t1 = 1000, width 3 give 334, 667, 1000; the ends
        // rise, so each search starts where the last stopped and every row lands in exactly one
        // pixel.
        const auto tx = WallMs(std::ceil(double(t0) + span * (x + 1) / width));
        const std::size_t e = lowerBoundFrom(b, end, tx);
        PixelColumn& pc = out[std::size_t(x)];
        // A pixel with no rows is left as constructed.
        if (e > b) {
            pc.any = m_index[std::size_t(column)].range(b, e, pc.lo, pc.hi);
            pc.first = b;
            pc.last = e - 1;
        }
        b = e;
    }
    return out;
}

std::size_t HistorySet::memoryBytes() const
{
    std::size_t n = m_rows.memoryBytes();
    for (const MinMaxIndex& i : m_index)
        n += i.memoryBytes();
    return n;
}

} // namespace kvtx::history
