// What the verdict's tests share: a scenario text run to its metrics, and a finding looked up in a list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "results/prepared_run.hpp"
#include "results/results.hpp"
#include "scenario/scenario.hpp"

namespace selftune::test {

inline sim::Metrics run_text(const std::string& toml, const std::vector<std::string>& overrides = {}) {
    sim::PreparedRun r(sim::load_scenario(toml, "test", overrides), SearchPath{});
    return sim::run_loop(r);
}

inline bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace selftune::test
