// The progress bar of simulate and the studies: drawn on standard error, only when it is a terminal.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace selftune::app {

// "[=========                               ]  22.5%  ETA 1m05s  <text>", redrawn in place at most ten
// times a second and cleared (over `clear_width` columns) when the bar goes, so that what follows starts a clean line.
class ProgressBar {
public:
    ProgressBar(bool enabled, int clear_width)
        : enabled_(enabled && isatty(2)), clear_width_(clear_width), start_(clock::now()) {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() { clear(); }

    // Removes the bar, before what is printed next.
    void clear() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", clear_width_, "");
        shown_ = false;
    }

    bool enabled() const { return enabled_; }

    // `last` draws even within a tenth of a second of the previous bar (the final state).
    void draw(double fraction, const std::string& text, bool last = false) {
        if (!enabled_) return;
        const auto now = clock::now();
        if (!last && std::chrono::duration<double>(now - last_).count() < 0.1) return;
        last_ = now;
        shown_ = true;
        const int width = 40;
        const int filled = static_cast<int>(fraction * width);
        const std::string eta = remaining(fraction, std::chrono::duration<double>(now - start_).count());
        std::fprintf(stderr, "\r[%.*s%*s] %5.1f%%  %s%s", filled, "========================================",
                     width - filled, "", 100.0 * fraction, eta.c_str(), text.c_str());
        std::fflush(stderr);
    }

    // "ETA 1m05s  ": the time still to go at the pace so far; empty before there is a pace to go by (under
    // a second, or nothing done yet) and once done.
    static std::string remaining(double fraction, double elapsed) {
        if (!(fraction > 0.0) || fraction >= 1.0 || elapsed < 1.0) return "";
        const double left = elapsed * (1.0 - fraction) / fraction;
        if (!(left < 3.6e6)) return "ETA >1000h  ";
        const long long s = static_cast<long long>(left + 0.5);
        char b[40];
        if (s >= 3600) std::snprintf(b, sizeof b, "ETA %lldh%02lldm  ", s / 3600, s / 60 % 60);
        else if (s >= 60) std::snprintf(b, sizeof b, "ETA %lldm%02llds  ", s / 60, s % 60);
        else std::snprintf(b, sizeof b, "ETA %llds  ", s);
        return b;
    }

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    int clear_width_;
    bool shown_ = false;
    clock::time_point start_;
    clock::time_point last_{};
};

} // namespace selftune::app
