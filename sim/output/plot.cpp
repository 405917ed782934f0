// Stacked panels of a run with PLplot: set point and output, control error, control signal, the a and b
// estimates, coefficients. Built into the plot module selftune_plot (plot_module.cpp), which the simulator
// loads only to draw.
#include "output/plot.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <plplot.h>

namespace selftune::sim {

namespace {

// Colour map 0: background, ink, twelve distinct series colours, then the grid, the markers and the
// output between samples.
constexpr int kBackground = 0, kInk = 1, kSeries = 2, kSeriesColours = 12, kGrid = 14, kMarker = 15, kBetween = 16;
constexpr int kColours = 17;
constexpr int kRgb[kColours][3] = {
    {255, 255, 255}, {0, 0, 0},
    {31, 119, 180},  {214, 39, 40},  {44, 160, 44},  {255, 127, 14}, {148, 103, 189}, {140, 86, 75},
    {227, 119, 194}, {188, 189, 34}, {23, 190, 207}, {0, 0, 128},    {128, 0, 0},     {0, 128, 128},
    {225, 225, 225}, {105, 105, 105}, {158, 202, 225}};
// Line styles: solid, dashed for true values, dotted for limits and markers.
constexpr int kSolid = 1, kDashed = 2, kDotted = 3;
// Text handed to PLplot stays far below what its text routine holds (about a thousand characters).
constexpr size_t kTitleChars = 120, kLabelChars = 40;

int series_colour(size_t i) { return kSeries + static_cast<int>(i % kSeriesColours); }
// Beyond twelve series the colours repeat with another line style.
int series_style(size_t i) { return (i / kSeriesColours) % 2 ? 4 : kSolid; }

// Whether PLplot has the output driver (an unknown one would make it ask on the terminal).
bool device_available(const std::string& name) {
    std::vector<const char*> menu(256, nullptr), devs(256, nullptr);
    const char** m = menu.data();
    const char** d = devs.data();
    int n = static_cast<int>(menu.size());
    plgDevs(&m, &d, &n);
    for (int i = 0; i < n; ++i)
        if (d[i] && name == d[i]) return true;
    return false;
}

// Tick spacing 1, 2 or 5 times a power of ten, and the power of ten the labels factor out (0: none).
struct Ticks {
    double step = 1.0;
    int pow10 = 0; // of the step
    int factor = 0;
};

Ticks nice_ticks(double lo, double hi) {
    Ticks t;
    const double raw = (hi - lo) / 5.0;
    if (!(raw > 0.0) || !std::isfinite(raw)) return t;
    int p = static_cast<int>(std::floor(std::log10(raw)));
    const double f = raw / std::pow(10.0, p);
    double s = f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0;
    if (s == 10.0) {
        s = 1.0;
        ++p;
    }
    t.step = s * std::pow(10.0, p);
    t.pow10 = p;
    const double big = std::max(std::fabs(lo), std::fabs(hi));
    const int e = static_cast<int>(std::floor(std::log10(big)));
    if (e >= 5 || e <= -4) t.factor = e;
    return t;
}

struct AxisTicks {
    Ticks x, y;
};

// Tick labels: plain decimals with as many places as the spacing needs, or m×10^e for large and small
// numbers (PLplot's own labels put the exponent in small print at the end of the axis).
void tick_label(PLINT axis, PLFLT value, char* text, PLINT length, PLPointer data) {
    const AxisTicks& a = *static_cast<const AxisTicks*>(data);
    const Ticks& t = axis == PL_X_AXIS ? a.x : a.y;
    double v = value;
    if (std::fabs(v) < 1e-6 * t.step) v = 0.0;
    if (v == 0.0) {
        std::snprintf(text, static_cast<size_t>(length), "0");
    } else if (t.factor != 0) {
        const int places = std::max(0, t.factor - t.pow10);
        std::snprintf(text, static_cast<size_t>(length), "%.*f×10#u%d#d", places, v / std::pow(10.0, t.factor),
                      t.factor);
    } else {
        std::snprintf(text, static_cast<size_t>(length), "%.*f", std::max(0, -t.pow10), v);
    }
}

struct Series {
    size_t channel;
    std::string label; // empty: not in the legend
    int colour;
    int style;
};

struct Marker {
    double t;
    std::string label;
};

struct LegendEntry {
    std::string text;
    int colour;
    int style;
};

// Columns of the buffer drawn as one curve: stairs while a column is one step, the min/max envelope
// (a vertical stroke per column, joined) once columns hold several; gaps where values are not finite.
class Curve {
public:
    void point(double x, double y) {
        x_.push_back(x);
        y_.push_back(y);
    }
    bool empty() const { return y_.empty(); }
    double last_y() const { return y_.back(); }
    void flush() {
        if (x_.size() >= 2) plline(static_cast<PLINT>(x_.size()), x_.data(), y_.data());
        else if (x_.size() == 1) plstring(1, x_.data(), y_.data(), ".");
        x_.clear();
        y_.clear();
    }
    // A vertical stroke from lo to hi at x, started at the end nearer the curve so far.
    void stroke(double x, double lo, double hi) {
        if (!empty() && std::fabs(last_y() - hi) < std::fabs(last_y() - lo)) std::swap(lo, hi);
        point(x, lo);
        if (hi != lo) point(x, hi);
    }

private:
    std::vector<PLFLT> x_, y_;
};

void draw_channel(const PlotBuffer& b, size_t ch, double T0) {
    Curve c;
    const bool exact = b.steps_per_column() == 1;
    for (size_t i = 0; i < b.rows(); ++i) {
        if (exact) {
            const double v = b.first(i, ch);
            if (!std::isfinite(v)) {
                c.flush();
                continue;
            }
            c.point(b.time(i), v);
            c.point(b.time(i) + T0, v);
        } else {
            const double lo = b.min(i, ch), hi = b.max(i, ch);
            if (!(lo <= hi)) {
                c.flush();
                continue;
            }
            c.stroke(0.5 * (b.time(i) + b.last_time(i) + T0), lo, hi);
        }
    }
    c.flush();
}

// The output between the samples: every point while columns are single steps, else the envelope.
void draw_between(const PlotBuffer& b, double T0) {
    Curve c;
    const size_t n = b.between_points();
    for (size_t i = 0; i < b.rows(); ++i) {
        if (const double* v = b.between(i)) {
            for (size_t j = 0; j < n; ++j) {
                if (!std::isfinite(v[j])) {
                    c.flush();
                    continue;
                }
                c.point(b.time(i) + T0 * static_cast<double>(j) / static_cast<double>(n), v[j]);
            }
        } else {
            const double lo = b.between_min(i), hi = b.between_max(i);
            if (!(lo <= hi)) {
                c.flush();
                continue;
            }
            c.stroke(0.5 * (b.time(i) + b.last_time(i) + T0), lo, hi);
        }
    }
    c.flush();
}

void legend(const std::vector<LegendEntry>& entries) {
    if (entries.empty()) return;
    const size_t n = entries.size();
    std::vector<PLINT> opt(n, PL_LEGEND_LINE), text_colours(n, kInk), colours(n), styles(n);
    std::vector<PLFLT> widths(n, 1.4);
    std::vector<const char*> text(n);
    for (size_t i = 0; i < n; ++i) {
        colours[i] = entries[i].colour;
        styles[i] = entries[i].style;
        text[i] = entries[i].text.c_str();
    }
    PLFLT w = 0.0, h = 0.0;
    pllegend(&w, &h, 0, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_VIEWPORT, 0.01, 0.0, 0.06, kBackground,
             kInk, kSolid, 0, 0, static_cast<PLINT>(n), opt.data(), 0.5, 0.75, n > 5 ? 1.3 : 1.8, 0.0,
             text_colours.data(), text.data(), nullptr, nullptr, nullptr, nullptr, colours.data(), styles.data(),
             widths.data(), nullptr, nullptr, nullptr, nullptr);
}

struct Panel {
    std::string ylabel;
    std::vector<Series> series;
    std::vector<LegendEntry> extra_legend; // after the series' entries
    std::vector<double> hlines;            // dotted horizontal lines (actuator limits)
    bool between = false;                  // draws the output between the samples
};

struct Frame {
    double t0, t1, from; // time axis; start of the controlled part
    double T0;
    std::vector<Marker> markers;
    double xlo, xhi; // viewport
};

// The value range of a panel: the whole run, unless the start-up reaches far beyond the controlled part
// (say a design from a model still far off); then the controlled part, and the note says what is cut.
void panel_range(const PlotBuffer& b, const Panel& p, const Frame& f, double& lo, double& hi, std::string& note) {
    double alo = INFINITY, ahi = -INFINITY, clo = INFINITY, chi = -INFINITY;
    for (size_t i = 0; i < b.rows(); ++i) {
        const bool controlled = b.time(i) >= f.from;
        auto take = [&](double mn, double mx) {
            if (!(mn <= mx)) return;
            alo = std::min(alo, mn);
            ahi = std::max(ahi, mx);
            if (controlled) {
                clo = std::min(clo, mn);
                chi = std::max(chi, mx);
            }
        };
        for (const Series& s : p.series) take(b.min(i, s.channel), b.max(i, s.channel));
        if (p.between) take(b.between_min(i), b.between_max(i));
    }
    lo = alo;
    hi = ahi;
    if (clo <= chi && alo <= ahi) {
        const double span_ctl = std::max(chi - clo, 1e-12 * std::max(1.0, std::fabs(chi)));
        if (ahi - alo > 4.0 * span_ctl && (alo < clo - span_ctl || ahi > chi + span_ctl)) {
            lo = clo;
            hi = chi;
            char text[160];
            std::snprintf(text, sizeof text, "start-up (before %g s) cut: it reaches %.3g to %.3g", f.from, alo, ahi);
            note = text;
        }
    }
    for (double h : p.hlines) {
        lo = std::min(lo, h);
        hi = std::max(hi, h);
    }
    if (!(lo <= hi)) {
        lo = -1.0;
        hi = 1.0;
    }
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
        const double pad = std::max(1e-3, 0.1 * std::fabs(hi));
        lo -= pad;
        hi += pad;
    }
    const double pad = 0.06 * (hi - lo);
    lo -= pad;
    hi += pad;
}

void draw_panel(const PlotBuffer& b, const Panel& p, const Frame& f, double ylo, double yhi, bool top, bool bottom,
                const std::string& title) {
    double lo = 0.0, hi = 0.0;
    std::string note;
    panel_range(b, p, f, lo, hi, note);
    plvpor(f.xlo, f.xhi, ylo, yhi);
    plwind(f.t0, f.t1, lo, hi);
    AxisTicks ticks{nice_ticks(f.t0, f.t1), nice_ticks(lo, hi)};
    plslabelfunc(tick_label, &ticks);
    // A light grid under everything.
    plcol0(kGrid);
    pllsty(kSolid);
    plwidth(0.8);
    plbox("g", ticks.x.step, 0, "g", ticks.y.step, 0);
    plwidth(1.3);
    for (const Marker& m : f.markers) {
        plcol0(kMarker);
        pllsty(kDotted);
        PLFLT x[2] = {m.t, m.t}, y[2] = {lo, hi};
        plline(2, x, y);
        if (top) {
            pllsty(kSolid);
            plschr(0.0, 0.55);
            plptex(m.t + 0.006 * (f.t1 - f.t0), hi - 0.03 * (hi - lo), 0.0, -1.0, 0.0, m.label.c_str());
            plschr(0.0, 0.8);
        }
    }
    for (double h : p.hlines) {
        plcol0(kMarker);
        pllsty(kDotted);
        PLFLT x[2] = {f.t0, f.t1}, y[2] = {h, h};
        plline(2, x, y);
    }
    std::vector<LegendEntry> entries;
    for (const Series& s : p.series) {
        plcol0(s.colour);
        pllsty(s.style);
        draw_channel(b, s.channel, f.T0);
        if (!s.label.empty()) entries.push_back({s.label, s.colour, s.style});
    }
    if (p.between && b.between_points()) {
        plcol0(kSeries);
        pllsty(kSolid);
        draw_between(b, f.T0);
    }
    entries.insert(entries.end(), p.extra_legend.begin(), p.extra_legend.end());
    plcol0(kInk);
    pllsty(kSolid);
    plwidth(1.0);
    plbox(bottom ? "bcnsto" : "bcsto", ticks.x.step, 0, "bcnstvo", ticks.y.step, 0);
    plmtex("l", 5.6, 0.5, 0.5, p.ylabel.c_str());
    if (bottom) plmtex("b", 3.0, 0.5, 0.5, "time [s]");
    if (!title.empty()) plmtex("t", 1.2, 0.5, 0.5, title.c_str());
    if (!note.empty()) {
        plcol0(kMarker);
        plschr(0.0, 0.6);
        plmtex("t", -1.3, 0.01, 0.0, note.c_str());
        plschr(0.0, 0.8);
        plcol0(kInk);
    }
    plwidth(1.3);
    legend(entries);
}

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
    if (buf.rows() == 0) return;
    // PLplot would ask on the terminal for another name (or give up the process) when it cannot open the
    // file: find that out here first.
    if (!file) {
        if (std::FILE* probe = std::fopen(path.c_str(), "wb")) std::fclose(probe);
        else throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }

