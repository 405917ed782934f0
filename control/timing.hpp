// Timing figures of a real-time run in fixed memory however long it runs: a histogram of 100 ns bins up to
// 10 ms (beyond that, one bin, with the exact largest value kept), from which the median and the 99th
// percentile are read.
#pragma once

#include <cstdint>
#include <vector>

namespace selftune::control {

class TimingHistogram {
public:
    static constexpr std::int64_t kBinNs = 100;
    static constexpr std::size_t kBins = 100'000; // 10 ms

    TimingHistogram() : bins_(kBins + 1, 0) {}
    void add(std::int64_t ns) {
        if (ns < 0) ns = 0;
        const auto bin = static_cast<std::size_t>(ns / kBinNs);
        ++bins_[bin < kBins ? bin : kBins];
        if (ns > max_ || count_ == 0) max_ = ns;
        ++count_;
    }
    long long count() const { return count_; }
    std::int64_t max() const { return max_; }
    // The upper edge of the bin holding the q-quantile (0 <= q <= 1), capped at the largest value; 0 when
    // empty.
    std::int64_t quantile(double q) const {
        if (count_ == 0) return 0;
        const auto rank = static_cast<long long>(q * static_cast<double>(count_ - 1)) + 1;
        long long seen = 0;
        for (std::size_t i = 0; i <= kBins; ++i) {
            seen += bins_[i];
            if (seen >= rank) {
                const std::int64_t edge = static_cast<std::int64_t>(i + 1) * kBinNs;
                return i == kBins || edge > max_ ? max_ : edge;
            }
        }
        return max_;
    }

private:
    std::vector<long long> bins_;
    long long count_ = 0;
    std::int64_t max_ = 0;
};

} // namespace selftune::control
