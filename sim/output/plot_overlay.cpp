// The overlay of several runs: w and every y in one panel, every u in the other, one colour per run; past
// a handful of runs, one pair of panels per run on shared axes. Part of the plot module (with PLplot); the simulator reaches it through plot_loader.cpp.
#include "output/plot_overlay.hpp"

#include <algorithm>
#include <cmath>

#include <plplot.h>

#include "output/plot.hpp"
#include "output/plot_module.hpp"

namespace selftune::sim {

namespace {

// One colour per run, none repeating a hue: hues evenly spaced round the circle (starting at blue), in two
// lightnesses alternating so that neighbours in the legend differ more than their hues alone. Black is
// the set point.
void set_palette(size_t runs) {
    const size_t n = std::max<size_t>(runs, 1);
    plscmap0n(static_cast<PLINT>(3 + n));
    plscol0(0, 255, 255, 255);
    plscol0(1, 0, 0, 0);
    plscol0(2, 200, 200, 200); // grid and limit lines
    for (size_t i = 0; i < n; ++i) {
        const double hue = std::fmod(210.0 + 360.0 * static_cast<double>(i) / static_cast<double>(n), 360.0);
        PLFLT r = 0, g = 0, b = 0;
        plhlsrgb(hue, i % 2 == 0 ? 0.36 : 0.48, 0.85, &r, &g, &b);
        plscol0(static_cast<PLINT>(3 + i), static_cast<PLINT>(std::lround(r * 255)), static_cast<PLINT>(std::lround(g * 255)),
                static_cast<PLINT>(std::lround(b * 255)));
    }
}

int colour_of(size_t run) { return 3 + static_cast<int>(run); }

const char* device_of(const std::string& format) {
    return format == "svg" ? "svg" : format == "pdf" ? "pdfcairo" : "pngcairo";
}

// One curve of one channel (PlotBuffer::kW, kY, kU) through each column's first and last value, broken where
// a value is not finite. For a run longer than the buffer's columns this traces the signal at the columns'
// ends; the overlay compares designs, the envelope of each belongs to its own run's plot.
void draw_column(const PlotBuffer& b, size_t ch, double lo = -INFINITY, double hi = INFINITY) {
    // A run that stopped is drawn up to its stop: a value beyond the frame [lo, hi] ends the curve at the
    // frame's edge, so that the strokes of a diverging loop do not cover the others.
    bool out = false;
    std::vector<PLFLT> x, y;
    auto flush = [&] {
        if (x.size() >= 2) plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        x.clear();
        y.clear();
    };
    auto point = [&](double t, double v) {
        if (out) return;
        if (std::isfinite(v) && (v < lo || v > hi)) {
            x.push_back(t);
            y.push_back(v < lo ? lo : hi);
            out = true;
            return;
        }
        if (std::isfinite(v)) {
            x.push_back(t);
            y.push_back(v);
        } else {
            flush();
        }
    };
    for (size_t c = 0; c < b.rows(); ++c) {
        point(b.time(c), b.first(c, ch));
        if (b.steps_per_column() > 1) point(b.last_time(c), b.last(c, ch));
    }
    flush();
}

void bounds(const OverlayCurve& c, size_t ch, double& lo, double& hi) {
    const PlotBuffer& b = *c.signals;
    for (size_t col = 0; col < b.rows(); ++col) {
        if (b.min(col, ch) > b.max(col, ch)) continue; // no finite value in this column
        lo = std::min(lo, b.min(col, ch));
        hi = std::max(hi, b.max(col, ch));
    }
}

void time_bounds(const OverlayCurve& c, double& lo, double& hi) {
    const PlotBuffer& b = *c.signals;
    if (b.rows() == 0) return;
    lo = std::min(lo, b.time(0));
    hi = std::max(hi, b.last_time(b.rows() - 1));
}

// The range of a column over the curves, leaving out a curve that spans more than ten times the median
// span (a loop that diverged would flatten every other curve); that one is clipped at the frame.
void robust_bounds(const std::vector<OverlayCurve>& curves, const std::vector<size_t>& cols, double& lo, double& hi) {
    std::vector<std::pair<double, double>> ranges;
    for (const OverlayCurve& c : curves) {
        double l = INFINITY, h = -INFINITY;
        for (size_t col : cols) bounds(c, col, l, h);
        if (l <= h) ranges.push_back({l, h});
    }
    if (ranges.empty()) return;
    std::vector<double> spans;
    for (const auto& [l, h] : ranges) spans.push_back(h - l);
    std::nth_element(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2), spans.end());
    const double limit = 10.0 * std::max(spans[spans.size() / 2], 1e-9);
    for (const auto& [l, h] : ranges)
        if (h - l <= limit) {
            lo = std::min(lo, l);
            hi = std::max(hi, h);
        }
}

// A panel's vertical range: a margin of 6 % each side; an empty or flat range opened up.
std::pair<double, double> padded(double lo, double hi) {
    if (!(lo <= hi)) {
        lo = -1.0;
        hi = 1.0;
    }
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
        lo -= 1.0;
        hi += 1.0;
    }
    const double pad = 0.06 * (hi - lo);
    return {lo - pad, hi + pad};
}

