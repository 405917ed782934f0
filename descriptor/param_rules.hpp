// The dialog-parameter rules of a block's descriptor, checked the same way by the shell at sizing, by the
// catalogue and by the simulator before it derives a width or a name from a parameter.
#pragma once

#include <cstddef>

#include "descriptor.hpp"

namespace selftune {

// Checks the dialog parameters against the descriptor (present, finite where a count, a factor or a
// sample period is needed, counts and sample periods within range). values[i] is the first element of parameter i (NULL when
// empty) and counts[i] its number of elements. Writes a message naming the block, the parameter and the
// value into msg and returns false on the first failure.
bool check_params(const BlockDescriptor& block, const double* const* values, const size_t* counts, char* msg,
                  int size);

} // namespace selftune
