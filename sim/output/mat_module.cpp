// The module selftune_mat: the .mat writer over libmatio behind C entry points (mat_module.hpp), every
// failure returned as its kind and message, so no exception crosses into the loading program.
#include "output/mat_module.hpp"

#include <exception>
#include <stdexcept>

#include "output/mat_matio.hpp"
#include "selftune/version.hpp"

using namespace selftune::sim;

namespace {

// Runs f and turns what it throws into the return code; *msg is written only on failure. The order
// of the handlers matters: std::invalid_argument derives from std::logic_error, so with those two
// swapped a bad argument would come back as 3 instead of 2, and std::exception, the base of both,
// has to stay last.
template <class F>
int guarded(std::string* msg, F&& f) {
    try {
        f();
        return 0;
    } catch (const MatFileError& e) {
        *msg = e.what();
        return 1;
    } catch (const std::invalid_argument& e) {
        *msg = e.what();
        return 2;
    } catch (const std::logic_error& e) {
        *msg = e.what();
        return 3;
    } catch (const std::exception& e) {
        *msg = e.what();
        return 4;
    }
}

} // namespace

extern "C" {

// Found by name through dlsym, hence the C linkage and the default visibility. load_module
// compares the text with its own version string and records a problem when the two differ.
__attribute__((visibility("default"))) const char* selftune_mat_version() { return SELFTUNE_VERSION_STRING; }

__attribute__((visibility("default"))) int selftune_mat_write_file(const std::string* path,
                                                                   const std::vector<std::string>* names,
                                                                   const std::vector<std::vector<double>>* columns,
                                                                   const std::vector<MatScalar>* summary,
                                                                   const MatOptions* options, std::string* msg) {
    return guarded(msg, [&] { matio_write_file(*path, *names, *columns, *summary, *options); });
}

__attribute__((visibility("default"))) int selftune_mat_open(const std::string* path,
                                                             const std::vector<std::string>* names,
                                                             const MatOptions* options, void** writer,
                                                             std::string* msg) {
    // *writer is assigned only after the constructor has returned, so on failure it keeps its old
    // value and there is no writer to close.
    return guarded(msg, [&] { *writer = new MatioWriter(*path, *names, *options); });
}

__attribute__((visibility("default"))) int selftune_mat_append(void* writer, const double* row, std::size_t n,
                                                               std::string* msg) {
    // The span views the caller's n doubles without copying them, so row must stay valid until the
    // call returns.
    return guarded(msg, [&] { static_cast<MatioWriter*>(writer)->append(std::span<const double>(row, n)); });
}

__attribute__((visibility("default"))) int selftune_mat_finish(void* writer, const std::vector<MatScalar>* summary,
                                                               std::string* msg) {
    return guarded(msg, [&] { static_cast<MatioWriter*>(writer)->finish(*summary); });
}

// Ends the life of a writer made by selftune_mat_open, so the pointer must not be used or closed
// again; null does nothing.
__attribute__((visibility("default"))) void selftune_mat_close(void* writer) {
    delete static_cast<MatioWriter*>(writer);
}

} // extern "C"
