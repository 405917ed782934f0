// The progress bar of simulate and the studies: drawn on standard error, only when it is a terminal.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace selftune::app {

// "[=========                               ]  22.5%  <text>", redrawn in place at most ten times a second
// and cleared (over `clear_width` columns) when the bar goes, so that what follows starts a clean line.
class ProgressBar {
public:
    ProgressBar(bool enabled, int clear_width) : enabled_(enabled && isatty(2)), clear_width_(clear_width) {}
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
        std::fprintf(stderr, "\r[%.*s%*s] %5.1f%%  %s", filled, "========================================",
                     width - filled, "", 100.0 * fraction, text.c_str());
        std::fflush(stderr);
    }

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    int clear_width_;
    bool shown_ = false;
    clock::time_point last_{};
};

} // namespace selftune::app
