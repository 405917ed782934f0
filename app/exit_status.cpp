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

namespace selftune::app {

int exit_status_for(const std::exception& e) {
    if (const auto* i = dynamic_cast<const sim::Interrupted*>(&e)) return 128 + i->signal;
    if (dynamic_cast<const UsageError*>(&e) || dynamic_cast<const HostError*>(&e) ||
        dynamic_cast<const sim::ScenarioError*>(&e) || dynamic_cast<const sim::IdentifyError*>(&e))
        return kUsageError;
    // A data file that could not be read is an I/O failure; one whose text is not the data asked for is the
    // caller's to fix, as a bad scenario is.
    if (const auto* csv = dynamic_cast<const sim::CsvError*>(&e))
        return csv->kind() == sim::CsvError::Kind::format ? kUsageError : kIoFailure;
    if (dynamic_cast<const sim::MatFileError*>(&e)) return kIoFailure;
    return kIoFailure;
}

int report_error(const std::string& context, const std::exception& e) {
    std::fflush(stdout);
    // A run stopped by a signal ends by that signal, without a message, as the user asked.
    if (dynamic_cast<const sim::Interrupted*>(&e)) return exit_status_for(e);
    std::fprintf(stderr, "selftune: %s%s\n", context.c_str(), e.what());
    return exit_status_for(e);
}

int finish_output(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // stdio tries again what it still holds, so errno is the reason then; when the failed write was an
        // earlier one, a write of nothing asks the descriptor again (a full device, a closed stream).
        int e = errno;
        if (e == 0 && ::write(1, "", 0) < 0) e = errno;
        std::fprintf(stderr, "selftune: cannot write standard output: %s\n", std::strerror(e ? e : EIO));
        return kIoFailure;
    }
    return status;
}

} // namespace selftune::app
