// libFuzzer harness for the sweep's --vary parser, its sizing and its shards: the first line is a --shard
// text, each further line (at most four) a --vary text. A text is an axis or a ScenarioError; the axes make
// a number of runs or a refusal above 10^8; the shards tile the runs contiguously, equal to within one;
// any run's values are there by index. Values are made one at a time, so every input finishes at once
// whatever the ranges name.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "studies/sweep.hpp"

using namespace selftune::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string shard_text;
    std::getline(in, shard_text);
    std::vector<SweepAxis> axes;
    for (std::string line; axes.size() < 4 && std::getline(in, line);) {
        try {
            SweepAxis a = parse_vary(line);
            const VaryPreview p = preview_vary(line);
            if (a.key.empty() || a.values.empty() || p.key != a.key || p.count != a.values.size() ||
                p.first != a.values.front())
                __builtin_trap();
            for (size_t i : {size_t{0}, a.values.size() / 2, a.values.size() - 1})
                if (a.values[i].empty()) __builtin_trap();
            axes.push_back(std::move(a));
        } catch (const ScenarioError&) {
        }
    }
    Shard shard;
    try {
        shard = parse_shard(shard_text);
        if (shard.count < 1 || shard.index >= shard.count) __builtin_trap();
    } catch (const ScenarioError&) {
    }
    size_t total = 0;
    try {
        total = sweep_size(axes);
    } catch (const ScenarioError&) {
        return 0;
    }
    if (total > 100'000'000) __builtin_trap();
    const auto [first, end] = shard_runs(total, shard);
    if (first > end || end > total) __builtin_trap();
    if (end - first < total / shard.count || end - first > total / shard.count + 1) __builtin_trap();
    if (shard.index == 0 && first != 0) __builtin_trap();
    if (shard.index + 1 == shard.count && end != total) __builtin_trap();
    if (shard.index + 1 < shard.count && shard_runs(total, Shard{shard.index + 1, shard.count}).first != end)
        __builtin_trap();
    for (size_t run : {first, end > first ? end - 1 : first})
        if (run < total && sweep_overrides(axes, run).size() != axes.size()) __builtin_trap();
    return 0;
}
