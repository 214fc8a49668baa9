#pragma once

#include "history/historydata.h"

#include <array>
#include <utility>
#include <vector>

namespace kvtx::history {

// Minimum and maximum of a column over any index range, from blocks of 8, 8^2, ... samples,
// so that a pixel column of a month costs a few dozen steps instead of a scan. NaN values are
// left out.
class MinMaxIndex
{
public:
    static constexpr std::size_t Fanout = 8;

    MinMaxIndex() = default;
    explicit MinMaxIndex(const std::vector<double>& values);
    // Extremes over [begin, end); false when the range holds no number.
    bool range(std::size_t begin, std::size_t end, double& lo, double& hi) const;
    [[nodiscard]] std::size_t memoryBytes() const;

private:
    const std::vector<double>* m_values = nullptr;
    std::vector<std::vector<std::pair<double, double>>> m_levels; // level k: blocks of Fanout^(k+1)
};

// What one pixel column of a plot shows of one curve: the extremes of its samples and the
// first and last of them (for the lines that join neighbouring columns).
struct PixelColumn
{
    bool any = false;
    double lo = 0, hi = 0;
    std::size_t first = 0, last = 0; // sample indices
};

// The loaded samples in time order with what plotting needs: an extremes index per column and
// the time step above which the plot leaves a gap. Not changed after construction, so it can
// be read from any thread.
class HistorySet
{
public:
    HistorySet() = default;
    explicit HistorySet(SampleColumns rows);
    HistorySet(const HistorySet&) = delete;
    HistorySet& operator=(const HistorySet&) = delete;

    [[nodiscard]] const SampleColumns& rows() const { return m_rows; }
    [[nodiscard]] std::size_t size() const { return m_rows.size(); }
    [[nodiscard]] bool empty() const { return m_rows.empty(); }
    [[nodiscard]] WallMs firstTime() const { return empty() ? 0 : m_rows.times.front(); }
    [[nodiscard]] WallMs lastTime() const { return empty() ? 0 : m_rows.times.back(); }
    // Samples further apart than this have no line between them.
    [[nodiscard]] WallMs gapThreshold() const { return m_gap; }
    [[nodiscard]] const MinMaxIndex& index(int column) const { return m_index[std::size_t(column)]; }

    // First sample at or after t.
    [[nodiscard]] std::size_t lowerBound(WallMs t) const;
    // The sample nearest to t; size() when there is none.
    [[nodiscard]] std::size_t nearest(WallMs t) const;
    // Extremes of a column over the samples in [t0, t1); false when there is no number.
    bool extremes(int column, WallMs t0, WallMs t1, double& lo, double& hi) const;
    // One entry per pixel column of a plot `width` pixels wide showing [t0, t1).
    [[nodiscard]] std::vector<PixelColumn> pixelColumns(int column, WallMs t0, WallMs t1, int width) const;
    // True when the samples i and i + 1 are joined by a line.
    [[nodiscard]] bool joined(std::size_t i) const
    {
        return i + 1 < size() && m_rows.times[i + 1] - m_rows.times[i] <= m_gap;
    }

    [[nodiscard]] std::size_t memoryBytes() const;

private:
    // First sample at or after t, searched from `from` on (t is not before times[from - 1]).
    [[nodiscard]] std::size_t lowerBoundFrom(std::size_t from, WallMs t) const;

    SampleColumns m_rows;
    std::array<MinMaxIndex, ColumnCount> m_index;
    WallMs m_gap = 10000;
};

} // namespace kvtx::history
