// What `sweep merge` requires of a shard before it takes it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "studies/sweep.hpp"

namespace selftune::sim {

// Refuses (ScenarioError naming `source` and the field) a shard read from its sweep.json `j` as `t` whose
// fields disagree with its own content or with what a sweep could have written: another selftune
// version; axes with a key a sweep could not vary, a key twice, a value --vary could not give or more than
// 10^8 runs; a run count other than the axes make; an id that is not the hash of the scenario and axes it
// records; a shard index outside its count, a run range other than that shard's, rows other than exactly
// that range's runs in order with their axis values; a verdict other than "ok" or findings; a count that
// is not a whole number, a figure that is infinite.
// check_shard_fields takes every field but the rows (read into `t` before them), check_shard_rows the rows.
void check_shard_fields(const nlohmann::json& j, const SweepTable& t, const std::string& source);
void check_shard_rows(const nlohmann::json& j, const SweepTable& t, const std::string& source);

} // namespace selftune::sim
