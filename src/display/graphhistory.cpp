#include "display/graphhistory.h"

#include <algorithm>

namespace kvtx {

GraphHistory::GraphHistory() : m_slots(Slots) {}

void GraphHistory::append(const SampleRecord& sample)
{
    // Slots 0..3599 move to 1..3600; what was in slot 3600 is overwritten.
    std::move_backward(m_slots.begin(), m_slots.begin() + 3600, m_slots.begin() + 3601);
    m_slots[0] = sample;
}

GraphHistory::Extremes GraphHistory::extremes(int width) const
{
    Extremes e;
    const int last = std::min(width, Slots - 1);
    for (int i = 0; i <= last; ++i) {
        const MeasuredArray& v = m_slots[static_cast<size_t>(i)].Values;
        // Slots without positive total power (never filled, export only) take no part.
        if (!(v[P0T] > 0.0))
            continue;
        if (v[P0T] > e.maxP)
            e.maxP = v[P0T];
        if (v[P0T] < e.minP)
            e.minP = v[P0T];
        if (v[S0T] > e.maxS)
            e.maxS = v[S0T];
        if (v[S0T] < e.minS)
            e.minS = v[S0T];
        if (v[VAN] > e.maxU)
            e.maxU = v[VAN];
        if (v[VAN] < e.minU)
            e.minU = v[VAN];
    }
    return e;
}

} // namespace kvtx
