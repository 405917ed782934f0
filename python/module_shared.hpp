// What the parts of the compiled module share: the plug-in folders of a call, a scenario built from
// simulate's and the studies' arguments, and the studies' bindings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "selftune/selftune.hpp"

namespace selftune::python {

// Scenario changes as --set takes them, "key=value" with the value in TOML syntax (a bare word a string).
using Changes = std::vector<std::string>;

// The folders given, else SELFTUNE_BLOCK_PATH, else the module's default (the build tree's plug-ins).
SearchPath search_path(const std::optional<std::vector<std::string>>& dirs);

// The scenario of a file, of TOML text (named `source` in messages) or the built-in one, with the changes
// read together and checked once all are applied, as the command line's --set options are.
Scenario scenario_of(const std::optional<std::string>& text, const std::string& source,
                     const std::optional<std::string>& file, const Changes& changes);

// compare, sweep and identify (study_bindings.cpp).
void bind_studies(pybind11::module_& m);

} // namespace selftune::python
