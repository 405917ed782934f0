// FMU archives: written with libzip; read back entry by entry from the central directory's own bytes, so
// that what libzip would not tell (the version needed, the flags, the entry's file type) is checked too.
#include "zip_archive.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace selftune::fmi {

namespace {

std::runtime_error zip_failure(const std::string& path, const std::string& what, zip_t* z) {
    return std::runtime_error(path + ": " + what + ": " + (z ? zip_strerror(z) : "unknown error"));
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The unpacked folders of the running program, for removal when SIGINT or SIGTERM ends it (destructors do
// not run then). Each list is complete before anything it names is created and never changes after: the
// files, then the folders deepest first, then the folder itself, as NUL-terminated paths. The handler only
// unlinks and removes folders (both async-signal-safe), then ends the program by the same signal.
struct CleanupList {
    std::vector<char> paths;
    size_t count = 0;
};
constexpr size_t kCleanupSlots = 256;
std::atomic<const CleanupList*> g_cleanup[kCleanupSlots];
std::atomic<bool> g_cleaning{false};
struct sigaction g_previous_int, g_previous_term;

void remove_unpacked(int sig) {
    g_cleaning.store(true);
    for (auto& slot : g_cleanup) {
        const CleanupList* l = slot.load();
        if (!l) continue;
        const char* p = l->paths.data();
        for (size_t i = 0; i < l->count; ++i) {
            if (::unlink(p) != 0) ::rmdir(p);
            while (*p) ++p;
            ++p;
        }
    }
    ::sigaction(sig, sig == SIGINT ? &g_previous_int : &g_previous_term, nullptr);
    ::raise(sig);
}

// Installed once, and only where the program left the signal's default (ending it) in place: a program
// that handles the signal itself ends in order, and the destructors remove the folders.
void install_cleanup_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = remove_unpacked;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction& previous = sig == SIGINT ? g_previous_int : g_previous_term;
            if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
                !(previous.sa_flags & SA_SIGINFO))
                ::sigaction(sig, &sa, nullptr);
        }
    });
}

// The list of what unpacking `records` into `dir` creates; registered, or null when every slot is taken
// (then only the destructor removes the folder).
const CleanupList* register_cleanup(const std::string& dir, const std::vector<EntryRecord>& records) {
    install_cleanup_handlers();
    auto list = std::make_unique<CleanupList>();
    std::vector<std::string> files, folders;
    for (const EntryRecord& r : records) {
        if (!r.name.empty() && r.name.back() != '/') files.push_back(dir + "/" + r.name);
        for (size_t slash = r.name.find('/'); slash != std::string::npos; slash = r.name.find('/', slash + 1))
            folders.push_back(dir + "/" + r.name.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    // Deeper folders first: a longer path with more separators comes before its parents.
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    folders.push_back(dir);
    for (const std::vector<std::string>* group : {&files, &folders})
        for (const std::string& p : *group) {
            list->paths.insert(list->paths.end(), p.begin(), p.end());
            list->paths.push_back('\0');
            ++list->count;
        }
    for (auto& slot : g_cleanup) {
        const CleanupList* empty = nullptr;
        if (slot.compare_exchange_strong(empty, list.get())) return list.release();
    }
    return nullptr;
}

void unregister_cleanup(const CleanupList* list) {
    if (!list) return;
    for (auto& slot : g_cleanup) {
        const CleanupList* mine = list;
        if (slot.compare_exchange_strong(mine, nullptr)) break;
    }
    // A handler removing the folders on another thread may still read the list; the program is ending.
    if (g_cleaning.load()) {
        for (;;) ::pause();
    }
    delete list;
}

} // namespace

void write_archive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    int err = 0;
    // libzip writes a temporary file beside `path` and renames it over `path` only when all is written.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        const std::string msg = path + ": cannot create the archive: " + zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(msg);
    }
    for (const ArchiveEntry& entry : entries) {
        zip_source_t* src = entry.source.empty()
                                ? zip_source_buffer(z, entry.text.data(), entry.text.size(), 0)
                                : zip_source_file(z, entry.source.c_str(), 0, -1);
        if (!src) {
            const auto e = zip_failure(path, "cannot read " + (entry.source.empty() ? entry.name : entry.source), z);
            zip_discard(z);
            throw e;
        }
        const zip_int64_t index = zip_file_add(z, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            const auto e = zip_failure(path, "cannot add " + entry.name, z);
            zip_discard(z);
            throw e;
        }
        const zip_uint32_t mode = (entry.executable ? 0100755u : 0100644u) << 16;
        // Deflate at level 1: the binaries carry their debugging information, which the default level
        // packs only a sixth smaller at fifteen times the time.
        if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0 ||
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode) != 0) {
            const auto e = zip_failure(path, "cannot set up " + entry.name, z);
            zip_discard(z);
            throw e;
        }
    }
    if (zip_close(z) != 0) {
        const auto e = zip_failure(path, "cannot write the archive", z);
        zip_discard(z);
        throw e;
    }
}

