// The order statistics the benchmark programs report: a percentile of
// samples and the median of per-round figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bxbench {

// The p-th quantile (0 <= p <= 1) of v, the nearest sample; v is not empty.
inline uint64_t pct(std::vector<uint64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The median of v (the upper one of an even count); v is not empty.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bxbench
