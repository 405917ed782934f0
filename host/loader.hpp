// Finds a block's plug-in in the search path and opens it; each failure gets its own message.
#pragma once

#include <memory>
#include <string>

#include "block.hpp"

namespace selftune::host {

using EntryPoint = void (*)(int, mxArray**, int, const mxArray**);

struct Plugin {
    std::shared_ptr<void> handle;
    EntryPoint entry = nullptr;
    std::string path;
};

// A block name is letters, digits and underscores: it can never name a path outside the search folders.
bool valid_block_name(const std::string& name);

Plugin load_plugin(const std::string& name, const SearchPath& path);

} // namespace selftune::host
