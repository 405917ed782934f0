/* The one interface between the selftune host and its block plug-ins: opaque records, arrays, and
 * the operations a block may ask of the host. Compiles as C and as C++.
 *
 * The life of one instance, in the order the host calls the entry point; each phase has a tag:
 *
 *   [registration] flag 0, once, first. The block declares the interface version it was built
 *                  against (first of all), its name, its optional methods, its dialog-parameter count,
 *                  then its sizes, ports, sample-time count and option word. No port data, no states.
 *   [negotiation]  flags 111 to 116, between registration and start, only for a block that declared
 *                  the ST_METHOD_SET_* bits; each call answers one proposal of the host.
 *   [start]        flag 101 (sample times) once; then flag 102 (initial conditions) for a block with
 *                  state, again whenever a run restarts.
 *   [step]         flag 104 (outputs), then, for a block with state, flag 105 (update) with the same
 *                  inputs; or the per-step functions in their place. Outputs may come twice without an
 *                  update between.
 *   [tuning]       flag 120, after registration and before terminate, between two calls of the other
 *                  phases: a tunable dialog parameter was given a new value, which the block checks.
 *   [terminate]    flag 107, once; the instance receives no call after it.
 *
 * Every operation below carries the tags of the phases in which a block may use it; [any] means in
 * every call. An operation used at another time is outside this contract: the host may ignore it, and
 * nothing it stores then is read. A block never keeps the instance record, an array or a port pointer
 * from one call to the next.
 *
 * [threading] One thread per instance: the host never calls into one instance from two threads at
 * once, while other instances of the same plug-in may be running at the same time on other threads. A
 * block therefore keeps everything that changes in its instance (states, work vectors), and nothing
 * mutable in globals. */
#ifndef SELFTUNE_SFUNCTION_H
#define SELFTUNE_SFUNCTION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface, major.minor. A plug-in declares the version it was built against
 * with st_set_interface_version, first thing at registration. The host loads it when the major is
 * the host's and the minor at most the host's: a minor adds operations and keeps every earlier one
 * with its meaning, so a plug-in built for an older minor runs unchanged. A different major, a newer
 * minor (it may use operations this host lacks), or no version at all is refused.
 *
 * The declared int holds the major in its low 16 bits and the minor above them, so the value 1 that
 * plug-ins built before minors existed declare is version 1.0.
 *
 *   1.0  the entry point, the operations, the per-step methods reading the view at the record's start
 *   1.1  per-step functions that receive the view as an argument (st_set_step_functions)
 *   1.2  the parameter check of a new value (ST_FLAG_CHECK_PARAMETERS, ST_METHOD_CHECK_PARAMETERS) */
#define ST_INTERFACE_VERSION_MAJOR 1
#define ST_INTERFACE_VERSION_MINOR 2
#define ST_MAKE_INTERFACE_VERSION(major, minor) ((major) | ((minor) << 16))
#define ST_INTERFACE_VERSION ST_MAKE_INTERFACE_VERSION(ST_INTERFACE_VERSION_MAJOR, ST_INTERFACE_VERSION_MINOR)
#define ST_VERSION_MAJOR(version) ((version) & 0xffff)
#define ST_VERSION_MINOR(version) (((version) >> 16) & 0x7fff)

#define ST_EXPORT __attribute__((visibility("default")))

/* The instance record: one per use of a block, created, owned and freed by the host. */
typedef struct SimStruct SimStruct;
/* A host array of doubles (dialog parameters, call arguments). */
typedef struct mxArray mxArray;

/* The single symbol every plug-in exports.
 * Registration: nlhs >= 0, nrhs == 4 (time, state, input, flag 0); plhs[0] carries the instance
 * record (st_record_of) or is NULL, in which case the plug-in answers with a temporary record.
 * Simulation: nlhs < 0, plhs[0] carries the instance record, prhs[3] the flag. The entry point
 * returns normally on every path; a failure goes into the error status (st_set_error_status). The host
 * reports an exception thrown out of it as a failure of that call, and a process ended (exit) from
 * inside a call as such, with exit status 70, whatever status the plug-in chose. */
typedef void (*st_mex_function)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]); /* [any] */

