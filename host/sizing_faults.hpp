// Faults the host can put into a block's sizing so that the block's own checks can be seen: every port
// count refused, an error already pending when sizing starts. For tests: set for the blocks created on
// this thread while a ScopedSizingFaults lives, never part of the public API.
#pragma once

#include <optional>
#include <string>

#include "selftune/export.hpp"

namespace selftune::host {

struct SizingFaults {
    bool refuse_ports = false;                // refuse every port count the block declares
    std::optional<std::string> pending_error; // an error already pending when sizing starts
};

class SELFTUNE_API ScopedSizingFaults {
public:
    explicit ScopedSizingFaults(SizingFaults faults);
    ~ScopedSizingFaults();
    ScopedSizingFaults(const ScopedSizingFaults&) = delete;
    ScopedSizingFaults& operator=(const ScopedSizingFaults&) = delete;

private:
    SizingFaults faults_;
    const SizingFaults* outer_;
};

// The faults for a block created now on this thread; null when there are none.
const SizingFaults* current_sizing_faults();

} // namespace selftune::host
