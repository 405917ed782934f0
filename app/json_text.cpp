// The printed JSON layout of info and blocks --json, over values built with nlohmann::json.
#include "json_text.hpp"

#include <algorithm>
#include <cmath>

#include "numbers.hpp"

namespace selftune::app {

namespace {

// Lays a JSON value out as text by walking it recursively and appending to one string. Objects
// take a line for each member, arrays of scalars stay on one line, and floating-point numbers go
// through cli::format_number, not the JSON library's own formatting.
bool is_plain(const JsonObject& v) { return !v.is_object() && !v.is_array(); }

void write(const JsonObject& v, int level, std::string& out) {
    // Children are indented one step deeper than the closing bracket: at level 1, four spaces
    // against two.
    const std::string pad(2 * static_cast<size_t>(level + 1), ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        size_t i = 0;
        for (const auto& [key, member] : v.items()) {
            out += pad + JsonObject(key).dump() + ": ";
            write(member, level + 1, out);
            out += ++i < v.size() ? ",\n" : "\n";
        }
        out += std::string(2 * static_cast<size_t>(level), ' ') + "}";
    } else if (v.is_array()) {
        // Also true for an empty array, which prints as [].
        if (std::all_of(v.begin(), v.end(), is_plain)) {
            out += "[";
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                write(v[i], level, out);
            }
            out += "]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            out += pad;
            write(v[i], level + 1, out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += std::string(2 * static_cast<size_t>(level), ' ') + "]";
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // JSON has no infinity or NaN, so these become null.
        out += std::isfinite(d) ? cli::format_number(d) : "null";
    } else {
        // Invalid UTF-8 in a string is replaced; with the default handler dump would throw.
        out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
}

} // namespace

std::string json_text(const JsonObject& value) {
    std::string out;
    write(value, 0, out);
    return out;
}

} // namespace selftune::app
