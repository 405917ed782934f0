// The errors the selftune libraries throw: each message names the block or the scenario key at fault,
// and the value.
#pragma once

#include <stdexcept>

#include "selftune/export.hpp"

namespace selftune {

// A block that cannot be loaded, sized or run as asked, or a call out of order: loading, sizing,
// negotiation, sample times, outputs, update, terminate.
class SELFTUNE_API HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace sim {
// A scenario that cannot run; the message names the key (or the block) at fault.
class SELFTUNE_API ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
} // namespace sim

using sim::ScenarioError;

} // namespace selftune
