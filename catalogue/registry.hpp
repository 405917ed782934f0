// The catalogue of all blocks built from the one block list: descriptors by name.
#pragma once

#include <span>
#include <string_view>

#include "descriptor.hpp"

namespace selftune {

std::span<const BlockDescriptor* const> registry();
// nullptr when no block of that name is in the list.
const BlockDescriptor* find_block(std::string_view name);

} // namespace selftune
