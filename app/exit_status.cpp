// Which error gives which exit status, written once for every command.
#include "exit_status.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "block.hpp"
#include "scenario/csv_data.hpp"
#include "studies/identify.hpp"
#include "output/mat_file.hpp"
#include "output/publisher.hpp"
#include "scenario/scenario.hpp"
#include "scenario/utf8.hpp"

namespace selftune::app {

int exit_status_for(const std::exception& e) {
    if (const auto* i = dynamic_cast<const sim::Interrupted*>(&e)) return 128 + i->signal;
    if (dynamic_cast<const UsageError*>(&e) || dynamic_cast<const HostError*>(&e) ||
        dynamic_cast<const sim::ScenarioError*>(&e) || dynamic_cast<const DataError*>(&e))
        return kUsageError;
    // A data file that could not be read is an I/O failure; one whose text is not the data asked for is the
    // caller's to fix, as a bad scenario is.
    if (const auto* csv = dynamic_cast<const sim::CsvError*>(&e))
        return csv->kind() == sim::CsvError::Kind::format ? kUsageError : kIoFailure;
    if (dynamic_cast<const sim::MatFileError*>(&e)) return kIoFailure;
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
        char32_t cp = 0;
        const size_t len = sim::utf8_at(text, i, cp);
        if (len == 0 || (cp >= 0x80 && cp < 0xA0)) {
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
    if (dynamic_cast<const sim::Interrupted*>(&e)) return exit_status_for(e);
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
