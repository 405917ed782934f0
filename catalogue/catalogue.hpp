// What the catalogue knows of each block beyond its plug-in: element names and sizes for given parameters.
#pragma once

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

} // namespace selftune
