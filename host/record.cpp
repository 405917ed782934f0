// The operations a block may ask of the host, over the host's instance record and arrays.
#include <cstring>

#include "record.hpp"

namespace {
// Ports are numbered from 0; every block has one of each, so any other number is ignored.
selftune::host::PortRecord* in_port(SimStruct* S, int port) { return (S && port == 0) ? &S->in : nullptr; }
selftune::host::PortRecord* out_port(SimStruct* S, int port) { return (S && port == 0) ? &S->out : nullptr; }

// Shared by the input and output dimension setters. A null port, a null record or a negative width
// returns 0 before anything is written, so a refused call leaves the earlier declaration intact;
// an accepted one replaces it whole.
int set_dims(selftune::host::PortRecord* p, const StDimsInfo* info) {
    if (!p || !info || info->width < 0) return 0;
    p->dims_declared = true;
    p->width = info->width;
    p->num_dims = info->num_dims;
    p->dims.clear();
    // The list is copied, so the caller's array need not outlive the call. The bound of 32 limits
    // how far the caller's pointer is read; outside it `num_dims` is still kept as given while
    // `dims` stays empty. Width 6 with two dimensions {2, 3} is stored as width 6, num_dims 2,
    // dims {2, 3}.
    if (info->dims && info->num_dims > 0 && info->num_dims <= 32)
        p->dims.assign(info->dims, info->dims + info->num_dims);
    return 1;
}
} // namespace

namespace selftune::host {
std::string interface_version_text(int version) {
    return std::to_string(ST_VERSION_MAJOR(version)) + "." + std::to_string(ST_VERSION_MINOR(version));
}
// Drops the view argument, which gives a method without a view the signature of a step function.
// The method is looked up in the record at each call and must be set by then: nothing here checks
// for null.
void call_method_outputs(SimStruct* S, const StStepView*, const void* block) { S->method_outputs(S, block); }
void call_method_update(SimStruct* S, const StStepView*, const void* block) { S->method_update(S, block); }
} // namespace selftune::host

