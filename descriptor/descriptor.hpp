// The descriptor every block declares itself with; the shells size, name and run a block from it alone.
#pragma once

#include <cstdint>
#include <span>

#include "selftune/sfunction.h"

namespace selftune {

// The families, named as their folders under blocks/ and their namespaces are; family_name gives the tag
// the block list prints.
enum class Family { UltimatePid, Pole, Dual, Settle, Laws };

constexpr const char* family_name(Family f) {
    switch (f) {
    case Family::UltimatePid: return "UG";
    case Family::Pole: return "PP";
    case Family::Dual: return "2DOF";
    case Family::Settle: return "FS";
    case Family::Laws: return "LAW";
    }
    return "?";
}

// The option word of the synthesis blocks; the control laws and the given-polynomial designs declare none.
inline constexpr uint32_t kSynthesisOptions = ST_OPTION_EXCEPTION_FREE_CODE | ST_OPTION_CALL_TERMINATE_ON_EXIT;
// ... and of the synthesis blocks that also negotiate their ports.
inline constexpr uint32_t kNegotiatingOptions = kSynthesisOptions | ST_OPTION_NEGOTIATES_PORTS;

// The elements of a port in order: how many, and their names.
struct PortLayout {
    int width;
    const char* const* names;
};

// How the ports are declared (one form for both ports of a block).
enum class PortForm {
    Width,               // plain width
    DimensionsInherited, // dimension record (W, -1), frame attribute inherited
    DimensionsDouble,    // dimension record, not frame-based, data type double, real
};

// What a dialog parameter stands for; decides the checks made at sizing.
enum class ParamKind {
    Real,         // any value, read as it is
    FiniteReal,   // any finite value, read as it is (a factor or a weight: NaN or inf would reach every output)
    SamplePeriod, // the block's sample period: -1 (inherited), or from ST_MIN_SAMPLE_PERIOD to ST_MAX_SAMPLE_PERIOD
    Count,        // a count or degree, truncated toward zero: finite, at least `min`, at most `max`
};

struct ParamInfo {
    const char* name;
    ParamKind kind = ParamKind::Real;
    // May change between steps (the host re-checks a new value with these rules). A sample period is
    // fixed at the sample times, so a SamplePeriod parameter is tunable only with period_tunable: a law
    // that kept reading it would otherwise compute with another period than it runs at.
    bool tunable = true;
    bool period_tunable = false;
    int min = 0;       // Count only: smallest truncated value accepted
    int max = 1 << 20; // Count only: largest truncated value accepted (keeps widths representable)
    double at_least = -1e308; // Count only: the untruncated value must be at least this
    const char* meaning = nullptr; // what the value stands for, for the command line ("sample period in seconds")
    char degree_of = '\0'; // Count only: the degree of the polynomial whose coefficients are named
                           // <letter>0 .. <letter>n on the input port ('r' for r0..r_nR)
};

constexpr bool param_tunable(const ParamInfo& p) {
    return p.kind == ParamKind::SamplePeriod ? p.period_tunable : p.tunable;
}

// Largest number of dialog parameters any block takes.
inline constexpr int kMaxParams = 8;

// The first element of each dialog parameter, read afresh by the shell at every call.
using Params = const double*;

// Widths and state counts that depend on the dialog parameters (called after the parameter checks).
using SizeFn = int (*)(Params p);
// Name of element `index` of a port whose layout depends on the parameters; writes into buf.
using NameFn = void (*)(Params p, int index, char* buf, int size);

// A stateless design: every output element from the input vector (and the parameters).
using DesignFn = void (*)(const double* in, double* out, Params p);
// A control law: the output from the inputs and states; the update overwrites the states.
using LawOutputFn = double (*)(const double* in, const double* x, Params p);
using LawUpdateFn = void (*)(const double* in, double* x, Params p);

// A control law as P(z^-1) u = R(z^-1) w - Q(z^-1) y: every law is one, with its coefficient inputs
// (the input port without its signals) and its dialog parameters giving the three polynomials. Element i
// of each polynomial multiplies z^-i.
struct PolynomialDegrees {
    int R;
    int Q;
    int P;
};
struct PolynomialForm {
    // The degrees for the dialog parameters (called after the parameter checks).
    PolynomialDegrees (*degrees)(Params p);
    // R, Q and P (degree + 1 elements each) from the coefficient inputs c in the order of the input port.
    void (*polynomials)(Params p, const double* c, double* R, double* Q, double* P);
};

// What a block's tuning input or dialog parameter is set to when the user sets none: a value that gives a
// sensible loop for any well-damped process sampled at T0.
struct TuningDefault {
    const char* name;
    double value;
    bool parameter = false;         // a dialog parameter; else an element of the input port
    bool per_sample_period = false; // the value is value / T0: a frequency that follows the sample rate
};

// Where blocks differ in sizing: which look at an error already pending in the host, and which declare
// their discrete-state count after the ports rather than before.
struct SizingQuirks {
    bool checks_pending_error = false;
    bool states_after_ports = false;
};

// Declared with designated initialisers (the fields in this order); a field left out keeps its default.
struct BlockDescriptor {
    const char* name;
    Family family;
    const char* summary;              // one line: the rule or the law
    int num_params = 0;
    const ParamInfo* params = nullptr;
    int input_width = 0;              // used when input_width_fn is null
    SizeFn input_width_fn = nullptr;
    const char* input_width_text = nullptr; // the width rule of input_width_fn, e.g. "trunc(nD)+8"
    int output_width = 1;
    int num_states = 0;               // used when num_states_fn is null
    SizeFn num_states_fn = nullptr;
    const char* num_states_text = nullptr;
    PortForm port_form = PortForm::Width;
    uint32_t options = 0;
    bool inherited_sample_time = true; // false: sample period from dialog parameter 0
    const char* const* input_names = nullptr;  // fixed layouts
    const char* const* output_names = nullptr;
    NameFn input_name_fn = nullptr;            // parameter-dependent layouts
    NameFn output_name_fn = nullptr;
    DesignFn design = nullptr;                 // synthesis blocks
    LawOutputFn law_output = nullptr;          // control laws
    LawUpdateFn law_update = nullptr;
    bool negotiates_ports = false;             // defines the port negotiation methods
    SizingQuirks quirks{};
    PortLayout signals{0, nullptr};                 // control laws: the inputs that are loop signals (w, y,
                                                    // e, u_prev); every other input is a coefficient
    const PolynomialForm* polynomial_form = nullptr; // control laws
    std::span<const TuningDefault> tuning_defaults{};

    // A control law with discrete states (output and update), as opposed to a stateless design.
    constexpr bool stateful() const { return law_output != nullptr; }
};

} // namespace selftune
