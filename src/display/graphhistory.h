#pragma once

#include "recording/samplerecord.h"

#include <vector>

namespace kvtx {

// The samples of the power graph, newest in slot 0; 3603 slots, all zero at start. Slots 3601
// and 3602 are never written. GUI thread only.
class GraphHistory
{
public:
    static constexpr int Slots = 3603;

    GraphHistory();
    // Slots 0..3599 move to 1..3600 (slot 3600 is dropped), then the sample goes to slot 0.
    void append(const SampleRecord& sample);
    [[nodiscard]] const SampleRecord& slot(int i) const { return m_slots[static_cast<size_t>(i)]; }

    struct Extremes
    {
        double maxP = -1e24, minP = 1e24, maxS = -1e24, minS = 1e24, maxU = -1e24, minU = 1e24;
    };
    // Extremes over slots 0..width whose P0T is above 0 (width + 1 slots).
    [[nodiscard]] Extremes extremes(int width) const;

private:
    std::vector<SampleRecord> m_slots; // ring-free: appends are rare (one per second)
};

} // namespace kvtx