    const size_t n = static_cast<size_t>(w.order);
    const size_t nc = w.synthesis_outputs.size();
    const std::vector<std::string> names = model_names(w.order); // a1 b1 a2 b2 ...
    const size_t theta = PlotBuffer::kTheta, coef = theta + 2 * n, truth = coef + nc;
    const bool has_truth = [&] {
        for (size_t i = 0; i < buf.rows(); ++i)
            if (buf.min(i, truth) <= buf.max(i, truth)) return true;
        return false;
    }();

    Frame f;
    f.T0 = s.T0;
    f.t0 = buf.time(0);
    f.t1 = buf.last_time(buf.rows() - 1) + s.T0;
    f.from = static_cast<double>(s.excitation.steps) * s.T0;
    f.xlo = 0.12;
    f.xhi = 0.83;
    auto mark = [&](double t, const char* label) {
        if (t > f.t0 && t < f.t1) f.markers.push_back({t, label});
    };
    if (s.excitation.steps > 0) mark(f.from, "excitation ends");
    for (const ProcessChange& c : s.process.changes) {
        const double at = c.at / s.T0;
        if (at < 9.0e18) mark(static_cast<double>(std::max<long long>(0, std::llround(at))) * s.T0, "process change");
    }
    if (s.process.load != 0.0) mark(s.process.load_at, "load");

