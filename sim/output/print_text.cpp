// printf into a string.
#include "output/print_text.hpp"

#include <cstdarg>
#include <cstdio>

namespace selftune::sim {

void appendf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring the length uses up args, so the printing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const size_t at = out.size();
        // One byte more for vsnprintf's terminating zero, cut off again below: appending 3
        // characters to 2 takes the size to 6, then 5.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

} // namespace selftune::sim