extern "C" {

// The per-step read of every dialog parameter: one load.
ST_EXPORT double* mxGetPr(const mxArray* a) { return a ? a->pr : nullptr; }
ST_EXPORT size_t mxGetNumberOfElements(const mxArray* a) { return a ? a->data.size() : 0; }
ST_EXPORT mxArray* mxCreateDoubleMatrix(size_t m, size_t n, int) {
    // Each side is checked before the product, so m * n is at most 2^40 when it is evaluated and
    // cannot wrap a 64-bit size_t. 2^20 by 16 is exactly 2^24 and passes; 2^20 by 17 is refused.
    if (m > (1u << 20) || n > (1u << 20) || m * n > (1u << 24)) return nullptr;
    auto* a = new mxArray;
    // Goes through assign() so that `pr` follows the data; a matrix with a zero side has no
    // elements and its `pr` is null.
    a->assign(std::vector<double>(m * n, 0.0));
    return a;
}

// Null is harmless. A record the array carries is not freed with it, since the array holds only a
// plain pointer.
ST_EXPORT void mxDestroyArray(mxArray* a) { delete a; }

ST_EXPORT SimStruct* st_record_of(const mxArray* slot) { return slot ? slot->record : nullptr; }
// The caller owns the result and gives it back through st_destroy_temporary, which recognises it
// by the `temporary` flag.
ST_EXPORT SimStruct* st_create_temporary(const char* loaded_name) {
    auto* S = new SimStruct;
    S->temporary = true;
    S->loaded_name = loaded_name ? loaded_name : "";
    return S;
}
ST_EXPORT void st_destroy_temporary(SimStruct* S) {
    // A record without the flag belongs to someone else and is left alone.
    if (S && S->temporary) delete S;
}
// The number is stored even when the answer is 0, so the record still tells which version was
// declared.
ST_EXPORT int st_set_interface_version(SimStruct* S, int version) {
    if (!S) return 0;
    S->interface_version = version;
    return selftune::host::loads_interface_version(version) ? 1 : 0;
}
// Points into the record's own string: valid only while the record lives and its name is
// unchanged.
ST_EXPORT const char* st_loaded_name(SimStruct* S) { return S ? S->loaded_name.c_str() : nullptr; }
ST_EXPORT void st_set_block_name(SimStruct* S, const char* name) {
    if (S) S->block_name = name ? name : "";
}
ST_EXPORT void st_set_methods(SimStruct* S, unsigned mask) {
    if (S) S->methods = mask;
}

// `block` is kept as a bare pointer, so it must stay valid for as long as the steps run.
// st_set_step_methods writes the same `step_block`, so the later of the two calls decides it.
ST_EXPORT void st_set_step_functions(SimStruct* S, st_step_function outputs, st_step_function update,
                                     const void* block) {
    if (!S) return;
    S->step_outputs = outputs;
    S->step_update = update;
    S->step_block = block;
}
ST_EXPORT void st_set_step_methods(SimStruct* S, st_step_method outputs, st_step_method update, const void* block) {
    if (!S) return;
    S->method_outputs = outputs;
    S->method_update = update;
    S->step_block = block;
}

ST_EXPORT int st_param_count(SimStruct* S) { return S ? static_cast<int>(S->params.size()) : 0; }
ST_EXPORT const mxArray* st_param(SimStruct* S, int index) {
    if (!S || index < 0 || index >= static_cast<int>(S->params.size())) return nullptr;
    return S->params[index];
}
ST_EXPORT void st_set_param_tunable(SimStruct* S, int index, int tunable) {
    if (!S || index < 0 || index >= static_cast<int>(S->params.size())) return;
    // The first call fills the list with 1, so parameters never mentioned count as tunable: with
    // three parameters, clearing index 1 gives {1, 0, 1}.
    if (S->tunable.size() < S->params.size()) S->tunable.resize(S->params.size(), 1);
    S->tunable[index] = tunable ? 1 : 0;
}

// An empty but pending message comes back as "", not null: null means no error. The text is valid
// until the status is next set or cleared.
ST_EXPORT const char* st_error_status(SimStruct* S) {
    return (S && S->error) ? S->error->c_str() : nullptr;
}
ST_EXPORT void st_set_error_status(SimStruct* S, const char* message) {
    if (!S) return;
    if (message)
        S->error = message;
    else
        S->error.reset();
}

// The declared count, kept apart from the parameters actually present, which st_param_count
// reports.
ST_EXPORT void st_set_num_params(SimStruct* S, int n) {
    if (S) S->num_params = n;
}
ST_EXPORT int st_num_params(SimStruct* S) { return S ? S->num_params : 0; }
ST_EXPORT void st_set_num_cont_states(SimStruct* S, int n) {
    if (S) S->cont_states = n;
}
ST_EXPORT void st_set_num_disc_states(SimStruct* S, int n) {
    if (S) S->disc_states = n;
}
// Counts the states that exist, not the number declared: after a declaration of 3 it still answers
// 0 until `states` is filled.
ST_EXPORT int st_num_disc_states(SimStruct* S) { return S ? static_cast<int>(S->states.size()) : 0; }
// Only a count of exactly 1 is accepted; a refusal leaves the stored count as it was.
ST_EXPORT int st_set_num_input_ports(SimStruct* S, int n) {
    if (!S || S->refuse_ports || n != 1) return 0;
    S->num_input_ports = n;
    return 1;
}
ST_EXPORT int st_set_num_output_ports(SimStruct* S, int n) {
    if (!S || S->refuse_ports || n != 1) return 0;
    S->num_output_ports = n;
    return 1;
}
ST_EXPORT void st_set_input_port_width(SimStruct* S, int port, int width) {
    if (auto* p = in_port(S, port)) {
        p->width_declared = true;
        p->width = width;
    }
}
ST_EXPORT void st_set_output_port_width(SimStruct* S, int port, int width) {
    if (auto* p = out_port(S, port)) {
        p->width_declared = true;
        p->width = width;
    }
}
ST_EXPORT int st_set_input_port_dimension_info(SimStruct* S, int port, const StDimsInfo* info) {
    return set_dims(in_port(S, port), info);
}
ST_EXPORT int st_set_output_port_dimension_info(SimStruct* S, int port, const StDimsInfo* info) {
    return set_dims(out_port(S, port), info);
}
ST_EXPORT void st_set_input_port_direct_feedthrough(SimStruct* S, int port, int on) {
    if (auto* p = in_port(S, port)) p->feedthrough = on != 0;
}
ST_EXPORT void st_set_input_port_required_contiguous(SimStruct* S, int port, int on) {
    if (auto* p = in_port(S, port)) p->contiguous = on != 0;
}
ST_EXPORT void st_set_input_port_frame_data(SimStruct* S, int port, int frame) {
    if (auto* p = in_port(S, port)) p->frame = frame;
}
ST_EXPORT void st_set_output_port_frame_data(SimStruct* S, int port, int frame) {
    if (auto* p = out_port(S, port)) p->frame = frame;
}
ST_EXPORT void st_set_input_port_data_type(SimStruct* S, int port, int type) {
    if (auto* p = in_port(S, port)) {
        p->data_type = type;
        // Set by the data type and complexity setters alike, even for an inherited value, so it
        // records that the plug-in spoke, not what it chose.
        p->typed = true;
    }
}
ST_EXPORT void st_set_output_port_data_type(SimStruct* S, int port, int type) {
    if (auto* p = out_port(S, port)) {
        p->data_type = type;
        p->typed = true;
    }
}
ST_EXPORT void st_set_input_port_complexity(SimStruct* S, int port, int complexity) {
    if (auto* p = in_port(S, port)) {
        p->complexity = complexity;
        p->typed = true;
    }
}
ST_EXPORT void st_set_output_port_complexity(SimStruct* S, int port, int complexity) {
    if (auto* p = out_port(S, port)) {
        p->complexity = complexity;
        p->typed = true;
    }
}
ST_EXPORT void st_set_num_sample_times(SimStruct* S, int n) {
    if (S) S->num_sample_times = n;
}
ST_EXPORT void st_set_num_rwork(SimStruct* S, int n) {
    if (S) S->rwork = n;
}
ST_EXPORT void st_set_num_iwork(SimStruct* S, int n) {
    if (S) S->iwork = n;
}
ST_EXPORT void st_set_num_pwork(SimStruct* S, int n) {
    if (S) S->pwork = n;
}
ST_EXPORT void st_set_num_modes(SimStruct* S, int n) {
    if (S) S->modes = n;
}
ST_EXPORT void st_set_num_nonsampled_zcs(SimStruct* S, int n) {
    if (S) S->nonsampled_zcs = n;
}
ST_EXPORT void st_set_options(SimStruct* S, uint32_t options) {
    if (!S) return;
    S->options = options;
    // Tells options declared as 0 from options never declared.
    S->options_declared = true;
}

// Only index 0 is kept; the period stays NAN until it is set.
ST_EXPORT void st_set_sample_time(SimStruct* S, int index, double period) {
    if (S && index == 0) S->period = period;
}
ST_EXPORT void st_set_offset_time(SimStruct* S, int index, double offset) {
    if (S && index == 0) S->offset = offset;
}

ST_EXPORT int st_proposed_port(SimStruct* S) { return S ? S->proposal.port : 0; }
// Points at the record's own proposal, so what it shows changes when the proposal does.
ST_EXPORT const StDimsInfo* st_proposed_dims(SimStruct* S) { return S ? &S->proposal.dims : nullptr; }
ST_EXPORT int st_proposed_frame(SimStruct* S) { return S ? S->proposal.frame : ST_FRAME_INHERITED; }
ST_EXPORT int st_proposed_data_type(SimStruct* S) { return S ? S->proposal.data_type : ST_TYPE_DOUBLE; }

ST_EXPORT const double* st_input_port_signal(SimStruct* S, int port) {
    auto* p = in_port(S, port);
    // The emptiness test is needed because data() of an empty vector may be non-null. The pointer
    // holds only until the buffer is resized.
    return (p && !p->data.empty()) ? p->data.data() : nullptr;
}
ST_EXPORT double* st_output_port_signal(SimStruct* S, int port) {
    auto* p = out_port(S, port);
    return (p && !p->data.empty()) ? p->data.data() : nullptr;
}
ST_EXPORT double* st_disc_states(SimStruct* S) { return (S && !S->states.empty()) ? S->states.data() : nullptr; }

} // extern "C"
