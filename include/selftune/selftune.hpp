// The whole public C++ API of selftune in one include.
#pragma once

#include "selftune/block.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/errors.hpp"
#include "selftune/simulator.hpp"
#include "selftune/version.hpp"
