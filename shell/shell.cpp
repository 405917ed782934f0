// The stateless and stateful callbacks of every block, driven by the block's descriptor: registration,
// sizing, sample times, initial conditions, outputs, update, terminate and port negotiation.
#include "shell.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace selftune::shell {
namespace {

// The first element of each dialog parameter, read afresh at every call (NaN for a missing one).
struct ParamValues {
    double v[kMaxParams];
    ParamValues(const BlockDescriptor& b, SimStruct* S) {
        const int n = b.num_params < kMaxParams ? b.num_params : kMaxParams;
        if (n == 0) return; // nothing to read; no rule of a block without parameters looks at v
        for (int i = 0; i < n; ++i) {
            const mxArray* a = st_param(S, i); // NULL past the supplied parameters
            const double* pr = a ? mxGetPr(a) : nullptr;
            v[i] = pr ? pr[0] : NAN; // mxGetPr is NULL for an empty array
        }
    }
};

int input_width(const BlockDescriptor& b, Params p) {
    return b.input_width_fn ? b.input_width_fn(p) : b.input_width;
}
int num_states(const BlockDescriptor& b, Params p) {
    return b.num_states_fn ? b.num_states_fn(p) : b.num_states;
}

void declare_port(SimStruct* S, bool input, int width, PortForm form) {
    if (form == PortForm::Width) {
        if (input)
            st_set_input_port_width(S, 0, width);
        else
            st_set_output_port_width(S, 0, width);
    } else {
        const StDimsInfo dims{width, -1, nullptr};
        const int frame = form == PortForm::DimensionsDouble ? ST_FRAME_NO : ST_FRAME_INHERITED;
        if (input) {
            st_set_input_port_dimension_info(S, 0, &dims);
            st_set_input_port_frame_data(S, 0, frame);
        } else {
            st_set_output_port_dimension_info(S, 0, &dims);
            st_set_output_port_frame_data(S, 0, frame);
        }
        if (form == PortForm::DimensionsDouble) {
            if (input) {
                st_set_input_port_data_type(S, 0, ST_TYPE_DOUBLE);
                st_set_input_port_complexity(S, 0, ST_COMPLEX_NO);
            } else {
                st_set_output_port_data_type(S, 0, ST_TYPE_DOUBLE);
                st_set_output_port_complexity(S, 0, ST_COMPLEX_NO);
            }
        }
    }
    if (input) {
        st_set_input_port_direct_feedthrough(S, 0, 1);
        st_set_input_port_required_contiguous(S, 0, 1);
    }
}

// The rules sizing applies to the dialog parameters; false with the message in the error status.
bool params_acceptable(const BlockDescriptor& b, SimStruct* S) {
    const double* values[kMaxParams] = {};
    size_t counts[kMaxParams] = {};
    for (int i = 0; i < b.num_params && i < kMaxParams; ++i) {
        const mxArray* a = st_param(S, i);
        values[i] = a ? mxGetPr(a) : nullptr;
        counts[i] = a ? mxGetNumberOfElements(a) : 0;
    }
    char msg[256];
    if (check_params(b, values, counts, msg, sizeof msg)) return true;
    st_set_error_status(S, msg);
    return false;
}

// mdlInitializeSizes: called once, at registration, before anything else; declares parameters, ports,
// states, the sample-time count and the option word.
void initialize_sizes(const BlockDescriptor& b, SimStruct* S) {
    st_set_num_params(S, b.num_params);
    if (st_param_count(S) != b.num_params) return; // the host reports the mismatch
    if (b.quirks.checks_pending_error && st_error_status(S) != nullptr) return;

    // Every parameter must hold a value; counts and sample periods must be usable as such.
    if (!params_acceptable(b, S)) return;
    for (int i = 0; i < b.num_params && b.params; ++i) st_set_param_tunable(S, i, param_tunable(b.params[i]) ? 1 : 0);

    const ParamValues pv(b, S);
    st_set_num_cont_states(S, 0);
    if (!b.quirks.states_after_ports) st_set_num_disc_states(S, num_states(b, pv.v));

    if (!st_set_num_input_ports(S, 1)) return;
    declare_port(S, true, input_width(b, pv.v), b.port_form);
    if (!st_set_num_output_ports(S, 1)) return;
    declare_port(S, false, b.output_width, b.port_form);

    if (b.quirks.states_after_ports) st_set_num_disc_states(S, num_states(b, pv.v));
    st_set_num_sample_times(S, 1);
    st_set_num_rwork(S, 0);
    st_set_num_iwork(S, 0);
    st_set_num_pwork(S, 0);
    st_set_num_modes(S, 0);
    st_set_num_nonsampled_zcs(S, 0);
    st_set_options(S, b.options);
}

unsigned method_mask(const BlockDescriptor& b) {
    unsigned state = b.stateful() ? (ST_METHOD_INIT_CONDITIONS | ST_METHOD_UPDATE) : 0u;
    if (b.num_params > 0) state |= ST_METHOD_CHECK_PARAMETERS;
    if (!b.negotiates_ports) return state;
    return state | ST_METHOD_SET_INPUT_DIMS | ST_METHOD_SET_OUTPUT_DIMS | ST_METHOD_SET_INPUT_FRAME |
           ST_METHOD_SET_INPUT_TYPE | ST_METHOD_SET_OUTPUT_TYPE | ST_METHOD_SET_DEFAULT_TYPES;
}

// Flag 0: called once per instance, before any other call; declares the interface version (a host that
// speaks another one gets nothing more), checks the plug-in's name against the name it was loaded by, then
// sizes.
[[gnu::noinline, gnu::cold]] void registration(const BlockDescriptor& b, const StepMethods& m, SimStruct* S) {
    if (!st_set_interface_version(S, ST_INTERFACE_VERSION)) return;
    st_set_block_name(S, b.name);
    st_set_methods(S, method_mask(b));
    st_set_step_functions(S, b.stateful() ? m.law_outputs : m.design_outputs, b.stateful() ? m.law_update : nullptr,
                          &b);
    const char* loaded = st_loaded_name(S);
    if (loaded == nullptr || std::strcmp(loaded, b.name) != 0) {
        char msg[256];
        std::snprintf(msg, sizeof msg, "S-function name mismatch: the plug-in is '%s', loaded as '%s'", b.name,
                      loaded ? loaded : "");
        st_set_error_status(S, msg);
        return;
    }
    initialize_sizes(b, S);
}

// Port negotiation (flags 111 up): called between sizing and the sample times, only for blocks that
// define the methods; the block accepts what the host proposes as its table of answers says.
[[gnu::noinline, gnu::cold]] void negotiate(const BlockDescriptor& b, SimStruct* S, int flag) {
    if (!b.negotiates_ports) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "%s does not define the optional method of flag %d", b.name, flag);
        st_set_error_status(S, msg);
        return;
    }
    const int port = st_proposed_port(S);
    switch (flag) {
    case ST_FLAG_SET_INPUT_DIMS: st_set_input_port_dimension_info(S, port, st_proposed_dims(S)); break;
    case ST_FLAG_SET_OUTPUT_DIMS: st_set_output_port_dimension_info(S, port, st_proposed_dims(S)); break;
    case ST_FLAG_SET_INPUT_FRAME: {
        const int f = st_proposed_frame(S);
        st_set_input_port_frame_data(S, port, f == ST_FRAME_INHERITED ? ST_FRAME_INHERITED : (f & 1));
        break;
    }
    case ST_FLAG_SET_INPUT_TYPE: st_set_input_port_data_type(S, 0, st_proposed_data_type(S)); break;
    case ST_FLAG_SET_OUTPUT_TYPE: st_set_output_port_data_type(S, 0, st_proposed_data_type(S)); break;
    case ST_FLAG_SET_DEFAULT_TYPES:
        st_set_input_port_data_type(S, 0, ST_TYPE_DOUBLE);
        st_set_output_port_data_type(S, 0, ST_TYPE_DOUBLE);
        break;
    }
}

