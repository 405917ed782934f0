// The sizing faults in force on this thread.
#include "sizing_faults.hpp"

#include <utility>

namespace selftune::host {
namespace {
// Initial-exec, as the call guard's: an offset from the thread pointer, no call into the dynamic loader
// (the host library needs nothing from it).
[[gnu::tls_model("initial-exec")]] thread_local constinit const SizingFaults* t_faults = nullptr;
} // namespace

ScopedSizingFaults::ScopedSizingFaults(SizingFaults faults) : faults_(std::move(faults)), outer_(t_faults) {
    t_faults = &faults_;
}
ScopedSizingFaults::~ScopedSizingFaults() { t_faults = outer_; }

const SizingFaults* current_sizing_faults() { return t_faults; }

} // namespace selftune::host
