// Text printed into a string: the summaries and tables the commands print are made in the library, so that
// the command line, the Python module and users' programs get the same lines.
#pragma once

#include <string>

namespace selftune::sim {

// printf into the end of `out`.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace selftune::sim
