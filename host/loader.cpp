// Finds a block's plug-in in the search path and opens it; each failure gets its own message.
#include "loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace selftune {

namespace {
std::string executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

// The folder of the host library's own file, wherever it was installed or moved to.
std::string host_library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&host_library_dir), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    const auto file = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return {};
    return file.parent_path().string();
}

std::vector<std::string> split_path(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ':') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}
} // namespace

std::vector<std::string> SearchPath::resolved() const {
    if (!dirs.empty()) return dirs;
    if (const char* env = std::getenv("SELFTUNE_BLOCK_PATH"); env && *env) {
        auto d = split_path(env);
        if (!d.empty()) return d;
    }
    std::vector<std::string> out{executable_dir()};
    if (std::string installed = installed_block_dir(); !installed.empty() && installed != out.front())
        out.push_back(installed);
    return out;
}

std::string installed_block_dir() {
    const std::string lib = host_library_dir();
    if (lib.empty()) return {};
    std::error_code ec;
    const auto dir = std::filesystem::path(lib) / SELFTUNE_BLOCK_DIR_FROM_LIBDIR;
    if (!std::filesystem::is_directory(dir, ec)) return {};
    return dir.lexically_normal().string();
}

namespace host {

bool valid_block_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Plugin load_plugin(const std::string& name, const SearchPath& path) {
    if (name.size() > 64) throw HostError("a block name has at most 64 characters; got one of " + std::to_string(name.size()));
    if (!valid_block_name(name))
        throw HostError("'" + name + "' is not a block name (letters, digits and underscores only)");
    const auto dirs = path.resolved();
    std::string file;
    for (const auto& d : dirs) {
        std::error_code ec;
        const auto candidate = std::filesystem::path(d) / (name + ".so");
        if (std::filesystem::is_regular_file(candidate, ec)) {
            file = std::filesystem::absolute(candidate, ec).string();
            break;
        }
    }
    if (file.empty()) {
        std::string where;
        for (const auto& d : dirs) where += (where.empty() ? "" : ", ") + d;
        throw HostError("no such block: '" + name + "' (no " + name + ".so in " + where + ")");
    }
    dlerror();
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        throw HostError("'" + file + "' is not a loadable plug-in: " + (why ? why : "unknown reason"));
    }
    Plugin p;
    p.handle = std::shared_ptr<void>(h, [](void* x) { dlclose(x); });
    p.path = file;
    void* sym = dlsym(h, "mexFunction");
    if (!sym) throw HostError("'" + file + "' has no mexFunction entry point: not a block plug-in");
    p.entry = reinterpret_cast<EntryPoint>(sym);
    return p;
}

} // namespace host
} // namespace selftune
