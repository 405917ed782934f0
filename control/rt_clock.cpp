// The loop's clock and the real-time settings of the process.
#include "rt_clock.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace selftune::control {

namespace {

timespec to_timespec(std::int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

} // namespace

std::int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

PeriodicClock::PeriodicClock(std::int64_t period_ns) : period_(period_ns) {}

void PeriodicClock::start() { deadline_ = monotonic_ns(); }

std::int64_t PeriodicClock::wait() {
    const timespec ts = to_timespec(deadline_);
    // A signal interrupts the sleep; the deadline is absolute, so sleeping again loses nothing. The loop
    // checks for the signal itself once awake.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return monotonic_ns() - deadline_;
}

long long PeriodicClock::advance() {
    deadline_ += period_;
    const std::int64_t now = monotonic_ns();
    if (now <= deadline_) return 0;
    const long long behind = (now - deadline_) / period_ + 1;
    deadline_ += behind * period_;
    return behind;
}

std::string enter_real_time(int priority) {
    std::string missing;
    sched_param sp{};
    sp.sched_priority = priority;
    if (const int e = sched_setscheduler(0, SCHED_FIFO, &sp); e != 0)
        missing = std::string("SCHED_FIFO (") + std::strerror(errno) + ")";
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        missing += (missing.empty() ? "" : ", ") + std::string("locked memory (") + std::strerror(errno) + ")";
    return missing;
}

} // namespace selftune::control
