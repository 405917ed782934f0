// The one way a block of a family is declared: what the family shares (its tag, option word, sample time
// and sizing habits, and the output layout all its blocks write, where there is one) joined with what the
// block declares of itself.
#pragma once

#include <span>

#include "descriptor.hpp"

namespace selftune {

// What every block of a family has in common.
struct FamilyTraits {
    Family family;
    uint32_t options = 0;
    bool inherited_sample_time = true; // false: sample period from dialog parameter 0
    bool negotiates_ports = false;
    SizingQuirks quirks{};
    PortLayout outputs{0, nullptr};    // the output every block of the family writes; none: each declares its own
};

// What one block declares of itself, in this order; a field left out keeps its default.
struct BlockDeclaration {
    const char* name;
    const char* summary;
    int num_params = 0;
    const ParamInfo* params = nullptr;
    PortLayout inputs{0, nullptr};
    PortLayout outputs{0, nullptr};    // left out: the family's
    PortForm ports = PortForm::Width;
    DesignFn design = nullptr;         // a synthesis block
    int num_states = 0;                // a control law: its states, loop signals, output and update, polynomials
    PortLayout signals{0, nullptr};
    LawOutputFn output = nullptr;
    LawUpdateFn update = nullptr;
    const PolynomialForm* form = nullptr;
    std::span<const TuningDefault> defaults{};
};

constexpr BlockDescriptor family_block(const FamilyTraits& f, const BlockDeclaration& b) {
    const PortLayout out = b.outputs.names ? b.outputs : f.outputs;
    return BlockDescriptor{
        .name = b.name,
        .family = f.family,
        .summary = b.summary,
        .num_params = b.num_params,
        .params = b.params,
        .input_width = b.inputs.width,
        .output_width = out.width,
        .num_states = b.num_states,
        .port_form = b.ports,
        .options = f.options,
        .inherited_sample_time = f.inherited_sample_time,
        .input_names = b.inputs.names,
        .output_names = out.names,
        .design = b.design,
        .law_output = b.output,
        .law_update = b.update,
        .negotiates_ports = f.negotiates_ports,
        .quirks = f.quirks,
        .signals = b.signals,
        .polynomial_form = b.form,
        .tuning_defaults = b.defaults,
    };
}

} // namespace selftune