/* Flags of the entry point. */
enum {
    /* Registration: called once per instance, before any other call. Declares everything the host
     * allocates for the instance; may read the dialog parameters and the error status. */
    ST_FLAG_SIZES = 0, /* [registration] */
    /* Called once, after registration and negotiation, before any initial conditions or outputs.
     * Sets the one sample period and offset; declares no size. */
    ST_FLAG_SAMPLE_TIMES = 101, /* [start] */
    /* Blocks with state only (ST_METHOD_INIT_CONDITIONS): called after the sample times and again
     * whenever a run restarts. Writes the discrete states; reads no input, writes no output. */
    ST_FLAG_INIT_CONDITIONS = 102, /* [start] */
    /* Called at every sample hit, possibly twice without an update between. Reads the inputs, the
     * states and the dialog parameters' values; writes every output element; changes no state. */
    ST_FLAG_OUTPUTS = 104, /* [step] */
    /* Blocks with state only (ST_METHOD_UPDATE): called at every sample hit after the outputs, with
     * the same inputs. Writes the states; writes no output. */
    ST_FLAG_UPDATE = 105, /* [step] */
    /* Called once, at the end (also when a run stops early); nothing follows. Frees what the block
     * holds; reads no port and no state. */
    ST_FLAG_TERMINATE = 107, /* [terminate] */
    /* Optional methods, from 111 up: called between registration and the sample times, only for a
     * block that declared the matching ST_METHOD_* bit. Each answers the host's proposal
     * (st_proposed_*) by declaring a port attribute; it changes no count. A block asked for a method it
     * does not define puts a message into the error status. */
    ST_FLAG_SET_INPUT_DIMS = 111, /* [negotiation] */
    ST_FLAG_SET_OUTPUT_DIMS = 112, /* [negotiation] */
    ST_FLAG_SET_INPUT_FRAME = 113, /* [negotiation] */
    ST_FLAG_SET_INPUT_TYPE = 114, /* [negotiation] */
    ST_FLAG_SET_OUTPUT_TYPE = 115, /* [negotiation] */
    ST_FLAG_SET_DEFAULT_TYPES = 116, /* [negotiation] */
    /* Only for a block that declared ST_METHOD_CHECK_PARAMETERS: called when the host has given a
     * tunable dialog parameter a new value, before any further call reads it. The block checks every
     * dialog parameter as it did at registration and refuses through the error status; the host then
     * restores the value it had. Reads no port and no state, declares nothing. Since 1.2. */
    ST_FLAG_CHECK_PARAMETERS = 120 /* [tuning] */
};

/* Bits a plug-in sets with st_set_methods (registration) to tell which optional methods it defines.
 * The host calls a method's flag only when its bit is set. */
enum {
    ST_METHOD_SET_INPUT_DIMS = 1u << 0,
    ST_METHOD_SET_OUTPUT_DIMS = 1u << 1,
    ST_METHOD_SET_INPUT_FRAME = 1u << 2,
    ST_METHOD_SET_INPUT_TYPE = 1u << 3,
    ST_METHOD_SET_OUTPUT_TYPE = 1u << 4,
    ST_METHOD_SET_DEFAULT_TYPES = 1u << 5,
    /* the callbacks of blocks with state */
    ST_METHOD_INIT_CONDITIONS = 1u << 6,
    ST_METHOD_UPDATE = 1u << 7,
    /* checks a new value of a tunable dialog parameter (ST_FLAG_CHECK_PARAMETERS); since 1.2 */
    ST_METHOD_CHECK_PARAMETERS = 1u << 8
};

/* Bits of the option word a block declares at registration (st_set_options). The host stores the word
 * and reports it; how it drives the block does not depend on it. */
enum {
    /* The callbacks return normally on every path: no exception, no long jump; a failure is reported
     * through the error status only. */
    ST_OPTION_EXCEPTION_FREE_CODE = 1u << 1,
    /* The block asks for terminate even when a run ends before its last step. */
    ST_OPTION_CALL_TERMINATE_ON_EXIT = 1u << 19,
    /* The block takes part in port negotiation (it also sets the ST_METHOD_SET_* bits). */
    ST_OPTION_NEGOTIATES_PORTS = 1u << 29
};

