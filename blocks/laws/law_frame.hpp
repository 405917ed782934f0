// Shared declarations of the control laws: the sample-period parameter and the descriptor they share.
#pragma once

#include "descriptor.hpp"

namespace selftune::law {

inline constexpr const char* kOutputNames[] = {"u"};
inline constexpr ParamInfo kT0Only[] = {{.name = "T0", .kind = ParamKind::SamplePeriod, .meaning = "sample period in seconds"}};

constexpr BlockDescriptor block(const char* name, const char* summary, int num_params, const ParamInfo* params,
                                int input_width, int num_states, const char* const* input_names,
                                LawOutputFn output, LawUpdateFn update) {
    BlockDescriptor d{};
    d.name = name;
    d.family = Family::LAW;
    d.summary = summary;
    d.num_params = num_params;
    d.params = params;
    d.input_width = input_width;
    d.output_width = 1;
    d.num_states = num_states;
    d.port_form = PortForm::Width;
    d.options = 0;
    d.inherited_sample_time = false;
    d.input_names = input_names;
    d.output_names = kOutputNames;
    d.law_output = output;
    d.law_update = update;
    d.quirks.checks_pending_error = true;
    d.quirks.states_after_ports = true; // the laws declare their states after the ports
    return d;
}

} // namespace selftune::law
