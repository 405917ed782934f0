// What the catalogue knows of each block beyond its plug-in: element names and sizes for given parameters.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "descriptor.hpp"

namespace selftune {

// First elements of the dialog parameters, NaN where missing (so that size rules see the same
// values the shell would).
std::vector<double> first_elements(const BlockDescriptor& b, const std::vector<std::vector<double>>& params);

int catalogue_input_width(const BlockDescriptor& b, const std::vector<double>& p);
int catalogue_num_states(const BlockDescriptor& b, const std::vector<double>& p);
std::vector<std::string> input_names(const BlockDescriptor& b, const std::vector<double>& p);
std::vector<std::string> output_names(const BlockDescriptor& b, const std::vector<double>& p);
// "in=5" style width text for the block list: a number, or the rule when it depends on parameters.
std::string input_width_text(const BlockDescriptor& b);
std::string parameter_list(const BlockDescriptor& b);

// A control law's coefficient inputs: its input elements without the loop signals, in port order.
std::vector<std::string> coefficient_names(const BlockDescriptor& law, const std::vector<double>& p);

// How a control law takes the output layout of a synthesis block (its coefficient names).
struct LawFit {
    std::vector<double> params;            // first element of each dialog parameter, NaN where none is known
    std::map<std::string, double> degrees; // degrees of the polynomial law counted from the layout, by parameter name
    std::vector<std::string> inputs;       // the law's input elements for those parameters
    std::string problem;                   // empty: the law's coefficient inputs are exactly the layout
};

// `given` holds the first element of each dialog parameter the caller sets (NaN where it sets none); the
// degree parameters not given (law_ahead's nR, nQ, nP) are counted from the layout (r0..r_nR, q0..q_nQ,
// p0..p_nP).
LawFit fit_law(const BlockDescriptor& law, const std::vector<std::string>& layout, std::vector<double> given);

// Values the caller sets for a law's dialog parameters (see fit_law); none when empty.
using GivenParams = std::function<std::vector<double>(const BlockDescriptor& law)>;

// The control law an output layout is meant for: the first law in the list that fits it, nullptr when
// none does; `fit` receives how it fits.
const BlockDescriptor* law_for_layout(const std::vector<std::string>& layout, const GivenParams& given = {},
                                      LawFit* fit = nullptr);
// The law a synthesis block's output is meant for (nullptr for a law, or when no law fits).
const BlockDescriptor* law_meant_for(const BlockDescriptor& synthesis, LawFit* fit = nullptr);

} // namespace selftune
