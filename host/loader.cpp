// Finds a block's plug-in in the search path and opens it; each failure gets its own message.
#include "loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "call_guard.hpp"
#include "messages.hpp"
#include "run_record.hpp"

namespace selftune {

namespace {
std::string executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

constexpr const char* kAbsent = "absent";

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// Why the plug-in file `file` cannot be opened: kAbsent when there is nothing of that name, "" when it is
// (or links to) a regular file, else what was found. Decided from lstat and stat alone, never by opening
// the file: dlopen on a FIFO would block until someone writes into it.
std::string why_not_loadable(const std::string& file) {
    struct stat link {};
    if (::lstat(file.c_str(), &link) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return kAbsent;
        return std::string("cannot be examined: ") + std::strerror(errno);
    }
    if (S_ISLNK(link.st_mode)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(file, ec);
        const std::string to = ec ? std::string() : " to '" + host::printable(target.string()) + "'";
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            if (errno == ELOOP) return "is a symbolic link" + to + " in a loop of symbolic links: it leads to no file";
            if (errno == ENOENT || errno == ENOTDIR)
                return "is a dangling symbolic link" + to + ": its target does not exist";
            return "is a symbolic link" + to + " whose target cannot be examined: " + std::strerror(errno);
        }
        if (S_ISREG(st.st_mode)) return "";
        return "is a symbolic link" + to + ", which is " + file_kind(st.st_mode) + ", not a shared library";
    }
    if (S_ISREG(link.st_mode)) return "";
    return std::string("is ") + file_kind(link.st_mode) + ", not a shared library";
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

// The plug-ins opened so far, by file (see load_plugin). Never destroyed: a block of a static object may
// still be running its plug-in while the process ends.
struct OpenPlugin {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    host::Plugin plugin;
    bool same_file(const struct stat& st) const {
        return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
};
std::unordered_map<std::string, OpenPlugin>& open_plugins() {
    static auto* open = new std::unordered_map<std::string, OpenPlugin>;
    return *open;
}
std::mutex& open_mutex() {
    static auto* m = new std::mutex;
    return *m;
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

std::string locate_block(const std::string& name, const SearchPath& path) { return host::load_plugin(name, path).path; }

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
        throw HostError("'" + host::printable(name) + "' is not a block name (letters, digits and underscores only)");
    const auto dirs = path.resolved();
    std::string file;
    std::string found; // what stood in the way, folder by folder
    std::string missing;
    for (const auto& d : dirs) {
        const std::string candidate = (std::filesystem::path(d) / (name + ".so")).string();
        const std::string why = why_not_loadable(candidate);
        if (why.empty()) {
            std::error_code ec;
            file = std::filesystem::absolute(candidate, ec).string();
            if (ec) file = candidate;
            break;
        }
        if (why == kAbsent)
            missing += (missing.empty() ? "" : ", ") + d;
        else
            found += (found.empty() ? "" : "; ") + ("'" + host::printable(candidate) + "' " + why);
    }
    if (file.empty()) {
        if (found.empty())
            throw HostError("no such block: '" + name + "' (no " + name + ".so in " + missing + ")");
        throw HostError("block '" + name + "' cannot be loaded: " + found +
                        (missing.empty() ? "" : "; no " + name + ".so in " + missing));
    }
    // A plug-in once opened stays open for the life of the process, for every later block of it: a
    // process that runs the same blocks again and again (a loop of runs in Python, a study) pays for
    // dlopen and its relocations once. The file is known by its path and, so that a plug-in rebuilt or
    // replaced on disk is opened afresh, by its device, inode, size and modification time.
    note_plugin(name);
    install_exit_guard();
    struct stat st {};
    const bool identified = ::stat(file.c_str(), &st) == 0;
    const std::lock_guard lock(open_mutex());
    auto& open = open_plugins();
    if (const auto it = open.find(file); it != open.end()) {
        if (identified && it->second.same_file(st)) return it->second.plugin;
        // Let the old file go first: while it is open, dlopen of the same path gives it back.
        open.erase(it);
    }
    dlerror();
    // A plug-in's constructors run inside dlopen: ending the process there is caught as in any other call.
    void* h = nullptr;
    {
        const CallGuard loading(name.c_str(), "loading");
        h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!h) {
        const char* why = dlerror();
        throw HostError(name + ": '" + file + "' is not a loadable plug-in: " +
                        host::printable(why ? why : "unknown reason"));
    }
    Plugin p;
    p.handle = std::shared_ptr<void>(h, [](void* x) { dlclose(x); });
    p.path = file;
    void* sym = dlsym(h, "mexFunction");
    if (!sym) throw HostError(name + ": '" + file + "' has no mexFunction entry point: not a block plug-in");
    p.entry = reinterpret_cast<EntryPoint>(sym);
    if (identified) open[file] = OpenPlugin{st.st_dev, st.st_ino, st.st_size, st.st_mtim, p};
    return p;
}

} // namespace host
} // namespace selftune
