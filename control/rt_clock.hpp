// The loop's clock: absolute deadlines on CLOCK_MONOTONIC, slept to with clock_nanosleep(TIMER_ABSTIME), so
// a late period does not push every later one back; and the real-time settings of the process (SCHED_FIFO,
// memory locked) when the system permits them.
#pragma once

#include <cstdint>
#include <string>

namespace selftune::control {

// Nanoseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ns();

class PeriodicClock {
public:
    explicit PeriodicClock(std::int64_t period_ns);
    // The first deadline is now.
    void start();
    // Sleeps until the current deadline; returns the wake-up latency (ns after the deadline).
    std::int64_t wait();
    std::int64_t deadline() const { return deadline_; }
    std::int64_t period() const { return period_; }
    // Moves to the next deadline. When that one has already passed (the period overran), moves on to the
    // first deadline still ahead and returns the deadlines skipped (at least 1); 0 otherwise.
    long long advance();

private:
    std::int64_t period_, deadline_ = 0;
};

// Puts the calling thread under SCHED_FIFO at the given priority and locks the process's memory (current
// and future pages). Returns an empty string when both took effect, otherwise what did not and why, for
// the caller to say once.
std::string enter_real_time(int priority);

} // namespace selftune::control
