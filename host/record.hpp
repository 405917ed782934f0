// The host's own data behind the opaque instance record and array types of the plug-in interface.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "selftune/sfunction.h"

// A host array: real doubles, or a slot that carries an instance record through the entry point.
struct mxArray {
    std::vector<double> data;
    SimStruct* record = nullptr;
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

} // namespace selftune::host

struct SimStruct {
    std::string loaded_name;
    int interface_version = 0; // as the plug-in declared it at registration; 0: none declared
    std::string block_name;
    unsigned methods = 0;
    bool temporary = false;

    std::vector<mxArray*> params; // owned by the Block handle (or by the temporary record)
    std::vector<mxArray> temporary_params;
    std::vector<int> tunable;
    std::optional<std::string> error;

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
