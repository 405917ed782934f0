// Stacked panels of measured series with PLplot. Part of the plot module; the simulator reaches it
// through plot_loader.cpp.
#include "output/plot_series.hpp"

#include <algorithm>
#include <cmath>

#include <plplot.h>

#include "output/plot.hpp"
#include "output/plot_module.hpp"

namespace selftune::sim {

namespace {

constexpr int kColours = 8;
// Background, then the line colours of SeriesLine::colour (ink, blue, red, green, orange, grey), then the
// grid.
constexpr int kRgb[kColours][3] = {{255, 255, 255}, {0, 0, 0},      {31, 100, 180}, {214, 39, 40},
                                   {44, 160, 44},   {255, 127, 14}, {140, 140, 140}, {225, 225, 225}};
// Last entry of kRgb; lines reach only entries 1 to 6, so none is drawn in the background or the
// grid colour.
constexpr int kGrid = 7;

// Any format other than svg and pdf ends up as png, so draw_series passes the format to
// check_plot_format first.
const char* device_of(const std::string& format) {
    return format == "svg" ? "svg" : format == "pdf" ? "pdfcairo" : "pngcairo";
}

// Collects consecutive finite points and draws each unbroken stretch as its own polyline. With y =
// 1, 2, NaN, 3 the first two points are joined, and the lone 3 leaves no mark. Points beyond the
// shorter array are ignored.
void draw_line(const SeriesLine& l) {
    std::vector<PLFLT> x, y;
    auto flush = [&] {
        if (x.size() >= 2) plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        x.clear(), y.clear();
    };
    for (size_t i = 0; i < l.x.size() && i < l.y.size(); ++i) {
        if (std::isfinite(l.x[i]) && std::isfinite(l.y[i])) x.push_back(l.x[i]), y.push_back(l.y[i]);
        else flush();
    }
    // The last stretch has no gap after it to trigger its drawing.
    flush();
}

void draw_series(std::FILE* file, const std::string& format, const SeriesPlot& p) {
    check_plot_format(format);
    double x0 = INFINITY, x1 = -INFINITY;
    for (const SeriesPanel& panel : p.panels)
        for (const SeriesLine& l : panel.lines)
            for (double v : l.x)
                if (std::isfinite(v)) x0 = std::min(x0, v), x1 = std::max(x1, v);
    // Without a finite x the bounds are still infinite, which plwind cannot use.
    if (!(x0 < x1)) x0 = 0.0, x1 = 1.0;
    // At least 1, since n - 1 below is unsigned and h divides by n.
    const size_t n = std::max<size_t>(p.panels.size(), 1);

    PLINT stream = 0;
    // Opens and selects a new stream; the device, file, page and palette settings must come before
    // plinit, which starts the driver with them.
    plmkstrm(&stream);
    plsdev(device_of(format));
    plsfile(file);
    plspage(0.0, 0.0, 1000, static_cast<PLINT>(150 + 240 * n), 0, 0);
    plscmap0n(kColours);
    for (int i = 0; i < kColours; ++i) plscol0(i, kRgb[i][0], kRgb[i][1], kRgb[i][2]);
    plinit();
    pladv(0);
    plschr(0.0, 0.8);
    plwidth(1.2);
    const double top = 0.93, bottom = 0.07, gap = 0.045;
    // Two panels get (0.86 - 0.045) / 2 = 0.4075 each: the first spans 0.5225 to 0.93, the second
    // 0.07 to 0.4775.
    const double h = (top - bottom - gap * static_cast<double>(n - 1)) / static_cast<double>(n);
    for (size_t i = 0; i < p.panels.size(); ++i) {
        const SeriesPanel& panel = p.panels[i];
        const double hi = top - static_cast<double>(i) * (h + gap);
        double lo = INFINITY, up = -INFINITY;
        for (const SeriesLine& l : panel.lines)
            for (double v : l.y)
                if (std::isfinite(v)) lo = std::min(lo, v), up = std::max(up, v);
        if (!(lo <= up)) lo = -1.0, up = 1.0;
        // A flat line needs some height: a constant 5 gives 4 to 6, and 3.88 to 6.12 once padded.
        if (up - lo < 1e-12 * std::max(1.0, std::fabs(up))) lo -= 1.0, up += 1.0;
        const double pad = 0.06 * (up - lo);
        plvpor(0.1, 0.82, hi - h, hi);
        plwind(x0, x1, lo - pad, up + pad);
        // The grid goes first so that the lines cover it; the frame follows after them.
        plcol0(kGrid);
        pllsty(1);
        plbox("g", 0.0, 0, "g", 0.0, 0);
        for (size_t k = 0; k < panel.lines.size(); ++k) {
            const SeriesLine& l = panel.lines[k];
            plcol0(1 + std::clamp(l.colour, 0, 5));
            pllsty(l.dashed ? 2 : 1);
            draw_line(l);
            // The legend down the right margin, a short stroke and the label.
            const double y = 0.92 - 0.14 * static_cast<double>(k);
            plschr(0.0, 0.65);
            plmtex("rv", 1.0, y, 0.0, ("--  " + plot_text(l.label, 24)).c_str());
            plschr(0.0, 0.8);
        }
        // The last line may have been dashed, and the frame must be solid.
        pllsty(1);
        plcol0(1);
        const bool last = i + 1 == p.panels.size();
        // Only the lowest panel has numbers on the x axis, which all panels share.
        plbox(last ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
        plmtex("l", 5.0, 0.5, 0.5, plot_text(panel.ylabel, 40).c_str());
        if (!panel.note.empty()) {
            plschr(0.0, 0.65);
            plmtex("t", 0.5, 0.0, 0.0, plot_text(panel.note, 100).c_str());
            plschr(0.0, 0.8);
        }
        if (i == 0) plmtex("t", 2.0, 0.5, 0.5, plot_text(p.title, 120).c_str());
        if (last) plmtex("b", 3.0, 0.5, 0.5, plot_text(p.xlabel, 60).c_str());
    }
    plend1();
}

} // namespace

} // namespace selftune::sim

// C linkage keeps the exported name unmangled.
extern "C" __attribute__((visibility("default"))) int selftune_plot_series(std::FILE* file, const char* format,
                                                                           const selftune::sim::SeriesPlot* plot,
                                                                           char* msg, int size) {
    return selftune_plot_call(msg, size, [&] { selftune::sim::draw_series(file, format, *plot); });
}
