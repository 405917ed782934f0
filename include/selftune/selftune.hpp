// The whole public C++ API of selftune in one include.
#pragma once

#include "selftune/block.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/errors.hpp"
#include "selftune/interrupts.hpp"
#include "selftune/limits.hpp"
#include "selftune/simulator.hpp"
#include "selftune/studies.hpp"
#include "selftune/version.hpp"
#include "selftune/watched_run.hpp"
