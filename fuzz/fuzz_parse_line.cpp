// libFuzzer harness for the line parser of `selftune run`: any line is either a list of numbers or an
// error text, and a list it accepts prints (%.17g) to a line that reads back to the same numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "numbers.hpp"

namespace {
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<double> values;
    const std::string error = selftune::cli::parse_line(line, values);
    if (!error.empty()) return 0;
    std::vector<double> again;
    if (!selftune::cli::parse_line(selftune::cli::format_vector(values), again).empty()) __builtin_trap();
    if (again.size() != values.size()) __builtin_trap();
    for (size_t i = 0; i < values.size(); ++i)
        if (!same(values[i], again[i])) __builtin_trap();
    return 0;
}
