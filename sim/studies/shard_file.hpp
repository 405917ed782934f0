// A sweep shard's sweep.json as merge reads it: the file read with the system's reason for a failure, the
// text parsed, and every field the merge reads checked for its type, so that a file cut short or edited by
// hand is refused naming the file and the field.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace selftune::sim {

// Reads and checks `path`. A file that cannot be read throws OutputError (with the system's reason); text
// that is not JSON, or JSON that is not a sweep table (a field missing or of another type), DataError
// ("DIR/sweep.json: rows[3].metrics.IAE: must be a number or null, got a string").
nlohmann::json read_shard_json(const std::filesystem::path& path);

// The type checks alone, on parsed text; `source` names it in the messages.
void check_shard_types(const nlohmann::json& j, const std::string& source);

} // namespace selftune::sim
