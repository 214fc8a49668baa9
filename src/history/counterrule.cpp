#include "history/counterrule.h"

#include <algorithm>

namespace kvtx::history {

namespace {

constexpr WallMs kMaxShortGap = 15 * 60 * 1000;

} // namespace

WallMs shortGapMs(qint32 periodMs)
{
    return std::min<WallMs>(3 * WallMs(std::max(periodMs, 0)), kMaxShortGap);
}

qint32 medianStep(const std::vector<WallMs>& t, std::size_t b, std::size_t e)
{
    std::vector<WallMs> steps;
    const std::size_t stride = std::max<std::size_t>(1, (e - b) / 4096);
    for (std::size_t i = b; i + 1 < e; i += stride)
        if (t[i + 1] > t[i])
            steps.push_back(t[i + 1] - t[i]);
    if (steps.empty())
        return 0;
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
    return qint32(std::min<WallMs>(steps[steps.size() / 2], MsPerDay));
}

} // namespace kvtx::history