/* Frame attribute of a port. */
enum { ST_FRAME_INHERITED = -1, ST_FRAME_NO = 0, ST_FRAME_YES = 1 };
/* Data types and complexity. */
enum { ST_TYPE_INHERITED = -1, ST_TYPE_DOUBLE = 0 };
enum { ST_COMPLEX_INHERITED = -1, ST_COMPLEX_NO = 0, ST_COMPLEX_YES = 1 };
/* A sample period of -1 means: inherited from the driving block. */
#define ST_INHERITED_SAMPLE_TIME (-1.0)
/* The sample periods the host runs, in seconds (besides -1, inherited). Inside this range every step time
 * k*T0 is a normal double for any count of steps up to 2^53, never 0 and never overflowing, and the laws'
 * products of T0 with their parameters stay clear of underflow: 1 ns to about 31 years covers every
 * sampled controller. A period outside it is refused at the sample times, and by the blocks at sizing. */
#define ST_MIN_SAMPLE_PERIOD 1e-9
#define ST_MAX_SAMPLE_PERIOD 1e9

/* A port's dimension record: total width, number of dimensions (-1: not yet fixed), and the list. */
typedef struct StDimsInfo {
    int width;
    int num_dims;
    const int* dims;
} StDimsInfo;

/* ---- arrays; an array received through plhs belongs to the receiver ---- */
/* First element of the real data; NULL for an empty array. */
double* mxGetPr(const mxArray* a); /* [any] */
size_t mxGetNumberOfElements(const mxArray* a); /* [any] */
/* A new m-by-n real array of zeros, owned by whoever receives it through plhs. */
mxArray* mxCreateDoubleMatrix(size_t m, size_t n, int complexity); /* [any] */
void mxDestroyArray(mxArray* a); /* [any] */

/* ---- the record ---- */
/* The instance record carried in an argument slot, or NULL when the slot holds none. */
SimStruct* st_record_of(const mxArray* slot); /* [any] */
/* A temporary record for a registration call without one (command-line use); freed with
 * st_destroy_temporary before the registration call returns. */
SimStruct* st_create_temporary(const char* loaded_name); /* [registration] */
void st_destroy_temporary(SimStruct* S); /* [registration] */
/* Before anything else: the interface version the plug-in was built against (pass
 * ST_INTERFACE_VERSION). Returns 1 when the host loads that version; 0 when it does not, and the
 * plug-in then declares nothing more and returns. */
int st_set_interface_version(SimStruct* S, int version); /* [registration] */
/* The name under which the host loaded the plug-in. */
const char* st_loaded_name(SimStruct* S); /* [any] */
/* The plug-in's own name, declared after the version. */
void st_set_block_name(SimStruct* S, const char* name); /* [registration] */
/* Which optional methods (ST_METHOD_* bits) the plug-in defines. */
void st_set_methods(SimStruct* S, unsigned mask); /* [registration] */

/* ---- dialog parameters: a parameter's value may change between steps (tunable ones only), so a
 * block reads it afresh in every call ---- */
int st_param_count(SimStruct* S); /* [any] */
const mxArray* st_param(SimStruct* S, int index); /* [any] */
/* Whether a parameter may change while a run is under way (default: yes). */
void st_set_param_tunable(SimStruct* S, int index, int tunable); /* [registration] */

/* ---- error status. Empty text (NULL) when no error is pending; the host copies the text. A block
 * that sets it returns at once; the host reports the text, naming the block and the call ---- */
const char* st_error_status(SimStruct* S); /* [any] */
void st_set_error_status(SimStruct* S, const char* message); /* [any] */

/* ---- sizes: the host allocates ports and states from what is declared when registration returns
 * and reads no later change; the port attributes are also the answers of negotiation ---- */