void frame(double t0, double t1, double lo, double hi, double vlo, double vhi, const char* ylabel, bool bottom,
           const std::string& title) {
    const auto [from, to] = padded(lo, hi);
    plvpor(0.1, 0.78, vlo, vhi);
    plwind(t0, t1, from, to);
    pllsty(1);
    plcol0(2);
    plbox("g", 0.0, 0, "g", 0.0, 0); // grid lines under the curves, as a single run's plot has
    plcol0(1);
    plbox(bottom ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
    plmtex("l", 4.2, 0.5, 0.5, ylabel);
    if (bottom) plmtex("b", 3.0, 0.5, 0.5, "time [s]");
    if (!title.empty()) plmtex("t", 1.5, 0.5, 0.5, title.c_str());
}


// The actuator's limits as dashed grey lines across the u panel.
void draw_limits(const OverlayCurve& c, double t0, double t1) {
    plcol0(2);
    pllsty(2);
    for (double v : {c.umin, c.umax})
        if (std::isfinite(v)) {
            PLFLT x[2] = {t0, t1}, y[2] = {v, v};
            plline(2, x, y);
        }
    pllsty(1);
}

// One run's curve of channel ch; a run that stopped ends at the frame and gets a cross where it stopped.
void draw_run(const OverlayCurve& c, size_t ch, double lo, double hi) {
    const PlotBuffer& b = *c.signals;
    if (!c.stopped) {
        draw_column(b, ch);
        return;
    }
    draw_column(b, ch, lo, hi);
    // The stop: the first value beyond the frame, else the run's last finite value.
    for (size_t col = 0; col < b.rows(); ++col) {
        const double v = b.first(col, ch);
        if (!std::isfinite(v) || v < lo || v > hi || col + 1 == b.rows()) {
            PLFLT x = b.time(col), y = std::isfinite(v) ? std::clamp(v, lo, hi) : (col > 0 ? b.last(col - 1, ch) : 0.0);
            if (!std::isfinite(y)) y = 0.0;
            plpoin(1, &x, &y, 5);
            break;
        }
    }
}

// The run's name with the gravest finding of its verdict ("ug2_integ: unstable"), the verdict's first.
std::string label_of(const OverlayCurve& c) {
    if (c.verdict.empty() || c.verdict == "ok") return c.label;
    return c.label + ": " + c.verdict.substr(0, c.verdict.find(';'));
}

} // namespace