std::vector<EntryRecord> read_central_directory(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The end-of-central-directory record is the last 22 bytes plus a comment of at most 65535.
    const std::streamoff tail = std::min<std::streamoff>(size, 22 + 65535);
    std::vector<unsigned char> buf(static_cast<size_t>(tail));
    in.seekg(size - tail);
    in.read(reinterpret_cast<char*>(buf.data()), tail);
    if (!in) throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    std::streamoff eocd = -1;
    for (std::streamoff i = tail - 22; i >= 0; --i) {
        if (le32(&buf[static_cast<size_t>(i)]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0) throw std::runtime_error(path + ": not a zip archive (no end of central directory)");
    const unsigned char* e = &buf[static_cast<size_t>(eocd)];
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10))
        throw std::runtime_error(path + ": a split or spanned archive");
    const uint32_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    if (count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu)
        throw std::runtime_error(path + ": a ZIP64 archive");
    if (static_cast<std::streamoff>(cd_offset) + cd_size > size)
        throw std::runtime_error(path + ": the central directory lies past the end of the file");
    std::vector<unsigned char> cd(cd_size);
    in.seekg(cd_offset);
    in.read(reinterpret_cast<char*>(cd.data()), cd_size);
    if (!in) throw std::runtime_error(path + ": cannot read the central directory");
    std::vector<EntryRecord> out;
    size_t p = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (p + 46 > cd.size() || le32(&cd[p]) != 0x02014b50u)
            throw std::runtime_error(path + ": central directory entry " + std::to_string(k + 1) + " is damaged");
        const unsigned char* h = &cd[p];
        EntryRecord r;
        r.made_by = le16(h + 4);
        r.version_needed = le16(h + 6);
        r.flags = le16(h + 8);
        r.method = le16(h + 10);
        r.compressed_size = le32(h + 20);
        r.size = le32(h + 24);
        const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        r.external_attributes = le32(h + 38);
        if (p + 46 + name_len + extra_len + comment_len > cd.size())
            throw std::runtime_error(path + ": central directory entry " + std::to_string(k + 1) + " is damaged");
        r.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        p += 46 + name_len + extra_len + comment_len;
        out.push_back(std::move(r));
    }
    return out;
}

std::string unsafe_entry_reason(const EntryRecord& e) {
    if (e.name.empty()) return "has an empty name";
    if (e.name.find('\\') != std::string::npos) return "has a backslash in its name";
    if (e.name.find('\0') != std::string::npos) return "has a NUL in its name";
    if (e.name.front() == '/') return "is an absolute path";
    if (e.name.size() > 1 && e.name[1] == ':') return "is an absolute path";
    size_t start = 0;
    while (start <= e.name.size()) {
        size_t end = e.name.find('/', start);
        if (end == std::string::npos) end = e.name.size();
        const std::string part = e.name.substr(start, end - start);
        if (part == "..") return "escapes the folder it is unpacked into";
        if (part.empty() && end != e.name.size()) return "has an empty path component";
        start = end + 1;
    }
    const unsigned host = e.made_by >> 8;
    const uint32_t mode = e.external_attributes >> 16;
    if (host == 3 && mode != 0) { // made on Unix: the file type is in the upper half
        const uint32_t type = mode & 0170000u;
        if (type == 0120000u) return "is a symbolic link";
        // Permission bits without a file type (as Python's zipfile writes them) are a plain file.
        if (type != 0 && type != 0100000u && type != 0040000u) return "is neither a file nor a folder";
    }
    if (e.flags & 0x1u) return "is encrypted";
    if (e.method != 0 && e.method != 8) return "is compressed with method " + std::to_string(e.method);
    return {};
}

