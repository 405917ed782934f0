// Which error gives which exit status, written once for every command.
#include "exit_status.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block.hpp"
#include "scenario.hpp"

namespace selftune::app {

int exit_status_for(const std::exception& e) {
    if (dynamic_cast<const UsageError*>(&e) || dynamic_cast<const HostError*>(&e) ||
        dynamic_cast<const sim::ScenarioError*>(&e))
        return kUsageError;
    return kIoFailure;
}

int report_error(const std::string& context, const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "selftune: %s%s\n", context.c_str(), e.what());
    return exit_status_for(e);
}

int finish_output(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "selftune: cannot write the output: %s\n", std::strerror(errno));
        return kIoFailure;
    }
    return status;
}

} // namespace selftune::app
