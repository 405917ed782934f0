// The overlay of several runs: w and every y in one panel, every u in the other, one colour per run.
// Part of the plot module (with PLplot); the simulator reaches it through plot_loader.cpp.
#include "output/plot_overlay.hpp"

#include <algorithm>
#include <cmath>

#include <plplot.h>

#include "output/plot.hpp"
#include "output/plot_module.hpp"

namespace selftune::sim {

namespace {

// Twenty distinguishable colours (cmap0 entries 2..21), one per design of a second-order comparison (18
// synthesis blocks) with room to spare; black is the set point. Past twenty, curves repeat a colour dashed.
constexpr int kPalette[][3] = {{31, 119, 180},  {214, 39, 40},   {44, 160, 44},   {255, 127, 14},  {148, 103, 189},
                               {140, 86, 75},   {227, 119, 194}, {127, 127, 127}, {188, 189, 34},  {23, 190, 207},
                               {0, 0, 128},     {128, 0, 0},     {0, 128, 128},   {128, 128, 0},   {106, 61, 154},
                               {255, 187, 120}, {152, 223, 138}, {255, 152, 150}, {197, 176, 213}, {196, 156, 148}};
constexpr int kPaletteSize = static_cast<int>(sizeof kPalette / sizeof kPalette[0]);

const char* device_of(const std::string& format) {
    return format == "svg" ? "svg" : format == "pdf" ? "pdfcairo" : "pngcairo";
}

// One curve of one channel (PlotBuffer::kW, kY, kU) through each column's first and last value, broken where
// a value is not finite. For a run longer than the buffer's columns this traces the signal at the columns'
// ends; the overlay compares designs, the envelope of each belongs to its own run's plot.
void draw_column(const PlotBuffer& b, size_t ch) {
    std::vector<PLFLT> x, y;
    auto flush = [&] {
        if (x.size() >= 2) plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        x.clear();
        y.clear();
    };
    auto point = [&](double t, double v) {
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

void frame(double t0, double t1, double lo, double hi, double vlo, double vhi, const char* ylabel, bool bottom,
           const std::string& title) {
    if (!(lo <= hi)) {
        lo = -1.0;
        hi = 1.0;
    }
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
        lo -= 1.0;
        hi += 1.0;
    }
    const double pad = 0.06 * (hi - lo);
    plvpor(0.1, 0.78, vlo, vhi);
    plwind(t0, t1, lo - pad, hi + pad);
    plcol0(1);
    pllsty(1);
    plbox(bottom ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
    plmtex("l", 4.2, 0.5, 0.5, ylabel);
    if (bottom) plmtex("b", 3.0, 0.5, 0.5, "time [s]");
    if (!title.empty()) plmtex("t", 1.5, 0.5, 0.5, title.c_str());
}

} // namespace

namespace {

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

    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(device_of(format));
    plsfile(file);
    plspage(0.0, 0.0, 1100, 800, 0, 0);
    plscmap0n(2 + kPaletteSize);
    plscol0(0, 255, 255, 255);
    plscol0(1, 0, 0, 0);
    for (int i = 0; i < kPaletteSize; ++i) plscol0(2 + i, kPalette[i][0], kPalette[i][1], kPalette[i][2]);
    plinit();
    pladv(0);
    plschr(0.0, 0.8);
    plwidth(1.2);

    double lo = INFINITY, hi = -INFINITY;
    robust_bounds(curves, {PlotBuffer::kW, PlotBuffer::kY}, lo, hi);
    frame(t0, t1, lo, hi, 0.54, 0.92, "w, y", false, title);
    if (!curves.empty()) {
        plcol0(1);
        pllsty(2);
        draw_column(*curves.front().signals, PlotBuffer::kW);
        plmtex("rv", 1.0, 0.95, 0.0, "w (dashed)");
    }
    // The legend runs down the right margin of both panels (about two heights of the upper one).
    const double spacing = std::min(0.07, 2.0 / static_cast<double>(curves.size() + 1));
    for (size_t i = 0; i < curves.size(); ++i) {
        plcol0(2 + static_cast<int>(i % kPaletteSize));
        pllsty(i < static_cast<size_t>(kPaletteSize) ? 1 : 2);
        draw_column(*curves[i].signals, PlotBuffer::kY);
        plmtex("rv", 1.0, 0.95 - spacing * static_cast<double>(i + 1), 0.0, curves[i].label.c_str());
    }
    lo = INFINITY;
    hi = -INFINITY;
    robust_bounds(curves, {PlotBuffer::kU}, lo, hi);
    frame(t0, t1, lo, hi, 0.1, 0.5, "u", true, "");
    for (size_t i = 0; i < curves.size(); ++i) {
        plcol0(2 + static_cast<int>(i % kPaletteSize));
        pllsty(i < static_cast<size_t>(kPaletteSize) ? 1 : 2);
        draw_column(*curves[i].signals, PlotBuffer::kU);
    }
    plend1();
}

} // namespace

} // namespace selftune::sim

extern "C" __attribute__((visibility("default"))) int selftune_plot_overlay(std::FILE* file, const char* format,
                                                                            const char* title,
                                                                            const selftune::sim::OverlayCurve* curves,
                                                                            int count, char* msg, int size) {
    try {
        selftune::sim::draw_overlay(file, format, title,
                                    std::vector<selftune::sim::OverlayCurve>(curves, curves + count));
        return 0;
    } catch (const selftune::sim::ScenarioError& e) {
        std::snprintf(msg, static_cast<size_t>(size), "%s", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::snprintf(msg, static_cast<size_t>(size), "%s", e.what());
        return 2;
    }
}
