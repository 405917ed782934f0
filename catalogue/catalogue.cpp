// Element names and sizes of the registered blocks, for the command line and the simulator's wiring.
#include "catalogue.hpp"

#include <algorithm>
#include <cmath>

#include "registry.hpp"

namespace selftune {

// Derives a block's port names and sizes from its descriptor and the first elements of its
// parameters, then uses those names to pair synthesis blocks with control laws. Missing parameters
// travel as NaN in a vector padded to kMaxParams, because the descriptor's size and name functions
// get a bare pointer without a length. The pairing runs from law_meant_for through law_for_layout
// to fit_law, which compares a law's coefficient names with the layout offered to it.
std::vector<double> first_elements(const BlockDescriptor& b, const std::vector<std::vector<double>>& params) {
    std::vector<double> p(kMaxParams, NAN);
    for (size_t i = 0; i < params.size() && i < p.size() && static_cast<int>(i) < b.num_params; ++i)
        if (!params[i].empty()) p[i] = params[i][0];
    return p;
}

// A width function takes precedence over the fixed width. It sees p as a bare pointer, so p must
// hold every element that the function reads.
int catalogue_input_width(const BlockDescriptor& b, const std::vector<double>& p) {
    return b.input_width_fn ? b.input_width_fn(p.data()) : b.input_width;
}
int catalogue_num_states(const BlockDescriptor& b, const std::vector<double>& p) {
    return b.num_states_fn ? b.num_states_fn(p.data()) : b.num_states;
}

// Names come from the function if there is one, else from the fixed table, else they are numbered:
// a width of 3 with neither gives x0, x1, x2.
static std::vector<std::string> names(const char* const* fixed, NameFn fn, int width, const std::vector<double>& p) {
    std::vector<std::string> out;
    for (int i = 0; i < width; ++i) {
        if (fn) {
            // Zeroed anew for each element, so a name function that writes nothing yields an empty
            // name, not the previous one.
            char buf[32] = {};
            fn(p.data(), i, buf, sizeof buf);
            out.emplace_back(buf);
        } else if (fixed) {
            // The table has no length of its own here; it must have at least width entries.
            out.emplace_back(fixed[i]);
        } else {
            out.emplace_back("x" + std::to_string(i));
        }
    }
    return out;
}

std::vector<std::string> input_names(const BlockDescriptor& b, const std::vector<double>& p) {
    return names(b.input_names, b.input_name_fn, catalogue_input_width(b, p), p);
}
std::vector<std::string> output_names(const BlockDescriptor& b, const std::vector<double>& p) {
    return names(b.output_names, b.output_name_fn, b.output_width, p);
}

std::string input_width_text(const BlockDescriptor& b) {
    if (b.input_width_text) return b.input_width_text;
    return std::to_string(b.input_width);
}

std::string parameter_list(const BlockDescriptor& b) {
    if (b.num_params == 0) return "-";
    std::string s;
    for (int i = 0; i < b.num_params; ++i) {
        if (i) s += ",";
        // A block without a parameter table still gets a list: three parameters read p1,p2,p3.
        s += b.params ? b.params[i].name : ("p" + std::to_string(i + 1));
    }
    return s;
}

namespace {

bool is_signal(const BlockDescriptor& law, const std::string& n) {
    for (int i = 0; i < law.signals.width; ++i)
        if (n == law.signals.names[i]) return true;
    return false;
}

// Number of coefficients of one polynomial (r, q or p, the leading letter followed by digits) in a layout.
int count_prefix(const std::vector<std::string>& names, char letter) {
    // With r0, r1, q0 and the letter r the count is 2. A bare "r" or a name such as "rho" does not
    // count, and gaps in the numbering are not noticed.
    int c = 0;
    for (const std::string& n : names)
        if (n.size() >= 2 && n[0] == letter && std::all_of(n.begin() + 1, n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            ++c;
    return c;
}

} // namespace

std::vector<std::string> coefficient_names(const BlockDescriptor& law, const std::vector<double>& p) {
    std::vector<std::string> coef;
    for (std::string& n : input_names(law, p))
        if (!is_signal(law, n)) coef.push_back(std::move(n));
    return coef;
}

LawFit fit_law(const BlockDescriptor& law, const std::vector<std::string>& layout, std::vector<double> given) {
    LawFit f;
    // Brings the vector to exactly one element per parameter: missing ones become NaN, surplus
    // ones are dropped.
    given.resize(static_cast<size_t>(law.num_params), NAN);
    for (int i = 0; i < law.num_params; ++i) {
        double v = given[static_cast<size_t>(i)];
        if (std::isnan(v) && law.params && law.params[i].degree_of) {
            // The degree is one less than the number of coefficients: r0, r1, r2 give 2. A letter
            // absent from the layout gives -1, which the range check below can reject.
            v = count_prefix(layout, law.params[i].degree_of) - 1;
            f.degrees[law.params[i].name] = v;
        }
        f.params.push_back(v);
    }
    // Sizes follow the parameters; an unusable degree (no p0 in the layout) leaves the law unfit.
    for (int i = 0; i < law.num_params; ++i) {
        const ParamInfo* ps = law.params ? &law.params[i] : nullptr;
        const double v = f.params[static_cast<size_t>(i)];
        // A count still unknown (NaN) passes here; the comparison of names then decides.
        if (ps && ps->kind == ParamKind::Count && !std::isnan(v) && (v < ps->min || v > ps->max || v < ps->at_least)) {
            f.problem = std::string("its degree ") + ps->name + " would be " + std::to_string(static_cast<int>(v));
            return f;
        }
    }
    std::vector<double> p(kMaxParams, NAN);
    std::copy(f.params.begin(), f.params.end(), p.begin());
    f.inputs = input_names(law, p);
    const std::vector<std::string> coef = coefficient_names(law, p);
    // Sorted copies are compared, so the order of the elements does not matter, but each name must
    // occur equally often on both sides. Padding elements take part in this comparison, though the
    // message leaves them out.
    std::vector<std::string> a = coef, b = layout;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
        // Named as the law reads them, without padding elements (x<k>).
        std::string reads;
        for (const std::string& n : coef)
            if (!(n.size() > 1 && n[0] == 'x' && std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; })))
                reads += (reads.empty() ? "" : " ") + n;
        f.problem = "it reads " + reads;
    }
    return f;
}

const BlockDescriptor* law_for_layout(const std::vector<std::string>& layout, const GivenParams& given, LawFit* fit) {
    for (const BlockDescriptor* b : registry()) {
        // Registry order decides between laws that fit the same layout.
        if (b->family != Family::Laws || !b->stateful()) continue;
        LawFit f = fit_law(*b, layout, given ? given(*b) : std::vector<double>{});
        if (f.problem.empty()) {
            if (fit) *fit = std::move(f);
            return b;
        }
    }
    return nullptr;
}

const BlockDescriptor* law_meant_for(const BlockDescriptor& synthesis, LawFit* fit) {
    // A law has no law of its own, so the search is skipped for it and fit stays untouched.
    if (synthesis.family == Family::Laws || synthesis.stateful()) return nullptr;
    return law_for_layout(output_names(synthesis, first_elements(synthesis, {})), {}, fit);
}

} // namespace selftune
