// The errors the selftune libraries throw: each message names the block or the scenario key at fault,
// and the value; beside the text, key(), block() and call() say where the error was raised, for programs
// that act on it rather than print it.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "selftune/export.hpp"

namespace selftune {

// Where an error was raised, as far as the raising code knows it; an empty field is not known or does
// not apply.
struct ErrorSite {
    std::string key;   // the scenario key or the option standing for it ("estimator.forgetting", "--steps")
    std::string block; // the block ("pole2_r")
    std::string call;  // the host's operation on the block ("sizing", "outputs", "update")
};

// The common base: the message as what(), the site beside it.
class SELFTUNE_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& what, ErrorSite site = {}) : std::runtime_error(what), site_(std::move(site)) {}
    const std::string& key() const noexcept { return site_.key; }
    const std::string& block() const noexcept { return site_.block; }
    const std::string& call() const noexcept { return site_.call; }
    const ErrorSite& site() const noexcept { return site_; }

private:
    ErrorSite site_;
};

// A block that cannot be loaded, sized or run as asked, or a call out of order: loading, sizing,
// negotiation, sample times, outputs, update, terminate.
class SELFTUNE_API HostError : public Error {
public:
    using Error::Error;
};

namespace sim {
// A scenario that cannot run; the message names the key (or the block) at fault.
class SELFTUNE_API ScenarioError : public Error {
public:
    using Error::Error;
};
} // namespace sim

using sim::ScenarioError;

// Measured data that cannot be used as asked: a CSV file whose text is not the data asked for, samples
// too few or not finite, an input too poor to identify a model from.
class SELFTUNE_API DataError : public Error {
public:
    using Error::Error;
};

// A file that cannot be read or written (a result, a study table, a data file).
class SELFTUNE_API OutputError : public Error {
public:
    using Error::Error;
};

// SIGINT or SIGTERM received while a StopOnSignals was in place (selftune/interrupts.hpp): the run, the
// study or the write stopped at its next check and removed its temporary files.
class SELFTUNE_API Interrupted : public Error {
public:
    explicit Interrupted(int sig) : Error(std::string("interrupted by ") + strsignal(sig)), signal(sig) {}
    int signal;
};

} // namespace selftune
