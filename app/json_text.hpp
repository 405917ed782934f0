// The layout of the JSON the commands print: one member per line, arrays of plain values on one line,
// numbers as C's %.17g prints them (every double read back exactly), non-finite numbers as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace selftune::app {

// Members keep the order they were added in.
using JsonObject = nlohmann::ordered_json;

// The text of a value, without a final newline.
std::string json_text(const JsonObject& value);

} // namespace selftune::app
