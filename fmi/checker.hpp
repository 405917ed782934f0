// The model-description half of `fmu check`, on its own: the rules a modelDescription.xml must follow.
#pragma once

#include <string>
#include <vector>

namespace selftune::fmi {

// Every rule the document breaks, one line each; empty when it follows them all.
std::vector<std::string> check_model_description(const std::string& xml);

} // namespace selftune::fmi
