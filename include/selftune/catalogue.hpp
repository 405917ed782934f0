// The catalogue of every block selftune ships: family, summary, dialog parameters and what they mean,
// widths (or the rule that gives them from the parameters), element names of both ports, and the control
// law each synthesis block's output is laid out for. Part of the public API (library selftune_sim,
// CMake target selftune::sim); it answers without loading any plug-in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "selftune/block.hpp"
#include "selftune/export.hpp"

namespace selftune {

struct BlockDescriptor; // the blocks' own declaration; not part of the public API

namespace catalogue {

// What a dialog parameter stands for, and so how the block checks it at sizing.
enum class ParameterKind {
    Real,         // any value
    FiniteReal,   // any finite value (a factor or a weight: NaN or inf would reach every output)
    SamplePeriod, // the block's sample period: -1 (inherited) or within the host's range of periods
    Count,        // a count or degree, truncated toward zero, within [min, max]
};
// "real", "finite_real", "sample_period", "count" (as blocks --json prints them)
SELFTUNE_API const char* kind_name(ParameterKind k);

struct Parameter {
    std::string name;    // "T0", "nD"
    ParameterKind kind = ParameterKind::Real;
    bool tunable = true; // may change between steps (Block::set_param)
    int min = 0, max = 0; // Count only
    std::string meaning; // "sample period in seconds"; empty when none is given
};

// The control law a synthesis block's output is meant for, and the degrees the law takes from the layout
// (law_ahead's nR, nQ, nP), in the law's parameter order.
struct LawFit {
    std::string law;
    std::vector<std::pair<std::string, int>> degrees;
};

class SELFTUNE_API Entry {
public:
    std::string name;
    std::string family;  // "UG", "PP", "2DOF", "FS", "LAW"
    std::string summary; // one line: the rule or the law
    bool is_law = false; // a control law with discrete state (else a stateless synthesis block)
    std::vector<Parameter> parameters;
    // Fixed sizes and names; empty (nullopt) when they depend on the dialog parameters, with the rule.
    std::optional<int> input_width;
    std::string input_width_rule; // "trunc(nD)+8"; empty for a fixed width
    int output_width = 0;
    std::optional<int> discrete_states;
    std::string discrete_states_rule;
    std::optional<std::vector<std::string>> input_names, output_names;
    std::optional<LawFit> law; // the law this synthesis block is meant for; nullopt for a law

    // Sizes and names for given dialog parameters (the first element of each, in order), as the block
    // sizes itself. Throws HostError naming the block and the parameter when the values are refused.
    int input_width_for(const std::vector<double>& params) const;
    int discrete_states_for(const std::vector<double>& params) const;
    std::vector<std::string> input_names_for(const std::vector<double>& params) const;
    std::vector<std::string> output_names_for(const std::vector<double>& params) const;

    explicit Entry(const BlockDescriptor& d);

private:
    std::vector<double> checked(const std::vector<double>& params) const;
    const BlockDescriptor* d_;
};

// Every block, in the order `selftune blocks` lists them.
SELFTUNE_API const std::vector<Entry>& entries();
// nullptr when no block of that name is in the catalogue.
SELFTUNE_API const Entry* find(std::string_view name);

// A control law as the polynomials of P(z^-1) u = R(z^-1) w - Q(z^-1) y, each as its coefficients in
// ascending powers of z^-1 (element i multiplies z^-i). For the error-driven laws (law_coef, law_four)
// R = Q, since u depends on e = w - y only; law_ahead keeps p0, by which it divides.
struct LawPolynomials {
    std::vector<double> R, Q, P;
};

// The polynomials of the law named `law` for its dialog parameters (the first element of each, T0 first)
// and the coefficients a synthesis block writes in the law's coefficient layout (its input port without
// the loop signals w, y, e, u_prev). Throws std::invalid_argument naming the law and the count or value
// for a block that is no control law, a wrong number of parameters or coefficients, or a degree outside
// its range (law_ahead: nR >= 0, nQ >= 0, nP >= 1). Non-finite coefficients are passed through.
SELFTUNE_API LawPolynomials law_polynomials(std::string_view law, std::span<const double> params,
                                            std::span<const double> coefficients);

// A value a block's tuning input or dialog parameter takes when the user sets none (as a comparison of
// designs fills in what a scenario lacks), for the sample period T0.
struct TuningDefault {
    std::string name;       // the input element ("xi", "d0") or the dialog parameter ("N" of law_params)
    double value = 0.0;
    bool parameter = false; // a dialog parameter; else an element of the input port
};

// The block's tuning defaults in the order it declares them; empty for a block without any. Throws
// std::invalid_argument when no block has that name.
SELFTUNE_API std::vector<TuningDefault> tuning_defaults(std::string_view block, double T0);

// The element names of a loaded block's ports, for the dialog parameters it was sized with. Throws
// HostError for a block that is not in the catalogue.
SELFTUNE_API std::vector<std::string> input_names(const Block& b);
SELFTUNE_API std::vector<std::string> output_names(const Block& b);

// What a loaded block declares, key by key in the order `selftune info` prints them: emit(key, value) once a
// key, the value a std::string, int, bool, double, uint32_t or a vector of strings or bools. The family, the
// summary and the element names come only for a block of the catalogue. The command's JSON and the Python
// module's dict are both made from it.
template <class Emit>
void describe(const Block& b, Emit&& emit) {
    const BlockInfo& i = b.info();
    emit("block", i.name);
    if (const Entry* e = find(i.name)) {
        emit("family", e->family);
        emit("summary", e->summary);
        emit("input_names", input_names(b));
        emit("output_names", output_names(b));
    }
    emit("path", i.path);
    emit("dialog_parameters", i.dialog_parameters);
    emit("continuous_states", i.continuous_states);
    emit("discrete_states", i.discrete_states);
    emit("input_width", i.input_width);
    emit("output_width", i.output_width);
    emit("direct_feedthrough", i.direct_feedthrough);
    emit("port_form", std::string(port_form_name(i.port_form)));
    emit("input_frame", i.input.frame);
    emit("output_frame", i.output.frame);
    emit("options", i.options);
    emit("tunable", i.tunable);
    emit("sample_period", i.sample_period);
    emit("sample_offset", i.sample_offset);
}

} // namespace catalogue
} // namespace selftune
