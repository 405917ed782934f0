// Stacked panels of a run with PLplot: set point and output, control signal, estimate, coefficients.
// Built into the plot module selftune_plot (plot_module.cpp), which the simulator loads only to draw.
#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <plplot.h>

namespace selftune::sim {

namespace {

// One curve of a panel: column indexes a plot buffer row, where 0 is the time. Dashed curves get
// no legend entry.
struct Series {
    size_t column;
    std::string label;
    int color;
    bool dashed;
};

constexpr int kColors = 9; // cmap0 entries 2.. used for series

// Whether PLplot has the output driver (an unknown one would make it ask on the terminal).
bool device_available(const std::string& name) {
    // plgDevs fills arrays supplied by the caller: n goes in as their capacity and comes back as
    // the number of drivers.
    std::vector<const char*> menu(256, nullptr), devs(256, nullptr);
    const char** m = menu.data();
    const char** d = devs.data();
    int n = static_cast<int>(menu.size());
    plgDevs(&m, &d, &n);
    for (int i = 0; i < n; ++i)
        if (d[i] && name == d[i]) return true;
    return false;
}

// Draws one column against time, broken wherever a value is not finite, so that a gap shows as a
// gap. The values 1, 2, NaN, 5 give a line through two points and a dot for the 5.
void draw_lines(const std::vector<double>& d, size_t width, size_t rows, size_t col) {
    std::vector<PLFLT> x, y;
    auto flush = [&] {
        if (x.size() >= 2) plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        else if (x.size() == 1) plstring(1, x.data(), y.data(), ".");
        x.clear();
        y.clear();
    };
    for (size_t r = 0; r < rows; ++r) {
        const double v = d[r * width + col];
        if (std::isfinite(v)) {
            x.push_back(d[r * width]);
            y.push_back(v);
        } else {
            flush();
        }
    }
    // The last stretch usually ends with the rows, not with a gap, so nothing in the loop has
    // drawn it yet.
    flush();
}

// Draws one panel between ylo and yhi of the page. The rows from t_range_from on set the vertical
// scale, but all rows are drawn, so an earlier transient may run out of the frame instead of
// flattening the rest.
void panel(const std::vector<double>& d, size_t width, size_t rows, double t0, double t1, double t_range_from,
           double ylo, double yhi, const std::vector<Series>& series, const std::vector<double>& hlines,
           const char* ylabel, bool bottom, const std::string& title) {
    // Starting inverted makes mn <= mx false until a finite value has been seen; the tests below
    // rely on that.
    double mn = INFINITY, mx = -INFINITY;
    // The second pass takes every row and runs only if the first found nothing finite, as when the
    // run ended before t_range_from.
    for (int pass = 0; pass < 2 && !(mn <= mx); ++pass)
        for (size_t r = 0; r < rows; ++r) {
            if (pass == 0 && d[r * width] < t_range_from) continue;
            for (const Series& s : series) {
                const double v = d[r * width + s.column];
                if (std::isfinite(v)) {
                    mn = std::min(mn, v);
                    mx = std::max(mx, v);
                }
            }
        }
    for (double h : hlines) {
        mn = std::min(mn, h);
        mx = std::max(mx, h);
    }
    if (!(mn <= mx)) {
        mn = -1.0;
        mx = 1.0;
    }
    // A flat curve would give a window without height. A constant 5 gets a pad of 0.5, so 4.5 to
    // 5.5, and the margin below widens that to 4.44 to 5.56; a constant 0 starts from the floor of
    // 0.001.
    if (mx - mn < 1e-12 * std::max(1.0, std::fabs(mx))) {
        const double pad = std::max(1e-3, 0.1 * std::fabs(mx));
        mn -= pad;
        mx += pad;
    }
    const double pad = 0.06 * (mx - mn);
    mn -= pad;
    mx += pad;
    plvpor(0.12, 0.82, ylo, yhi);
    plwind(t0, t1, mn, mx);
    plcol0(1);
    pllsty(1);
    // Only the bottom panel has numbers on its time axis ("n"), since the panels share one.
    plbox(bottom ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
    plmtex("l", 4.2, 0.5, 0.5, ylabel);
    if (bottom) plmtex("b", 3.0, 0.5, 0.5, "time [s]");
    if (!title.empty()) plmtex("t", 1.5, 0.5, 0.5, title.c_str());
    for (double h : hlines) {
        plcol0(8);
        pllsty(3);
        PLFLT x[2] = {t0, t1}, y[2] = {h, h};
        plline(2, x, y);
    }
    int legend = 0;
    for (const Series& s : series) {
        plcol0(s.color);
        pllsty(s.dashed ? 2 : 1);
        draw_lines(d, width, rows, s.column);
        if (!s.dashed) {
            // Labels stack downwards beside the right edge. Counting only the solid curves leaves
            // no holes where dashed ones are skipped.
            plmtex("rv", 1.5, 0.92 - 0.11 * legend, 0.0, s.label.c_str());
            ++legend;
        }
    }
    pllsty(1);
}

} // namespace

namespace {
// Anything other than svg and pdf selects the png driver.
const char* device_of(const std::string& format) {
    return format == "svg" ? "svg" : format == "pdf" ? "pdfcairo" : "pngcairo";
}
} // namespace

void check_plot_format(const std::string& format) {
    const char* dev = device_of(format);
    if (!device_available(dev))
        throw ScenarioError(std::string("output.plot_format: PLplot has no '") + dev + "' driver here" +
                            (format == "svg" ? "" : " (install plplot-driver-cairo)"));
}

namespace {

// Draws into the file named `path` or, when `file` is given, into that stream (which PLplot closes).
void draw_plot(std::FILE* file, const std::string& path, const std::string& format, const std::string& title,
               const PlotBuffer& buf, const Wiring& w, const Scenario& s) {
    check_plot_format(format);
    const char* dev = device_of(format);
    const size_t rows = buf.rows();
    if (rows == 0) return;
    const std::vector<double>& d = buf.data();
    const size_t width = buf.width();
    const size_t n = static_cast<size_t>(2 * w.order);
    const size_t nc = w.synthesis_outputs.size();
    const std::vector<std::string> names = model_names(w.order);

    PLINT stream = 0;
    // A PLplot stream of its own keeps these settings apart from other plots; plend1 at the end
    // closes just this one.
    plmkstrm(&stream);
    plsdev(dev);
    // Device, output and page size must be set before plinit, which opens the device with them.
    if (file) plsfile(file);
    else plsfnam(path.c_str());
    plspage(0.0, 0.0, 1000, 1200, 0, 0);
    plscmap0n(16);
    // Entry 0 is the background, 1 the axes and text, 8 the grey of the limit lines; curves start
    // at 2.
    const int rgb[][3] = {{255, 255, 255}, {0, 0, 0},     {31, 119, 180}, {214, 39, 40},  {44, 160, 44},
                          {255, 127, 14},  {148, 103, 189}, {140, 86, 75}, {127, 127, 127}, {23, 190, 207},
                          {188, 189, 34},  {227, 119, 194}};
    for (int i = 0; i < 12; ++i) plscol0(i, rgb[i][0], rgb[i][1], rgb[i][2]);
    plinit();
    pladv(0);
    plschr(0.0, 0.8);
    plwidth(1.2);

    // At least one period wide, so that a single row still gives a valid time axis.
    const double t0 = d[0], t1 = std::max(d[(rows - 1) * width], t0 + s.T0);
    // End of the excitation: the panels of w, y and of the coefficients take their scale from
    // there on, the other two from the whole run.
    const double from = static_cast<double>(s.excitation.steps) * s.T0;
    // Index 6 would land on entry 8, the grey of the limit lines, and moves on to 9; from index 9
    // the colours start again at 2.
    auto color = [](size_t i) { return 2 + static_cast<int>(i % kColors == 6 ? 7 : i % kColors); };

    // Four panels from the top: 0.94 .. 0.06 of the page.
    const double top = 0.94, bottom = 0.06, gap = 0.015;
    // (0.88 - 0.045) / 4 = 0.20875, so panel 0 spans 0.73125 to 0.94 and panel 3 ends at 0.06.
    const double h = (top - bottom - 3 * gap) / 4.0;
    auto lo = [&](int i) { return top - (i + 1) * h - i * gap; };
    auto hi = [&](int i) { return top - i * h - i * gap; };

    const std::string full_title = title + ": " + w.synthesis + " + " + w.law;
    panel(d, width, rows, t0, t1, from, lo(0), hi(0), {{1, "w", 3, false}, {2, "y", 2, false}}, {}, "w, y", false, full_title);
    std::vector<double> limits;
    // An infinite limit means there is none; passed on, it would also make the panel's scale
    // infinite.
    if (std::isfinite(s.actuator.umin)) limits.push_back(s.actuator.umin);
    if (std::isfinite(s.actuator.umax)) limits.push_back(s.actuator.umax);
    panel(d, width, rows, t0, t1, t0, lo(1), hi(1), {{3, "u", 2, false}}, limits, "u", false, "");
    std::vector<Series> est;
    // Columns follow PlotBuffer::add: t, w, y, u, n estimates, nc coefficients, n true values.
    // With order 2 and three coefficients, the estimates are 4 to 7, the coefficients 8 to 10 and
    // the true values 11 to 14. Estimate and true value share a colour.
    for (size_t i = 0; i < n; ++i) est.push_back({4 + i, names[i], color(i), false});
    for (size_t i = 0; i < n; ++i) est.push_back({4 + n + nc + i, names[i] + " true", color(i), true});
    panel(d, width, rows, t0, t1, t0, lo(2), hi(2), est, {}, "estimate (true dashed)", false, "");
    std::vector<Series> co;
    for (size_t i = 0; i < nc; ++i) co.push_back({4 + n + i, w.synthesis_outputs[i], color(i), false});
    panel(d, width, rows, t0, t1, from, lo(3), hi(3), co, {}, "coefficients", true, "");
    plend1();
}

} // namespace

void write_plot(const std::string& path, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    draw_plot(nullptr, path, format, title, buf, w, s);
}

void write_plot(std::FILE* file, const std::string& format, const std::string& title, const PlotBuffer& buf,
                const Wiring& w, const Scenario& s) {
    draw_plot(file, "", format, title, buf, w, s);
}

} // namespace selftune::sim
