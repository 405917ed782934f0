// The simulator's optional parts (the plot with PLplot, result.mat with libmatio) live in modules of their
// own, loaded at first use, so that a run that needs neither starts without their libraries.
#pragma once

#include <string>

namespace selftune::sim {

// A module as found: its handle (kept loaded for the life of the process), the file, and when it could
// not be used, why ("the plot module ... is not installed (looked in ...)").
struct LoadedModule {
    void* handle = nullptr;
    std::string path;
    std::string problem;
    // One of the module's functions; nullptr when it does not have it.
    void* symbol(const char* name) const;
};

// Finds `file` next to the file that holds this code (the build tree), in its selftune/ folder (an
// installed library) or in the package folder seen from the program folder (an installed command),
// loads it and checks that its `version_symbol` function gives this selftune's version. `what` names
// it in messages ("plot", ".mat").
LoadedModule load_module(const char* file, const char* what, const char* version_symbol);

} // namespace selftune::sim
