#include "history/historyset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kvtx::history {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void widen(double& lo, double& hi, double v)
{
    if (v < lo)
        lo = v;
    if (v > hi)
        hi = v;
}

} // namespace

MinMaxIndex::MinMaxIndex(const std::vector<double>& values) : m_values(&values)
{
    std::size_t n = values.size();
    if (n < Fanout)
        return;
    std::vector<std::pair<double, double>> level((n + Fanout - 1) / Fanout, {kInf, -kInf});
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
        if (level + 1 >= int(m_levels.size()) || e - b < 2 * Fanout) {
            for (std::size_t i = b; i < e; ++i)
                take(i);
            break;
        }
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

std::size_t MinMaxIndex::memoryBytes() const
{
    std::size_t n = 0;
    for (const auto& l : m_levels)
        n += l.capacity() * sizeof(l[0]);
    return n;
}

HistorySet::HistorySet(SampleColumns rows) : m_rows(std::move(rows))
{
    // The indexes of the columns are independent: two threads build them.
    auto build = [this](int from, int step) {
        for (int c = from; c < ColumnCount; c += step)
            m_index[std::size_t(c)] = MinMaxIndex(m_rows.values[std::size_t(c)]);
    };
    if (m_rows.size() > 100000) {
        std::thread other(build, 1, 2);
        build(0, 2);
        other.join();
    } else {
        build(0, 1);
    }

    // A gap is a step of more than five typical steps (the median of a sample of the steps),
    // and at least ten seconds: the recording period may jitter by a measurement cycle.
    const std::size_t n = m_rows.size();
    if (n >= 2) {
        std::vector<WallMs> steps;
        const std::size_t stride = std::max<std::size_t>(1, (n - 1) / 4096);
        for (std::size_t i = 0; i + 1 < n; i += stride)
            steps.push_back(m_rows.times[i + 1] - m_rows.times[i]);
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        m_gap = std::max<WallMs>(10000, 5 * steps[steps.size() / 2]);
    }
}

std::size_t HistorySet::lowerBound(WallMs t) const
{
    return std::size_t(std::lower_bound(m_rows.times.begin(), m_rows.times.end(), t) - m_rows.times.begin());
}

std::size_t HistorySet::nearest(WallMs t) const
{
    if (empty())
        return 0;
    const std::size_t i = lowerBound(t);
    if (i == 0)
        return 0;
    if (i == size())
        return size() - 1;
    return t - m_rows.times[i - 1] <= m_rows.times[i] - t ? i - 1 : i;
}

std::size_t HistorySet::lowerBoundFrom(std::size_t from, WallMs t) const
{
    // Galloping search: the next pixel column ends a few samples to a few thousand samples
    // after the last, so probing 1, 2, 4, ... ahead stays within a few cache lines, where a
    // binary search over the whole month would miss the cache at each of its 21 steps.
    const auto& times = m_rows.times;
    const std::size_t n = times.size();
    if (from >= n || times[from] >= t)
        return from;
    std::size_t below = from; // times[below] < t
    std::size_t step = 1;
    while (below + step < n && times[below + step] < t) {
        below += step;
        step *= 2;
    }
    const std::size_t end = std::min(n, below + step);
    return std::size_t(std::lower_bound(times.begin() + std::ptrdiff_t(below + 1), times.begin() + std::ptrdiff_t(end), t) -
                       times.begin());
}

bool HistorySet::extremes(int column, WallMs t0, WallMs t1, double& lo, double& hi) const
{
    return m_index[std::size_t(column)].range(lowerBound(t0), lowerBound(t1), lo, hi);
}

std::vector<PixelColumn> HistorySet::pixelColumns(int column, WallMs t0, WallMs t1, int width) const
{
    std::vector<PixelColumn> out(std::size_t(std::max(width, 0)));
    if (width <= 0 || t1 <= t0 || empty())
        return out;
    const double span = double(t1 - t0);
    std::size_t b = lowerBound(t0);
    for (int x = 0; x < width; ++x) {
        const auto tx = WallMs(std::ceil(double(t0) + span * (x + 1) / width));
        const std::size_t e = lowerBoundFrom(b, tx);
        PixelColumn& pc = out[std::size_t(x)];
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
