// The Block handle is public: its declaration lives in include/selftune/block.hpp.
#pragma once

#include "selftune/block.hpp"
