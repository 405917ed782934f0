// The host's own data behind the opaque instance record and array types of the plug-in interface.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "selftune/sfunction.h"

// A host array: real doubles, or a slot that carries an instance record through the entry point.
// `pr` is what mxGetPr answers (NULL for an empty array), kept with the data by assign().
struct mxArray {
    double* pr = nullptr;
    SimStruct* record = nullptr;
    std::vector<double> data;

    void assign(std::vector<double> values) {
        data = std::move(values);
        pr = data.empty() ? nullptr : data.data();
    }
};

namespace selftune::host {

struct PortRecord {
    bool width_declared = false; // declared with a plain width
    bool dims_declared = false;  // declared with a dimension record
    int width = -1;
    int num_dims = -1;
    std::vector<int> dims;
    int frame = ST_FRAME_INHERITED;
    int data_type = ST_TYPE_INHERITED;
    int complexity = ST_COMPLEX_INHERITED;
    bool typed = false; // data type or complexity declared explicitly
    bool feedthrough = false;
    bool contiguous = false;
    std::vector<double> data;
};

// What the host offers a block during one optional-method call.
struct Proposal {
    int port = 0;
    StDimsInfo dims{0, -1, nullptr};
    std::vector<int> dim_list;
    int frame = ST_FRAME_INHERITED;
    int data_type = ST_TYPE_DOUBLE;
};

constexpr int kUnset = -1;

// Whether this host loads a plug-in declaring interface version `version`: the same major, a minor no
// newer than the host's (a minor only adds).
constexpr bool loads_interface_version(int version) {
    return ST_VERSION_MAJOR(version) == ST_INTERFACE_VERSION_MAJOR && ST_VERSION_MINOR(version) <= ST_INTERFACE_VERSION_MINOR;
}
static_assert(loads_interface_version(1), "plug-ins built before minors existed declare 1, which is 1.0");
static_assert(loads_interface_version(ST_INTERFACE_VERSION));

// "1.1"
std::string interface_version_text(int version);

// The per-step methods of a 1.0 plug-in called as per-step functions.
void call_method_outputs(SimStruct* S, const StStepView* view, const void* block);
void call_method_update(SimStruct* S, const StStepView* view, const void* block);

// The error status of a record: pending or not, and its text. `pending` is a plain flag so that the
// per-step check after each call is one load.
class ErrorStatus {
public:
    explicit operator bool() const { return pending_; }
    const std::string& operator*() const { return text_; }
    const std::string* operator->() const { return &text_; }
    ErrorStatus& operator=(std::string text) {
        text_ = std::move(text);
        pending_ = true;
        return *this;
    }
    void reset() {
        pending_ = false;
        text_.clear();
    }
    const bool* pending_flag() const { return &pending_; }

private:
    bool pending_ = false;
    std::string text_;
};

} // namespace selftune::host

// The record starts with the per-step view of the plug-in interface (StStepView), which the host fills
// once the block is sized; the rest is the host's own.
struct SimStruct : StStepView {
    SimStruct() : StStepView{nullptr, nullptr, nullptr, nullptr, 0} {}

    std::string loaded_name;
    int interface_version = 0; // as the plug-in declared it at registration; 0: none declared
    std::string block_name;
    unsigned methods = 0;
    // The per-step functions, when the plug-in gives them; a plug-in of 1.0 gives methods without the view.
    st_step_function step_outputs = nullptr, step_update = nullptr;
    st_step_method method_outputs = nullptr, method_update = nullptr;
    const void* step_block = nullptr;
    bool temporary = false;

    std::vector<mxArray*> params; // owned by the Block handle (or by the temporary record)
    std::vector<mxArray> temporary_params;
    std::vector<int> tunable;
    selftune::host::ErrorStatus error;

    int num_params = selftune::host::kUnset;
    int cont_states = 0;
    int disc_states = 0;
    int num_input_ports = selftune::host::kUnset;
    int num_output_ports = selftune::host::kUnset;
    int num_sample_times = selftune::host::kUnset;
    int rwork = 0, iwork = 0, pwork = 0, modes = 0, nonsampled_zcs = 0;
    uint32_t options = 0;
    bool options_declared = false;
    bool refuse_ports = false; // host setting: refuse every port count (exercises the blocks' checks)

    double period = NAN;
    double offset = NAN;

    selftune::host::PortRecord in, out;
    std::vector<double> states;
    selftune::host::Proposal proposal;
};
