// The entry points of the .mat module selftune_mat: the simulator loads it (mat_loader.cpp) at the first
// .mat file, so that runs without one never load libmatio, HDF5 and the libraries behind them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "output/mat_file.hpp"

extern "C" {
// The selftune version the module was built with: the C++ types below cross the boundary as they are, so
// the module and the simulator must come from the same build.
using SelftuneMatVersionFn = const char* (*)();
// Each returns 0 when done, else the kind of the failure with its message in *msg: 1 MatFileError,
// 2 std::invalid_argument, 3 std::logic_error, 4 any other.
using SelftuneMatWriteFileFn = int (*)(const std::string* path, const std::vector<std::string>* names,
                                       const std::vector<std::vector<double>>* columns,
                                       const std::vector<selftune::sim::MatScalar>* summary,
                                       const selftune::sim::MatOptions* options, std::string* msg);
using SelftuneMatOpenFn = int (*)(const std::string* path, const std::vector<std::string>* names,
                                  const selftune::sim::MatOptions* options, void** writer, std::string* msg);
using SelftuneMatAppendFn = int (*)(void* writer, const double* row, std::size_t n, std::string* msg);
using SelftuneMatFinishFn = int (*)(void* writer, const std::vector<selftune::sim::MatScalar>* summary,
                                    std::string* msg);
using SelftuneMatCloseFn = void (*)(void* writer);
}