    std::vector<Panel> panels;
    {
        Panel p{"w, y", {{PlotBuffer::kW, "w", kSeries + 1, kSolid}, {PlotBuffer::kY, "y", kSeries, kSolid}}, {}, {}, false};
        if (buf.between_points()) {
            // The continuous output on top in the colour of y, its samples as light stairs beneath.
            p.between = true;
            p.series[1] = {PlotBuffer::kY, "y(k)", kBetween, kSolid};
            p.extra_legend.push_back({"y(t)", kSeries, kSolid});
        }
        panels.push_back(p);
    }
    if (s.setpoint.kind == SetpointKind::Ramp || s.setpoint.kind == SetpointKind::Sine)
        panels.push_back({"e = w - y", {{PlotBuffer::kE, "e", kSeries, kSolid}}, {}, {}, false});
    {
        Panel p{"u", {{PlotBuffer::kU, "u", kSeries, kSolid}}, {}, {}, false};
        if (std::isfinite(s.actuator.umin)) p.hlines.push_back(s.actuator.umin);
        if (std::isfinite(s.actuator.umax)) p.hlines.push_back(s.actuator.umax);
        if (!p.hlines.empty()) p.extra_legend.push_back({"limits", kMarker, kDotted});
        panels.push_back(p);
    }
    for (size_t part = 0; part < 2; ++part) { // the a, then the b coefficients of the estimate
        Panel p{part == 0 ? "a estimate" : "b estimate", {}, {}, {}, false};
        for (size_t i = 0; i < n; ++i) {
            const size_t k = 2 * i + part;
            p.series.push_back({theta + k, names[k], series_colour(i), kSolid});
        }
        if (has_truth) {
            for (size_t i = 0; i < n; ++i) p.series.push_back({truth + 2 * i + part, "", series_colour(i), kDashed});
            p.extra_legend.push_back({"true", kInk, kDashed});
        }
        panels.push_back(p);
    }
    {
        Panel p{"coefficients", {}, {}, {}, false};
        for (size_t i = 0; i < nc; ++i)
            p.series.push_back({coef + i, plot_text(w.synthesis_outputs[i], kLabelChars), series_colour(i), series_style(i)});
        panels.push_back(p);
    }

    const int np = static_cast<int>(panels.size());
    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(dev);
    if (file) plsfile(file);
    else plsfnam(path.c_str());
    plspage(0.0, 0.0, 1000, 200 + 200 * np, 0, 0);
    plscmap0n(kColours);
    for (int i = 0; i < kColours; ++i) plscol0(i, kRgb[i][0], kRgb[i][1], kRgb[i][2]);
    plinit();
    pladv(0);
    plschr(0.0, 0.8);

    const double top = 0.95, bottom = 0.065, gap = 0.012;
    const double h = (top - bottom - (np - 1) * gap) / np;
    const std::string full_title = plot_text(title, kTitleChars) + ": " + plot_text(w.synthesis, kLabelChars) +
                                   " + " + plot_text(w.law, kLabelChars);
    for (int i = 0; i < np; ++i) {
        const double hi = top - i * (h + gap);
        draw_panel(buf, panels[static_cast<size_t>(i)], f, hi - h, hi, i == 0, i == np - 1, i == 0 ? full_title : "");
    }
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
