// A control law's polynomials P u = R w - Q y by law name, from the form its descriptor declares, with the
// parameter and coefficient counts checked first.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "registry.hpp"
#include "selftune/catalogue.hpp"

namespace selftune::catalogue {
namespace {

// Turns a law's dialog parameters and flat coefficient list into its R, Q and P coefficient
// vectors. The checks run in the order in which later steps rely on them: the law's name, the
// number of parameters, the range of each count, then the number of coefficients, which follows
// from the degrees. After that the descriptor's own functions give the degrees and fill the
// vectors. Each check that fails ends in an invalid_argument whose text says what the law takes.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("law_polynomials: " + what); }

std::string num(double v) {
    char buf[32];
    // Seventeen significant digits identify a double exactly, so a value just outside a limit is
    // not shown rounded onto it.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string laws_with_form() {
    std::string s;
    for (const BlockDescriptor* b : registry())
        if (b->polynomial_form) s += (s.empty() ? "" : ", ") + std::string(b->name);
    return s;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

// A degree is truncated toward zero as the law reads it, and must lie within the parameter's range.
void check_degree(const BlockDescriptor& law, int i, double v) {
    const ParamInfo& p = law.params[i];
    const std::string which = std::string(law.name) + " parameter " + std::to_string(i) + " (" + p.name + ")";
    // NaN needs the explicit test, since every comparison with it is false. Truncation comes
    // before the comparison: 2.9 counts as 2, and -0.5 passes a minimum of 0.
    if (!std::isfinite(v) || std::trunc(v) < p.min)
        refuse(which + " must be at least " + std::to_string(p.min) + ", got " + num(v));
    if (std::trunc(v) > p.max) refuse(which + " must be at most " + std::to_string(p.max) + ", got " + num(v));
}

} // namespace

LawPolynomials law_polynomials(std::string_view name, std::span<const double> params,
                               std::span<const double> coefficients) {
    const BlockDescriptor* law = find_block(name);
    if (!law || !law->polynomial_form) refuse("unknown law '" + std::string(name) + "' (" + laws_with_form() + ")");
    const std::string law_name = law->name;
    // The count must match exactly, because the loop below reads params at each index of the law's
    // parameters.
    if (params.size() != static_cast<size_t>(law->num_params)) {
        std::vector<std::string> names;
        for (int i = 0; i < law->num_params; ++i) names.emplace_back(law->params[i].name);
        refuse(law_name + " takes " + std::to_string(law->num_params) + " dialog parameters (" + joined(names) +
               "), got " + std::to_string(params.size()));
    }
    // Padded to kMaxParams with NaN, as the name and degree functions receive a pointer without a
    // length.
    std::vector<double> p(kMaxParams, NAN);
    std::copy(params.begin(), params.end(), p.begin());
    std::string degrees, layout;
    for (int i = 0; i < law->num_params; ++i) {
        const ParamInfo& info = law->params[i];
        // Checked before the cast to int below, which is undefined for NaN or a value that int
        // cannot hold.
        if (info.kind == ParamKind::Count) check_degree(*law, i, params[static_cast<size_t>(i)]);
        if (info.degree_of) {
            // Builds the text for the message: degrees 2, 1 and 1 of r, q and p read " 2 1 1" with
            // the layout "r0.. q0.. p0..".
            degrees += " " + std::to_string(static_cast<int>(std::trunc(params[static_cast<size_t>(i)])));
            layout += (layout.empty() ? "" : " ") + std::string(1, info.degree_of) + "0..";
        }
    }
    const std::vector<std::string> names = coefficient_names(*law, p);
    // This must come before the polynomials are filled, because that function gets the
    // coefficients as a bare pointer and cannot tell how many there are.
    if (coefficients.size() != names.size()) {
        // A layout that follows the degrees is named by its polynomials, a fixed one element by element.
        const std::string takes = degrees.empty() ? law_name + " takes " + std::to_string(names.size()) +
                                                        " coefficients (" + joined(names) + ")"
                                                  : law_name + " with degrees" + degrees + " takes " +
                                                        std::to_string(names.size()) + " coefficients (" + layout + ")";
        refuse(takes + ", got " + std::to_string(coefficients.size()));
    }
    // A polynomial of degree n has n + 1 coefficients, so degree 2 needs three elements. The
    // vectors must have their full size before the call below writes through their pointers.
    const PolynomialDegrees d = law->polynomial_form->degrees(p.data());
    LawPolynomials out{std::vector<double>(static_cast<size_t>(d.R) + 1), std::vector<double>(static_cast<size_t>(d.Q) + 1),
                       std::vector<double>(static_cast<size_t>(d.P) + 1)};
    law->polynomial_form->polynomials(p.data(), coefficients.data(), out.R.data(), out.Q.data(), out.P.data());
    return out;
}

} // namespace selftune::catalogue
