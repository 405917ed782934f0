// Finding and loading the simulator's optional modules, relative to the file that holds this code.
#include "output/module_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "selftune/version.hpp"

namespace selftune::sim {

namespace {

std::vector<std::filesystem::path> module_candidates(const char* file) {
    Dl_info info{};
    std::filesystem::path here = ".";
    if (dladdr(reinterpret_cast<void*>(&module_candidates), &info) != 0 && info.dli_fname) {
        std::error_code ec;
        // In the program itself (not a shared library) the loader names the file as the program was
        // started: a bare name found on the PATH says nothing of its folder, which the kernel knows.
        const std::string name = info.dli_fname;
        const auto f = name.find('/') == std::string::npos ? std::filesystem::canonical("/proc/self/exe", ec)
                                                           : std::filesystem::canonical(name, ec);
        if (!ec) here = f.parent_path();
    }
    return {here / file, here / "selftune" / file,
            (here / SELFTUNE_LIBDIR_FROM_BINDIR / "selftune" / file).lexically_normal()};
}

} // namespace

void* LoadedModule::symbol(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

LoadedModule load_module(const char* file, const char* what, const char* version_symbol) {
    LoadedModule m;
    std::string looked;
    for (const auto& path : module_candidates(file)) {
        std::error_code ec;
        looked += (looked.empty() ? "" : ", ") + path.string();
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        m.path = path.string();
        m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m.handle) {
            const char* why = dlerror();
            m.problem = std::string("the ") + what + " module " + m.path + " cannot be loaded: " +
                        (why ? why : "unknown reason");
            return m;
        }
        using VersionFn = const char* (*)();
        const auto version = reinterpret_cast<VersionFn>(m.symbol(version_symbol));
        if (!version)
            m.problem = std::string("the ") + what + " module " + m.path + " is not selftune's " + what + " module";
        else if (std::string(version()) != SELFTUNE_VERSION_STRING)
            m.problem = std::string("the ") + what + " module " + m.path + " belongs to selftune " + version() +
                        ", not " + SELFTUNE_VERSION_STRING;
        return m;
    }
    m.problem = std::string("the ") + what + " module " + file + " is not installed (looked in " + looked + ")";
    return m;
}

} // namespace selftune::sim