void st_set_num_params(SimStruct* S, int n); /* [registration] */
int st_num_params(SimStruct* S); /* [registration] */
void st_set_num_cont_states(SimStruct* S, int n); /* [registration] */
void st_set_num_disc_states(SimStruct* S, int n); /* [registration] */
/* The discrete-state count the host allocated. */
int st_num_disc_states(SimStruct* S); /* [start] [step] [terminate] */
/* Return 1 when accepted, 0 when the host refuses the count (the block then stops sizing). */
int st_set_num_input_ports(SimStruct* S, int n); /* [registration] */
int st_set_num_output_ports(SimStruct* S, int n); /* [registration] */
void st_set_input_port_width(SimStruct* S, int port, int width); /* [registration] */
void st_set_output_port_width(SimStruct* S, int port, int width); /* [registration] */
/* Return 1 when accepted. */
int st_set_input_port_dimension_info(SimStruct* S, int port, const StDimsInfo* info); /* [registration] [negotiation] */
int st_set_output_port_dimension_info(SimStruct* S, int port, const StDimsInfo* info); /* [registration] [negotiation] */
void st_set_input_port_direct_feedthrough(SimStruct* S, int port, int on); /* [registration] */
void st_set_input_port_required_contiguous(SimStruct* S, int port, int on); /* [registration] */
void st_set_input_port_frame_data(SimStruct* S, int port, int frame); /* [registration] [negotiation] */
void st_set_output_port_frame_data(SimStruct* S, int port, int frame); /* [registration] [negotiation] */
void st_set_input_port_data_type(SimStruct* S, int port, int type); /* [registration] [negotiation] */
void st_set_output_port_data_type(SimStruct* S, int port, int type); /* [registration] [negotiation] */
void st_set_input_port_complexity(SimStruct* S, int port, int complexity); /* [registration] [negotiation] */
void st_set_output_port_complexity(SimStruct* S, int port, int complexity); /* [registration] [negotiation] */
void st_set_num_sample_times(SimStruct* S, int n); /* [registration] */
void st_set_num_rwork(SimStruct* S, int n); /* [registration] */
void st_set_num_iwork(SimStruct* S, int n); /* [registration] */
void st_set_num_pwork(SimStruct* S, int n); /* [registration] */
void st_set_num_modes(SimStruct* S, int n); /* [registration] */
void st_set_num_nonsampled_zcs(SimStruct* S, int n); /* [registration] */
/* The option word, ST_OPTION_* bits; declared last, it ends a complete registration. */
void st_set_options(SimStruct* S, uint32_t options); /* [registration] */

/* ---- sample times: during the sample-times call (flag 101) only ---- */
void st_set_sample_time(SimStruct* S, int index, double period); /* [start] */
void st_set_offset_time(SimStruct* S, int index, double offset); /* [start] */

/* ---- port negotiation: what the host proposes; valid during an optional-method call only ---- */
int st_proposed_port(SimStruct* S); /* [negotiation] */
const StDimsInfo* st_proposed_dims(SimStruct* S); /* [negotiation] */
int st_proposed_frame(SimStruct* S); /* [negotiation] */
int st_proposed_data_type(SimStruct* S); /* [negotiation] */

/* ---- data: valid during initial conditions (states only), outputs and update; NULL for an empty
 * port or state vector. The pointers hold for the one call ---- */
const double* st_input_port_signal(SimStruct* S, int port); /* [step] */
double* st_output_port_signal(SimStruct* S, int port); /* [step] */
double* st_disc_states(SimStruct* S); /* [start] [step] */

/* ---- the per-step view ----
 * What outputs and update read. The host fills it once the block is sized and keeps it fixed until
 * terminate, so every pointer is valid (input and output never NULL, states NULL only without discrete
 * states) and params holds exactly the block's declared number of dialog parameters, none empty. The
 * fields give what st_input_port_signal(S, 0), st_output_port_signal(S, 0), st_disc_states(S) and
 * st_param(S, i) return, without a call; the value of a dialog parameter is still read with mxGetPr at
 * each use. */
typedef struct StStepView {
    const double* input;
    double* output;
    double* states;
    const mxArray* const* params;
    int num_params;
} StStepView;

/* ---- per-step functions ----
 * A plug-in may hand the host, at registration, the functions that do what the entry point does for
 * flags 104 (outputs) and 105 (update); the host then calls them in place of the entry point, in the
 * same order and under the same rules, each with the record, its per-step view and the `block` pointer
 * given here. update may be NULL for a block without state. A plug-in that sets none is driven by flags
 * alone. Since 1.1. */
typedef void (*st_step_function)(SimStruct* S, const StStepView* view, const void* block); /* [step] */
void st_set_step_functions(SimStruct* S, st_step_function outputs, st_step_function update, const void* block); /* [registration] */

/* ---- the per-step methods of 1.0 ----
 * As the per-step functions, but without the view argument: the method reads the view at the start of
 * the record, which the host keeps there for plug-ins built against 1.0. A plug-in built against 1.1 or
 * later uses st_set_step_functions. */
typedef void (*st_step_method)(SimStruct* S, const void* block); /* [step] */
void st_set_step_methods(SimStruct* S, st_step_method outputs, st_step_method update, const void* block); /* [registration] */
/* The view at the start of the record; valid only for a record received with a simulation flag (nlhs <
 * 0) or in a per-step method. */
static inline const StStepView* st_step_view(SimStruct* S) { return (const StStepView*)(const void*)S; } /* [step] */

#ifdef __cplusplus
}
#endif

#endif
