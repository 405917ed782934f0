// The sweep's plot with PLplot: a row per metric, a column per varied axis (the mean over the runs of each
// value, their min-max band, the unstable and the diverged runs apart), and a heat map of each metric over
// two numeric axes. Part of the plot module; the simulator reaches it through plot_loader.cpp.
#include "output/plot_sweep.hpp"

#include <algorithm>
#include <cmath>

#include <plplot.h>

#include "output/plot.hpp"
#include "output/plot_module.hpp"

namespace selftune::sim {

namespace {

constexpr int kBackground = 0, kInk = 1, kGrid = 2, kBand = 3, kMean = 4, kUnstable = 5, kDiverged = 6, kEmpty = 7,
              kFaint = 8;
constexpr int kColours = 9;
constexpr int kRgb[kColours][3] = {{255, 255, 255}, {0, 0, 0},     {222, 222, 222}, {178, 205, 234}, {31, 100, 180},
                                   {230, 120, 0},   {200, 25, 30}, {236, 236, 236}, {110, 110, 110}};
// PLplot's Hershey symbols: a filled square, a cross, a filled triangle.
constexpr PLINT kSquare = 16, kCross = 5, kTriangle = 7;
constexpr size_t kLabelChars = 18, kTitleChars = 120;

// A sequential colour scale for the heat map, dark for small values (the better figures) to light.
void set_colour_scale() {
    PLFLT at[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    PLFLT r[] = {68 / 255.0, 59 / 255.0, 33 / 255.0, 94 / 255.0, 253 / 255.0};
    PLFLT g[] = {1 / 255.0, 82 / 255.0, 145 / 255.0, 201 / 255.0, 231 / 255.0};
    PLFLT b[] = {84 / 255.0, 139 / 255.0, 140 / 255.0, 98 / 255.0, 37 / 255.0};
    plscmap1n(128);
    plscmap1l(1, 5, at, r, g, b, nullptr);
}

const char* device_of(const std::string& format) {
    return format == "svg" ? "svg" : format == "pdf" ? "pdfcairo" : "pngcairo";
}

struct Box {
    double x0, x1, y0, y1; // normalised page coordinates
};

std::pair<double, double> padded(double lo, double hi) {
    if (!(lo <= hi)) lo = 0.0, hi = 1.0;
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) lo -= std::max(0.5, 0.05 * std::fabs(lo)), hi += std::max(0.5, 0.05 * std::fabs(hi));
    const double pad = 0.08 * (hi - lo);
    return {lo - pad, hi + pad};
}

// The vertical range of one metric along one axis: the spread of the runs that worked, else (none worked)
// of the unstable ones. Unstable figures beyond it are drawn at its edge.
std::pair<double, double> value_range(const std::vector<SweepPlotPoint>& points, size_t m) {
    double lo = INFINITY, hi = -INFINITY;
    for (const SweepPlotPoint& p : points)
        if (p.kept[m].n > 0) lo = std::min(lo, p.kept[m].min), hi = std::max(hi, p.kept[m].max);
    if (lo <= hi) return {lo, hi};
    for (const SweepPlotPoint& p : points)
        if (p.unstable_values[m].n > 0) lo = std::min(lo, p.unstable_values[m].min), hi = std::max(hi, p.unstable_values[m].max);
    return {lo, hi};
}

void point(double x, double y, PLINT symbol) {
    PLFLT px = x, py = y;
    plpoin(1, &px, &py, symbol);
}

void segment(double x0, double y0, double x1, double y1) {
    PLFLT x[2] = {x0, x1}, y[2] = {y0, y1};
    plline(2, x, y);
}

// Whether labels along a horizontal side are written upright: when side by side they would not fit.
bool upright(const std::vector<std::string>& labels, size_t room_chars) {
    size_t chars = 0;
    for (const std::string& l : labels) chars += std::min(l.size(), kLabelChars) + 2;
    return chars > room_chars;
}

// The labels of a categorical axis (or of a heat map's side), at most `room` of them shown: under the
// bottom side, upright when they would not fit side by side; left of the left side, level.
void category_labels(const std::vector<std::string>& labels, bool bottom, size_t room, bool up) {
    const size_t n = labels.size();
    const size_t every = std::max<size_t>(1, (n + room - 1) / room);
    for (size_t i = 0; i < n; i += every) {
        const double pos = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        const std::string text = plot_text(labels[i], kLabelChars);
        if (bottom) plmtex(up ? "bv" : "b", up ? 0.7 : 1.6, pos, up ? 1.0 : 0.5, text.c_str());
        else plmtex("lv", 0.7, pos, 1.0, text.c_str());
    }
}

// How far below the side (in character heights) the longest of upright labels reaches, and a line more.
double upright_depth(const std::vector<std::string>& labels) {
    size_t longest = 0;
    for (const std::string& l : labels) longest = std::max(longest, std::min(l.size(), kLabelChars));
    return 2.4 + 0.72 * static_cast<double>(longest);
}

std::vector<std::string> labels_of(const SweepPlotAxis& a) {
    std::vector<std::string> out;
    for (const SweepPlotPoint& p : a.points) out.push_back(p.label);
    return out;
}

// Characters that fit side by side under a panel of the sweep plot, and under a heat map.
constexpr size_t kPanelChars = 40, kHeatChars = 22;

// One metric against one axis.
void draw_axis_panel(const SweepPlotAxis& a, size_t m, const Box& b, bool top, bool bottom, bool left,
                     const std::string& ylabel, const std::string& no_value) {
    const std::vector<SweepPlotPoint>& pts = a.points;
    double xlo = 0.0, xhi = 1.0;
    auto x_of = [&](size_t i) { return a.numeric ? pts[i].x : static_cast<double>(i); };
    if (a.numeric) {
        xlo = pts.front().x;
        xhi = pts.back().x;
        if (xlo > xhi) std::swap(xlo, xhi);
        const double span = xhi > xlo ? xhi - xlo : std::max(1.0, std::fabs(xlo));
        xlo -= 0.04 * span;
        xhi += 0.04 * span;
    } else {
        xlo = -0.5;
        xhi = static_cast<double>(pts.size()) - 0.5;
    }
    const auto [vlo, vhi] = value_range(pts, m);
    const bool any = vlo <= vhi;
    const auto [ylo, yhi] = padded(vlo, vhi);
    // Room above the values for the marks of diverged runs.
    long long diverged = 0;
    for (const SweepPlotPoint& p : pts) diverged += p.diverged;
    const double ytop = diverged > 0 ? yhi + 0.1 * (yhi - ylo) : yhi;
    plvpor(b.x0, b.x1, b.y0, b.y1);
    plwind(xlo, xhi, ylo, ytop);
    plcol0(kGrid);
    pllsty(1);
    plbox(a.numeric ? "g" : "", 0.0, 0, "g", 0.0, 0);
    auto clamp = [&](double v) { return std::clamp(v, ylo, yhi); };

    if (a.numeric) {
        // The min-max band as a filled polygon along the points that have values, broken where one has none.
        std::vector<PLFLT> px, lo, hi;
        auto flush = [&] {
            if (px.size() >= 2) {
                std::vector<PLFLT> fx(px), fy(hi);
                for (size_t i = px.size(); i-- > 0;) fx.push_back(px[i]), fy.push_back(lo[i]);
                plcol0(kBand);
                plfill(static_cast<PLINT>(fx.size()), fx.data(), fy.data());
            }
            if (px.size() == 1) {
                plcol0(kBand);
                plwidth(4.0);
                segment(px[0], lo[0], px[0], hi[0]);
                plwidth(1.2);
            }
            px.clear(), lo.clear(), hi.clear();
        };
        for (size_t i = 0; i < pts.size(); ++i) {
            if (pts[i].kept[m].n == 0) {
                flush();
                continue;
            }
            px.push_back(x_of(i)), lo.push_back(pts[i].kept[m].min), hi.push_back(pts[i].kept[m].max);
        }
        flush();
        std::vector<PLFLT> mx, my;
        plcol0(kMean);
        plwidth(1.6);
        auto line = [&] {
            if (mx.size() >= 2) plline(static_cast<PLINT>(mx.size()), mx.data(), my.data());
            mx.clear(), my.clear();
        };
        for (size_t i = 0; i < pts.size(); ++i) {
            if (pts[i].kept[m].n == 0) {
                line();
                continue;
            }
            mx.push_back(x_of(i)), my.push_back(pts[i].kept[m].mean());
        }
        line();
        plwidth(1.2);
        if (pts.size() <= 40)
            for (size_t i = 0; i < pts.size(); ++i)
                if (pts[i].kept[m].n > 0) point(x_of(i), pts[i].kept[m].mean(), kSquare);
    } else {
        // A box per value: the min-max whisker with its ends, the mean as a square.
        const double half = pts.size() <= 8 ? 0.3 : 0.38;
        for (size_t i = 0; i < pts.size(); ++i) {
            const SweepSpread& s = pts[i].kept[m];
            if (s.n == 0) continue;
            const double x = x_of(i);
            PLFLT bx[4] = {x - half, x + half, x + half, x - half}, by[4] = {s.min, s.min, s.max, s.max};
            plcol0(kBand);
            plfill(4, bx, by);
            plcol0(kMean);
            plline(4, bx, by);
            segment(x - half, s.min, x - half, s.max);
            plwidth(2.0);
            segment(x - half, s.mean(), x + half, s.mean());
            plwidth(1.2);
            point(x, s.mean(), kSquare);
        }
    }
    // Unstable runs (or runs that never acted): their own mean and range, beside the spread.
    plcol0(kUnstable);
    const double shift = a.numeric ? 0.0 : pts.size() <= 8 ? 0.4 : 0.0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const SweepSpread& s = pts[i].unstable_values[m];
        if (s.n == 0) continue;
        const double x = x_of(i) + shift;
        if (s.max > s.min) segment(x, clamp(s.min), x, clamp(s.max));
        point(x, clamp(s.mean()), kTriangle);
        // Beyond the frame of the runs that worked it sits at the edge, with its value written beside it.
        if (clamp(s.mean()) != s.mean() && pts.size() <= 24) {
            char v[32];
            std::snprintf(v, sizeof v, "%.3g", s.mean());
            plschr(0.0, 0.5);
            const double y = clamp(s.mean()) + (s.mean() > yhi ? -0.06 : 0.06) * (yhi - ylo);
            const bool right_end = x > xlo + 0.85 * (xhi - xlo); // written to the left there, inside the frame
            plptex(x + (right_end ? -0.015 : 0.015) * (xhi - xlo), y, 1.0, 0.0, right_end ? 1.0 : 0.0, v);
            plschr(0.0, 0.6);
        }
    }
    // Diverged runs have no figures: a cross with their count along the top.
    plcol0(kDiverged);
    plschr(0.0, 0.55);
    const double mark = yhi + 0.05 * (yhi - ylo);
    for (size_t i = 0; i < pts.size(); ++i) {
        if (pts[i].diverged == 0) continue;
        point(x_of(i), mark, kCross);
        if (pts.size() <= 24)
            plptex(x_of(i) + 0.012 * (xhi - xlo), mark, 1.0, 0.0, 0.0, std::to_string(pts[i].diverged).c_str());
    }
    plschr(0.0, 0.6);
    if (!any) {
        plcol0(kFaint);
        plptex(0.5 * (xlo + xhi), 0.5 * (ylo + yhi), 1.0, 0.0, 0.5, no_value.c_str());
    }
    plcol0(kInk);
    const std::string xopt = std::string("bc") + (a.numeric ? (bottom ? "nst" : "st") : "");
    // Whole-number values a few apart (seeds, counts) get a tick each.
    bool whole = a.numeric && a.values == pts.size();
    for (const SweepPlotPoint& p : pts) whole = whole && p.x == std::round(p.x);
    const double span = a.numeric ? std::fabs(pts.back().x - pts.front().x) : 0.0;
    const double xtick = whole && span >= 1.0 && span <= 20.0 ? (span <= 10.0 ? 1.0 : 2.0) : 0.0;
    plbox(xopt.c_str(), xtick, 0, left ? "bcnstv" : "bcstv", 0.0, 0);
    if (left) plmtex("l", 5.2, 0.5, 0.5, plot_text(ylabel, 40).c_str());
    if (bottom) {
        const bool up = !a.numeric && upright(labels_of(a), kPanelChars);
        if (!a.numeric) category_labels(labels_of(a), true, 24, up);
        plmtex("b", a.numeric ? 2.8 : up ? upright_depth(labels_of(a)) : 3.0, 0.5, 0.5, plot_text(a.key, 60).c_str());
    }
    if (top) {
        const std::string head = a.values > pts.size()
                                     ? a.key + " (" + std::to_string(a.values) + " values in " + std::to_string(pts.size()) + " bins)"
                                     : a.key;
        plmtex("t", 1.0, 0.5, 0.5, plot_text(head, 60).c_str());
    }
}

// One metric over the cells of the heat map, with its colour scale.
void draw_heat_panel(const SweepPlotData& d, size_t m, const Box& b, bool top, bool bottom, double px) {
    const SweepHeatMap& h = *d.heat;
    const size_t nx = h.x.size(), ny = h.y.size();
    double lo = INFINITY, hi = -INFINITY;
    for (const SweepPlotPoint& c : h.cells)
        if (c.kept[m].n > 0) lo = std::min(lo, c.kept[m].mean()), hi = std::max(hi, c.kept[m].mean());
    // The colour scale's strip and its labels take the panel's right end (px: one pixel of the page's width).
    const double bar = 14.0 * px, labels = 50.0 * px;
    plvpor(b.x0, b.x1 - bar - labels - 20.0 * px, b.y0, b.y1);
    plwind(0.0, static_cast<double>(nx), 0.0, static_cast<double>(ny));
    for (size_t iy = 0; iy < ny; ++iy)
        for (size_t ix = 0; ix < nx; ++ix) {
            const SweepPlotPoint& c = h.cells[iy * nx + ix];
            const double x = static_cast<double>(ix), y = static_cast<double>(iy);
            PLFLT cx[4] = {x, x + 1, x + 1, x}, cy[4] = {y, y, y + 1, y + 1};
            if (c.kept[m].n > 0) {
                plcol1(hi > lo ? (c.kept[m].mean() - lo) / (hi - lo) : 0.5);
            } else {
                plcol0(kEmpty);
            }
            plfill(4, cx, cy);
            // A cell where runs failed says so, whatever its colour.
            if (c.diverged > 0) {
                plcol0(kDiverged);
                point(x + 0.5, y + 0.5, kCross);
            } else if (c.unstable > 0) {
                plcol0(kUnstable);
                point(x + 0.5, y + 0.5, kTriangle);
            }
        }
    plcol0(kInk);
    plbox("bc", 0.0, 0, "bc", 0.0, 0);
    const bool up = upright(h.x, kHeatChars);
    if (bottom) category_labels(h.x, true, 12, up);
    category_labels(h.y, false, 12, false);
    size_t widest = 0;
    for (const std::string& l : h.y) widest = std::max(widest, std::min(l.size(), kLabelChars));
    if (bottom) plmtex("b", up ? upright_depth(h.x) : 3.0, 0.5, 0.5, plot_text(d.axes[h.x_axis].key, 60).c_str());
    // The side's key in short (its last name: "omega"): the whole key would be taller than the panel.
    const std::string& ykey = d.axes[h.y_axis].key;
    plmtex("l", 1.6 + 0.75 * static_cast<double>(widest), 0.5, 0.5, plot_text(ykey.substr(ykey.rfind('.') + 1), 30).c_str());
    if (top) plmtex("t", 1.0, 0.5, 0.5, "mean of the runs that worked; grey: none");
    // The colour scale.
    if (!(lo <= hi)) return;
    const auto [blo, bhi] = hi > lo ? std::pair{lo, hi} : padded(lo, hi);
    plvpor(b.x1 - labels - bar, b.x1 - labels, b.y0, b.y1);
    plwind(0.0, 1.0, blo, bhi);
    const int steps = 64;
    for (int i = 0; i < steps; ++i) {
        const double f0 = static_cast<double>(i) / steps, f1 = static_cast<double>(i + 1) / steps;
        PLFLT cx[4] = {0, 1, 1, 0}, cy[4] = {blo + f0 * (bhi - blo), blo + f0 * (bhi - blo), blo + f1 * (bhi - blo),
                                               blo + f1 * (bhi - blo)};
        plcol1((f0 + f1) / 2);
        plfill(4, cx, cy);
    }
    plcol0(kInk);
    plbox("bc", 0.0, 0, "bcmstv", 0.0, 0);
}

void draw_sweep(std::FILE* file, const std::string& format, const SweepPlotData& d) {
    check_plot_format(format);
    const size_t rows = std::max<size_t>(d.metrics.size(), 1);
    const size_t cols = std::max<size_t>(d.axes.size(), 1) + (d.heat ? 1 : 0);
    bool labels_below = false; // categorical values written upright under the bottom row
    size_t longest = 0;
    auto note = [&](const std::vector<std::string>& labels, size_t room) {
        if (!upright(labels, room)) return;
        labels_below = true;
        for (const std::string& l : labels) longest = std::max(longest, std::min(l.size(), kLabelChars));
    };
    for (const SweepPlotAxis& a : d.axes)
        if (!a.numeric) note(labels_of(a), kPanelChars);
    if (d.heat) note(d.heat->x, kHeatChars);
    const double width = 260.0 + 430.0 * static_cast<double>(cols);
    const double below = labels_below ? 40.0 + 9.0 * static_cast<double>(longest) : 0.0;
    const double height = 175.0 + 250.0 * static_cast<double>(rows) + below;

    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(device_of(format));
    plsfile(file);
    plspage(0.0, 0.0, static_cast<PLINT>(width), static_cast<PLINT>(height), 0, 0);
    plscmap0n(kColours);
    for (int i = 0; i < kColours; ++i) plscol0(i, kRgb[i][0], kRgb[i][1], kRgb[i][2]);
    set_colour_scale();
    plinit();
    pladv(0);
    plschr(0.0, 0.6);
    plssym(0.0, 0.55);
    plwidth(1.2);

    // Title and key, in page coordinates.
    plvpor(0.0, 1.0, 0.0, 1.0);
    plwind(0.0, 1.0, 0.0, 1.0);
    plcol0(kInk);
    plschr(0.0, 0.8);
    const std::string title = plot_text(d.title, kTitleChars) + ": " + std::to_string(d.runs) + " run" + (d.runs == 1 ? "" : "s");
    plmtex("t", -1.8, 0.5, 0.5, title.c_str());
    plschr(0.0, 0.5);
    const double key_y = 1.0 - 50.0 / height;
    struct Key {
        int colour;
        PLINT symbol;
        const char* text;
    };
    // A page one panel wide has no room for the second key on one line: its remark goes on a line of its own.
    const bool narrow = cols == 1;
    const Key keys[] = {{kMean, kSquare, "mean, and min to max (band or box), of the runs that worked"},
                        {kUnstable, kTriangle,
                         narrow ? "unstable or never acted: mean and range, apart"
                                : "unstable or never acted: mean and range, apart (at the edge, with its value, beyond the frame)"},
                        {kUnstable, 0, narrow ? "(at the edge, with its value, beyond the frame)" : nullptr},
                        {kDiverged, kCross, "diverged: their count"}};
    double y = key_y + 20.0 / height;
    for (const Key& k : keys) {
        if (!k.text) continue;
        const double x = 110.0 / width;
        y -= (k.symbol ? 20.0 : 14.0) / height; // a remark's line follows its key's closely
        if (k.symbol) {
            plcol0(k.colour);
            point(x, y, k.symbol);
        }
        plcol0(kInk);
        plptex(x + 12.0 / width, y, 1.0, 0.0, 0.0, k.text);
    }
    plschr(0.0, 0.6);

    const double left = 110.0 / width, right = 1.0 - 30.0 / width;
    const double top = 1.0 - 130.0 / height, bottom = (70.0 + below) / height;
    const double cw = (right - left) / static_cast<double>(cols), rh = (top - bottom) / static_cast<double>(rows);
    for (size_t r = 0; r < d.metrics.size(); ++r) {
        for (size_t c = 0; c < cols; ++c) {
            const Box b{left + cw * static_cast<double>(c) + (c ? 40.0 / width : 0.0),
                        left + cw * static_cast<double>(c + 1) - 25.0 / width, top - rh * static_cast<double>(r + 1) + 18.0 / height,
                        top - rh * static_cast<double>(r) - 22.0 / height};
            if (c < d.axes.size())
                draw_axis_panel(d.axes[c], r, b, r == 0, r + 1 == d.metrics.size(), c == 0, d.metrics[r].label,
                                d.no_value);
            else {
                Box hb = b;
                hb.x0 += 70.0 / width;
                draw_heat_panel(d, r, hb, r == 0, r + 1 == d.metrics.size(), 1.0 / width);
                plcol0(kInk);
                plvpor(hb.x0, hb.x1, hb.y0, hb.y1);
                if (c == 0) plmtex("l", 5.2, 0.5, 0.5, plot_text(d.metrics[r].label, 40).c_str());
            }
        }
    }
    plend1();
}

} // namespace

} // namespace selftune::sim

extern "C" __attribute__((visibility("default"))) int selftune_plot_sweep(std::FILE* file, const char* format,
                                                                          const selftune::sim::SweepPlotData* data,
                                                                          char* msg, int size) {
    return selftune_plot_call(msg, size, [&] { selftune::sim::draw_sweep(file, format, *data); });
}
