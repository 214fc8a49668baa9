#pragma once

// Small helpers shared by the benchmark programs: a monotonic nanosecond clock, order
// statistics of a sample set, and the one line format that scripts/bench.sh collects.
//
// Every figure a benchmark prints is one line
//     RESULT <name> <value> <unit>
// on standard output; anything else on standard output is commentary for a person.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtx::bench {

[[nodiscard]] inline std::int64_t nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Quantile q (0..1) of the samples, nearest rank; the samples are reordered.
[[nodiscard]] inline double quantile(std::vector<double>& samples, double q)
{
    if (samples.empty())
        return std::nan("");
    const auto n = samples.size();
    auto rank = static_cast<std::size_t>(std::ceil(q * double(n)));
    rank = std::clamp<std::size_t>(rank, 1, n) - 1;
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(rank), samples.end());
    return samples[rank];
}

[[nodiscard]] inline double median(std::vector<double> samples)
{
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const auto n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

[[nodiscard]] inline double p99(std::vector<double> samples)
{
    return quantile(samples, 0.99);
}

inline void result(const std::string& name, double value, const char* unit)
{
    std::printf("RESULT %s %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

inline void note(const std::string& text)
{
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace kvtx::bench