// Every flag but outputs and update: called a few times per run, kept out of the per-step path.
[[gnu::noinline, gnu::cold]] void other_flags(const BlockDescriptor& b, SimStruct* S, int flag) {
    switch (flag) {
    // mdlInitializeSampleTimes: called once, after sizing (and negotiation).
    case ST_FLAG_SAMPLE_TIMES: {
        const double period = b.inherited_sample_time ? ST_INHERITED_SAMPLE_TIME : ParamValues(b, S).v[0];
        st_set_sample_time(S, 0, period);
        st_set_offset_time(S, 0, 0.0);
        return;
    }
    // mdlInitializeConditions: called after the sample times, and again whenever a run restarts.
    case ST_FLAG_INIT_CONDITIONS: {
        const int n = st_num_disc_states(S); // the count the host allocated at sizing
        double* x = st_disc_states(S);
        for (int i = 0; i < n && x; ++i) x[i] = 0.0;
        return;
    }
    // mdlTerminate: called once, at the end; nothing to free.
    case ST_FLAG_TERMINATE: return;
    // A tunable parameter has a new value: the same rules as at sizing, so a law never runs on a value
    // it would have refused (an infinite filter factor, a negative weight where it must be finite).
    case ST_FLAG_CHECK_PARAMETERS: params_acceptable(b, S); return;
    default:
        if (flag >= ST_FLAG_SET_INPUT_DIMS) {
            negotiate(b, S, flag);
            return;
        }
        char msg[128];
        std::snprintf(msg, sizeof msg, "%s: unknown flag %d", b.name, flag);
        st_set_error_status(S, msg);
    }
}