namespace {

void draw_overlaid(const std::string& title, const std::vector<OverlayCurve>& curves, double t0, double t1) {
    double lo = INFINITY, hi = -INFINITY;
    robust_bounds(curves, {PlotBuffer::kW, PlotBuffer::kY}, lo, hi);
    frame(t0, t1, lo, hi, 0.54, 0.92, "w, y", false, title);
    auto [ylo, yhi] = padded(lo, hi);
    if (!curves.empty()) {
        plcol0(1);
        pllsty(2);
        draw_column(*curves.front().signals, PlotBuffer::kW);
        plmtex("rv", 1.0, 0.95, 0.0, "w (dashed)");
    }
    // The legend runs down the right margin of both panels (about two heights of the upper one).
    const double spacing = std::min(0.07, 2.0 / static_cast<double>(curves.size() + 1));
    for (size_t i = 0; i < curves.size(); ++i) {
        plcol0(colour_of(i));
        pllsty(1);
        draw_run(curves[i], PlotBuffer::kY, ylo, yhi);
        plmtex("rv", 1.0, 0.95 - spacing * static_cast<double>(i + 1), 0.0, label_of(curves[i]).c_str());
    }
    lo = INFINITY;
    hi = -INFINITY;
    robust_bounds(curves, {PlotBuffer::kU}, lo, hi);
    for (const OverlayCurve& c : curves)
        for (double v : {c.umin, c.umax})
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    frame(t0, t1, lo, hi, 0.1, 0.5, "u", true, "");
    auto [ulo, uhi] = padded(lo, hi);
    if (!curves.empty()) draw_limits(curves.front(), t0, t1);
    for (size_t i = 0; i < curves.size(); ++i) {
        plcol0(colour_of(i));
        pllsty(1);
        draw_run(curves[i], PlotBuffer::kU, ulo, uhi);
    }
}

// One pair of panels per run in a grid, every panel on the same axes: y with w above, u with its limits
// below, the run's name (and verdict) over it.
void draw_multiples(const std::string& title, const std::vector<OverlayCurve>& curves, double t0, double t1) {
    const size_t n = curves.size();
    const size_t cols = static_cast<size_t>(std::ceil(std::sqrt(1.5 * static_cast<double>(n))));
    const size_t rows = (n + cols - 1) / cols;
    double ylo = INFINITY, yhi = -INFINITY, ulo = INFINITY, uhi = -INFINITY;
    robust_bounds(curves, {PlotBuffer::kW, PlotBuffer::kY}, ylo, yhi);
    robust_bounds(curves, {PlotBuffer::kU}, ulo, uhi);
    for (const OverlayCurve& c : curves)
        for (double v : {c.umin, c.umax})
            if (std::isfinite(v)) ulo = std::min(ulo, v), uhi = std::max(uhi, v);
    const auto [yl, yh] = padded(ylo, yhi);
    const auto [ul, uh] = padded(ulo, uhi);
    plcol0(1);
    plvpor(0.0, 1.0, 0.0, 1.0);
    plwind(0.0, 1.0, 0.0, 1.0);
    plmtex("t", -1.5, 0.5, 0.5, (title + "   (y solid, w dashed black; u with its limits dashed grey)").c_str());
    const double left = 0.06, right = 0.99, top = 0.93, bottom = 0.06;
    const double cw = (right - left) / static_cast<double>(cols), rh = (top - bottom) / static_cast<double>(rows);
    for (size_t i = 0; i < n; ++i) {
        const size_t r = i / cols, c = i % cols;
        const double x0 = left + cw * static_cast<double>(c) + 0.028, x1 = left + cw * static_cast<double>(c + 1) - 0.006;
        const double y1 = top - rh * static_cast<double>(r) - 0.03, y0 = top - rh * static_cast<double>(r + 1) + 0.045;
        const double split = y0 + 0.42 * (y1 - y0);
        const bool last_row = r + 1 == rows || i + cols >= n;
        // y and w
        plvpor(x0, x1, split + 0.004, y1);
        plwind(t0, t1, yl, yh);
        plcol0(2);
        plbox("g", 0.0, 0, "g", 0.0, 0);
        plcol0(1);
        plbox("bcst", 0.0, 0, c == 0 ? "bcnstv" : "bcst", 0.0, 0);
        plcol0(curves[i].stopped || curves[i].verdict.find("unstable") != std::string::npos ? 1 : colour_of(i));
        plmtex("t", 0.5, 0.5, 0.5, label_of(curves[i]).c_str());
        plcol0(1);
        pllsty(2);
        draw_column(*curves[i].signals, PlotBuffer::kW);
        pllsty(1);
        plcol0(colour_of(i));
        draw_run(curves[i], PlotBuffer::kY, yl, yh);
        // u
        plvpor(x0, x1, y0, split - 0.004);
        plwind(t0, t1, ul, uh);
        plcol0(2);
        plbox("g", 0.0, 0, "g", 0.0, 0);
        plcol0(1);
        plbox(last_row ? "bcnst" : "bcst", 0.0, 0, c == 0 ? "bcnstv" : "bcst", 0.0, 0);
        draw_limits(curves[i], t0, t1);
        plcol0(colour_of(i));
        draw_run(curves[i], PlotBuffer::kU, ul, uh);
        if (c == 0) {
            plcol0(1);
            plmtex("l", 4.4, 1.6, 0.5, "y");
            plmtex("l", 4.4, 0.5, 0.5, "u");
        }
        if (last_row) {
            plcol0(1);
            plmtex("b", 2.6, 0.5, 0.5, "time [s]");
        }
    }
}

void draw_overlay(std::FILE* file, const std::string& format, const std::string& title,
                  const std::vector<OverlayCurve>& given) {
    check_plot_format(format);
    std::vector<OverlayCurve> curves;
    for (const OverlayCurve& c : given)
        if (c.signals && c.signals->rows() > 0 && c.signals->width() >= 4) curves.push_back(c);
    double t0 = INFINITY, t1 = -INFINITY;
    for (const OverlayCurve& c : curves) time_bounds(c, t0, t1);
    if (!(t0 < t1)) t1 = t0 + 1.0;
    if (curves.empty()) t0 = 0.0, t1 = 1.0;
    const bool multiples = curves.size() > kOverlayMaxCurves;

    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(device_of(format));
    plsfile(file);
    if (multiples) plspage(0.0, 0.0, 1600, 1000, 0, 0);
    else plspage(0.0, 0.0, 1100, 800, 0, 0);
    set_palette(curves.size());
    plinit();
    pladv(0);
    plschr(0.0, multiples ? 0.6 : 0.8);
    plwidth(1.2);
    if (multiples) draw_multiples(title, curves, t0, t1);
    else draw_overlaid(title, curves, t0, t1);
    plend1();
}

} // namespace

} // namespace selftune::sim

extern "C" __attribute__((visibility("default"))) int selftune_plot_overlay(std::FILE* file, const char* format,
                                                                            const char* title,
                                                                            const selftune::sim::OverlayCurve* curves,
                                                                            int count, char* msg, int size) {
    return selftune_plot_call(msg, size, [&] {
        selftune::sim::draw_overlay(file, format, title, std::vector<selftune::sim::OverlayCurve>(curves, curves + count));
    });
}
