// Wiring of the controller blocks by element names from the catalogue: the synthesis block's inputs from
// the estimate, T0 and the tuning values; the law's inputs from the loop signals and the synthesis outputs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "block.hpp"
#include "scenario/scenario.hpp"
#include "loop/setpoint.hpp"

namespace selftune::sim {

// Where one input element of a block comes from.
struct Wire {
    enum Kind { Estimate, Constant, W, Y, E, UPrev, Coefficient } kind = Constant;
    int index = 0;      // Estimate: position in a1, b1, a2, ...; Coefficient: synthesis output element
    double value = 0.0; // Constant
};

struct Wiring {
    std::string synthesis, law;
    std::vector<ParamValue> synthesis_params, law_params;
    std::vector<std::string> synthesis_inputs, synthesis_outputs, law_inputs;
    std::vector<Wire> synthesis_wires, law_wires;
    int order = 2;                          // model order the synthesis block reads
    bool law_chosen = false;                // the law was chosen for the synthesis output layout
    std::map<std::string, double> derived;  // tuning inputs and parameters taken from elsewhere (kind, f1, f2, nD, degrees)
    // What the scenario lacked and the block's own defaults gave ("tuning.xi", "law_parameters.N"), in the
    // order the blocks read them; and the keys written for another synthesis block that this one has no
    // use for ("tuning.omega", "parameters.nD", "law"), set aside.
    std::vector<std::pair<std::string, double>> defaulted;
    std::vector<std::string> set_aside;
};

// The controller of the scenario as the wiring runs it: what was set aside dropped, the defaults filled
// in, so that the scenario printed with the results runs the same loop again as it stands.
void settle_controller(Scenario& s, const Wiring& w);

// The note a run prints about its tuning ("ug2_back: tuning omega set aside; defaults xi=0.7"), empty
// when nothing was set aside or defaulted.
std::string tuning_note(const Wiring& w);

// Resolves the blocks and every wire, or throws ScenarioError naming the key or the block.
Wiring resolve_wiring(const Scenario& s, const Setpoint& w);

// d0 ... d9: a coefficient of a polynomial D, whose degree belongs to one block (never carried to another).
bool is_polynomial_coefficient(const std::string& name);

// The names of the estimate elements, a1, b1, a2, b2 [, a3, b3].
std::vector<std::string> model_names(int order);

} // namespace selftune::sim