// Outputs and update through the entry point, for a host that drives the block by flags alone: the same
// per-step functions, over a view gathered through the host's operations.
void simulation(const BlockDescriptor& b, const StepMethods& m, SimStruct* S, int flag) {
    if (flag != ST_FLAG_OUTPUTS && flag != ST_FLAG_UPDATE) {
        other_flags(b, S, flag);
        return;
    }
    const mxArray* params[kMaxParams] = {};
    const int n = b.num_params < kMaxParams ? b.num_params : kMaxParams;
    for (int i = 0; i < n; ++i) params[i] = st_param(S, i);
    const StStepView view{st_input_port_signal(S, 0), st_output_port_signal(S, 0), st_disc_states(S), params, n};
    if (flag == ST_FLAG_OUTPUTS)
        (b.stateful() ? m.law_outputs : m.design_outputs)(S, &view, &b);
    else if (b.stateful())
        m.law_update(S, &view, &b);
}

// Flags arrive as doubles; anything that is not a small integer is no flag at all.
int flag_of(const mxArray* a) {
    const double* pr = a ? mxGetPr(a) : nullptr; // NULL for an empty array
    if (!pr || !(pr[0] >= -1e6 && pr[0] <= 1e6) || pr[0] != static_cast<double>(static_cast<int>(pr[0]))) return -1;
    return static_cast<int>(pr[0]);
}

} // namespace

// Registration (flag 0), with the host's record or, from the command line, a temporary one.
[[gnu::noinline, gnu::cold]] void register_call(const BlockDescriptor& b, const StepMethods& m, int nlhs,
                                               mxArray* plhs[]) {
    SimStruct* S = (nlhs > 0 && plhs) ? st_record_of(plhs[0]) : nullptr;
    if (S) {
        registration(b, m, S);
        return;
    }
    // Called without a record (command-line use): size a temporary record and answer the
    // declared sizes as [continuous, discrete, outputs, inputs, 0, feedthrough, sample times].
    SimStruct* T = st_create_temporary(b.name);
    if (!T) return;
    registration(b, m, T);
    // A temporary record holds no dialog parameters: a block that needs some has no sizes to answer.
    if (nlhs > 0 && plhs) plhs[0] = nullptr;
    if (nlhs > 0 && plhs && st_error_status(T) == nullptr && st_num_params(T) == st_param_count(T)) {
        mxArray* sizes = mxCreateDoubleMatrix(7, 1, 0);
        double* s = sizes ? mxGetPr(sizes) : nullptr;
        if (s) {
            const ParamValues pv(b, T);
            s[0] = 0;
            s[1] = num_states(b, pv.v);
            s[2] = b.output_width;
            s[3] = input_width(b, pv.v);
            s[4] = 0;
            s[5] = 1;
            s[6] = 1;
        }
        plhs[0] = sizes;
    }
    st_destroy_temporary(T);
}

void dispatch(const BlockDescriptor& b, const StepMethods& m, int nlhs, mxArray* plhs[], int nrhs,
              const mxArray* prhs[]) {
    if (nrhs < 4) return; // not a call of the S-function protocol
    const int flag = flag_of(prhs[3]);
    if (nlhs >= 0) {
        if (flag == ST_FLAG_SIZES) register_call(b, m, nlhs, plhs);
        return;
    }
    SimStruct* S = plhs ? st_record_of(plhs[0]) : nullptr;
    if (!S) return;
    simulation(b, m, S, flag);
}

} // namespace selftune::shell
