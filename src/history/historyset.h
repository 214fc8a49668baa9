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

// The loaded samples, one contiguous run per meter in time order, with what plotting needs: an
// extremes index per column and when two neighbouring samples are joined by a line. Not changed
// after construction, so it can be read from any thread.
class HistorySet
{
public:
    HistorySet() = default;
    // Rows sorted by meter, then time (as the loader gives them). Rows without a meter column
    // are one meter; without a meter table, meters are named by their index.
    explicit HistorySet(SampleColumns rows, std::vector<MeterKey> meters = {});
    HistorySet(const HistorySet&) = delete;
    HistorySet& operator=(const HistorySet&) = delete;

    [[nodiscard]] const SampleColumns& rows() const { return m_rows; }
    [[nodiscard]] std::size_t size() const { return m_rows.size(); }
    [[nodiscard]] bool empty() const { return m_rows.empty(); }
    [[nodiscard]] WallMs firstTime() const { return m_first; }
    [[nodiscard]] WallMs lastTime() const { return m_last; }

    [[nodiscard]] int meterCount() const { return int(m_meters.size()); }
    [[nodiscard]] const MeterKey& meter(int m) const { return m_meters[std::size_t(m)]; }
    [[nodiscard]] const std::vector<MeterKey>& meters() const { return m_meters; }
    // The rows of meter m are [meterBegin(m), meterEnd(m)).
    [[nodiscard]] std::size_t meterBegin(int m) const { return m_runs[std::size_t(m)]; }
    [[nodiscard]] std::size_t meterEnd(int m) const { return m_runs[std::size_t(m) + 1]; }

    // The typical gap threshold of the whole set (for the tolerance of the pointer readout).
    [[nodiscard]] WallMs gapThreshold() const { return m_gap; }
    [[nodiscard]] const MinMaxIndex& index(int column) const { return m_index[std::size_t(column)]; }

    // First sample of meter m at or after t.
    [[nodiscard]] std::size_t lowerBound(int m, WallMs t) const;
    // The sample of meter m nearest to t; size() when there is none.
    [[nodiscard]] std::size_t nearest(int m, WallMs t) const;
    // Extremes of a column of meter m over the samples in [t0, t1); false when there is no number.
    bool extremes(int m, int column, WallMs t0, WallMs t1, double& lo, double& hi) const;
    // One entry per pixel column of a plot `width` pixels wide showing meter m over [t0, t1).
    [[nodiscard]] std::vector<PixelColumn> pixelColumns(int m, int column, WallMs t0, WallMs t1, int width) const;
    // The same for the first meter (a set of one meter's files).
    [[nodiscard]] std::size_t lowerBound(WallMs t) const { return lowerBound(0, t); }
    [[nodiscard]] std::size_t nearest(WallMs t) const { return nearest(0, t); }
    bool extremes(int column, WallMs t0, WallMs t1, double& lo, double& hi) const
    {
        return extremes(0, column, t0, t1, lo, hi);
    }
    [[nodiscard]] std::vector<PixelColumn> pixelColumns(int column, WallMs t0, WallMs t1, int width) const
    {
        return pixelColumns(0, column, t0, t1, width);
    }
    // Samples of one file further apart than five of its periods (and at least ten seconds:
    // the recording period may jitter by a measurement cycle) have no line between them. The
    // threshold is each file's own, so a day at /s 60 beside days at /s 1 still draws joined.
    [[nodiscard]] WallMs gapAfter(std::size_t i) const;
    // True when the samples i and i + 1 are of one meter and joined by a line.
    [[nodiscard]] bool joined(std::size_t i) const
    {
        return i + 1 < size() && m_rows.meters[i] == m_rows.meters[i + 1] &&
               m_rows.times[i + 1] - m_rows.times[i] <= gapAfter(i);
    }

    [[nodiscard]] std::size_t memoryBytes() const;

private:
    // First sample at or after t, searched from `from` up to `end` (t is not before times[from - 1]).
    [[nodiscard]] std::size_t lowerBoundFrom(std::size_t from, std::size_t end, WallMs t) const;

    SampleColumns m_rows;
    std::vector<MeterKey> m_meters;
    std::vector<std::size_t> m_runs{0, 0}; // meter m: [m_runs[m], m_runs[m + 1])
    std::array<MinMaxIndex, ColumnCount> m_index;
    WallMs m_gap = 10000;
    WallMs m_first = 0, m_last = 0;
};

} // namespace kvtx::history