UnpackedArchive::UnpackedArchive(const std::string& archive, uint64_t max_bytes) {
    const std::vector<EntryRecord> records = read_central_directory(archive);
    if (records.size() > kMaxEntries)
        throw std::runtime_error(archive + ": holds " + std::to_string(records.size()) + " entries, more than " +
                                 std::to_string(kMaxEntries));
    uint64_t declared = 0;
    for (const EntryRecord& r : records) {
        if (std::string why = unsafe_entry_reason(r); !why.empty())
            throw std::runtime_error(archive + ": entry '" + r.name + "' " + why);
        declared += r.size;
    }
    // An archive that says it unpacks to more is refused before anything is written.
    if (declared > max_bytes)
        throw std::runtime_error(archive + ": unpacks to more than " + std::to_string(max_bytes) +
                                 " bytes (its entries declare " + std::to_string(declared) + ")");

    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        const std::string msg = archive + ": cannot open the archive: " + zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(msg);
    }
    std::unique_ptr<zip_t, int (*)(zip_t*)> zip_guard(z, zip_close);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || static_cast<uint64_t>(n) != records.size())
        throw std::runtime_error(archive + ": the archive's directories disagree on the number of entries");

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/selftune-fmu-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error(archive + ": cannot make a temporary folder: " + std::strerror(errno));
    dir_ = templ;
    cleanup_ = register_cleanup(dir_, records);
    try {
        uint64_t total = 0;
        std::vector<char> buf(1 << 16);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* name_c = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            const std::string name = name_c ? name_c : "";
            if (name != records[static_cast<size_t>(i)].name)
                throw std::runtime_error(archive + ": entry " + std::to_string(i + 1) +
                                         " is named differently in the local header and the directory");
            // Folders on the way, made by us (no entry can be a link, so none is followed).
            for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
                const std::string folder = dir_ + "/" + name.substr(0, slash);
                if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                    throw std::runtime_error(archive + ": cannot make " + folder + ": " + std::strerror(errno));
            }
            if (name.back() == '/') continue;
            const bool exec = ((records[static_cast<size_t>(i)].external_attributes >> 16) & 0100u) != 0;
            const std::string target = dir_ + "/" + name;
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  exec ? 0700 : 0600);
            if (fd < 0)
                throw std::runtime_error(archive + ": entry '" + name + "' cannot be written" +
                                         (errno == EEXIST ? " (it comes twice)" : ": " + std::string(std::strerror(errno))));
            std::unique_ptr<int, void (*)(int*)> fd_guard(new int(fd), [](int* p) {
                ::close(*p);
                delete p;
            });
            zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
            if (!f) throw zip_failure(archive, "cannot read entry '" + name + "'", z);
            std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_guard(f, zip_fclose);
            for (;;) {
                const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
                if (got < 0) throw std::runtime_error(archive + ": entry '" + name + "' is damaged: " +
                                                      zip_file_strerror(f));
                if (got == 0) break;
                total += static_cast<uint64_t>(got);
                if (total > max_bytes)
                    throw std::runtime_error(archive + ": unpacks to more than " + std::to_string(max_bytes) +
                                             " bytes");
                for (zip_int64_t done = 0; done < got;) {
                    const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got - done));
                    if (w < 0) throw std::runtime_error(target + ": cannot write: " + std::strerror(errno));
                    done += w;
                }
            }
        }
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        unregister_cleanup(static_cast<const CleanupList*>(cleanup_));
        throw;
    }
}

UnpackedArchive::~UnpackedArchive() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unregister_cleanup(static_cast<const CleanupList*>(cleanup_));
}

} // namespace selftune::fmi
