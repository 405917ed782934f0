// Which error gives which exit status, written once for every command.
#include "exit_status.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "selftune/errors.hpp"

namespace selftune::app {

int exit_status_for(const std::exception& e) {
    if (const auto* i = dynamic_cast<const Interrupted*>(&e)) return 128 + i->signal;
    // Data whose text is not the data asked for is the caller's to fix, as a bad scenario is; a file that
    // could not be read or written (OutputError) is an I/O failure, as is anything else.
    if (dynamic_cast<const UsageError*>(&e) || dynamic_cast<const HostError*>(&e) ||
        dynamic_cast<const ScenarioError*>(&e) || dynamic_cast<const DataError*>(&e))
        return kUsageError;
    return kIoFailure;
}

std::string terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        char b[5];
        std::snprintf(b, sizeof b, "\\x%02X", c);
        out += b;
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) escape(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence (no overlong form, no surrogate, at most U+10FFFF), and not a C1 control.
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool whole = len > 0 && c <= 0xF4 && i + len <= text.size();
        for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && len == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (whole && len == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (whole && len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) whole = false; // C1
        if (!whole) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

int report_error(const std::string& context, const std::exception& e) {
    std::fflush(stdout);
    // A run stopped by a signal ends by that signal, without a message, as the user asked.
    if (dynamic_cast<const Interrupted*>(&e)) return exit_status_for(e);
    std::fprintf(stderr, "selftune: %s%s\n", context.c_str(), terminal_text(e.what()).c_str());
    return exit_status_for(e);
}

namespace {
// errno of a failed write of standard output, after flushing it; 0 when everything reached it.
int standard_output_error() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    // stdio tries again what it still holds, so errno is the reason then; when the failed write was an
    // earlier one, a write of nothing asks the descriptor again (a full device, a closed stream).
    int e = errno;
    if (e == 0 && ::write(1, "", 0) < 0) e = errno;
    return e ? e : EIO;
}
} // namespace

int finish_output(int status) {
    if (const int e = standard_output_error()) {
        std::fprintf(stderr, "selftune: cannot write standard output: %s\n", std::strerror(e));
        return kIoFailure;
    }
    return status;
}

int finish_report(int status) {
    if (const int e = standard_output_error())
        std::fprintf(stderr, "selftune: cannot write the report to standard output: %s; the status is the command's own\n",
                     std::strerror(e));
    return status;
}

} // namespace selftune::app
