// Text that comes from a plug-in (its error status, its name, an exception's message), made fit to
// appear in one of the host's messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace selftune::host {

// Longest piece of a plug-in's text the host quotes, in bytes after escaping.
inline constexpr size_t kMaxQuotedText = 500;

// `text` with every byte outside printable ASCII written as \xNN, cut to at most `limit` bytes (never
// inside an escape) and then ended with "…" when it was longer: a plug-in's text can neither move the
// terminal's cursor nor flood a log.
std::string printable(std::string_view text, size_t limit = kMaxQuotedText);

} // namespace selftune::host
