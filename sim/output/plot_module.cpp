// The plot module's entry points over the PLplot drawing (plot.cpp); no exception crosses the boundary.
#include "output/plot_module.hpp"

#include <cstdio>
#include <exception>

#include "selftune/version.hpp"

namespace {
// Exposes the format check and the plot writer as C functions that can be looked up by name,
// turning exceptions derived from std::exception into status codes. The caller owns msg; failed
// cuts the exception's text to fit size bytes and passes the status through, while on success msg
// is left untouched.
int failed(const std::exception& e, int status, char* msg, int size) {
    std::snprintf(msg, static_cast<size_t>(size), "%s", e.what());
    return status;
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) const char* selftune_plot_version() { return SELFTUNE_VERSION_STRING; }

__attribute__((visibility("default"))) int selftune_plot_check(const char* format, char* msg, int size) {
    try {
        selftune::sim::check_plot_format(format);
        return 0;
    } catch (const selftune::sim::ScenarioError& e) {
        // This handler has to stand before the general one, which would also catch a ScenarioError
        // and report 2.
        return failed(e, 1, msg, size);
    } catch (const std::exception& e) {
        return failed(e, 2, msg, size);
    }
}

__attribute__((visibility("default"))) int selftune_plot_write(std::FILE* file, const char* path, const char* format, const char* title,
                                                               const selftune::sim::PlotBuffer* buf,
                                                               const selftune::sim::Wiring* w,
                                                               const selftune::sim::Scenario* s, char* msg, int size) {
    try {
        // Picks the overload; path is only read when file is null.
        if (file)
            selftune::sim::write_plot(file, format, title, *buf, *w, *s);
        else
            selftune::sim::write_plot(path, format, title, *buf, *w, *s);
        return 0;
    } catch (const selftune::sim::ScenarioError& e) {
        return failed(e, 1, msg, size);
    } catch (const std::exception& e) {
        return failed(e, 2, msg, size);
    }
}

} // extern "C"
