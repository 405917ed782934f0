// The result publisher: exclusive temporary files in the output folder, checked writes, all files or none;
// and the SIGINT/SIGTERM handling that removes what a stopped run was writing.
#include "output/publisher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <climits>
#include <new>
#include <random>

namespace selftune::sim {

volatile std::sig_atomic_t interrupt_detail::received = 0;

namespace {

// --- signals -------------------------------------------------------------------------------------------

volatile std::sig_atomic_t& g_signal = interrupt_detail::received; // the signal received, 0 if none
volatile std::sig_atomic_t g_committing = 0; // renames in progress: a signal only waits

// Temporary files the handler may remove: fixed storage, so the handler reads it without allocating. A slot
// is free (0), being filled by the thread that claimed it (1) or holds a name (2); claims are atomic, so
// publishers on several threads (a sweep keeping each run's files) never share a slot, and a lock-free
// atomic is safe to read in the handler.
enum : int { kSlotFree = 0, kSlotFilling = 1, kSlotHeld = 2 };
struct TempSlot {
    std::atomic<int> state{kSlotFree};
    int dirfd = -1;
    char name[256] = {};
    // Where the folder is, for a watching parent process, which holds no descriptor of it: its path when
    // the file was created and its identity, so that a folder put under that path since is left alone.
    dev_t folder_dev = 0;
    ino_t folder_ino = 0;
    char folder[PATH_MAX] = {};
    bool lock = false; // the folder's lock file: removed only by whoever can take the lock
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
constexpr int kSlots = 32;
TempSlot g_own_slots[kSlots];
TempSlot* g_slots = g_own_slots; // or the table shared with a watcher (place_temp_table)
bool g_slots_shared = false;

int register_temp(int dirfd, const std::string& name, bool lock = false) {
    if (name.size() >= sizeof g_slots[0].name) return -1;
    for (int i = 0; i < kSlots; ++i) {
        TempSlot& slot = g_slots[i];
        int expected = kSlotFree;
        if (!slot.state.compare_exchange_strong(expected, kSlotFilling)) continue;
        slot.dirfd = dirfd;
        slot.lock = lock;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.folder[0] = '\0';
        if (g_slots_shared) {
            struct stat st {};
            const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
            const ssize_t n = ::readlink(self.c_str(), slot.folder, sizeof slot.folder - 1);
            if (n > 0 && ::fstat(dirfd, &st) == 0) {
                slot.folder[n] = '\0';
                slot.folder_dev = st.st_dev;
                slot.folder_ino = st.st_ino;
            } else {
                slot.folder[0] = '\0';
            }
        }
        slot.state.store(kSlotHeld);
        return i;
    }
    return -1; // more files than slots: those are removed on unwinding only
}

void unregister_temp(int& slot) {
    if (slot >= 0) g_slots[slot].state.store(kSlotFree);
    slot = -1;
}

// SIGINT and SIGTERM counted by how they came: sent to this process itself, or passed on by the watcher
// that started it. A signal sent to the whole process group reaches the process both ways, one copy a
// little after the other; the later copy is the same request, whether or not the first has been acted on
// (the controller acts on it and publishes), and is dropped.
volatile std::sig_atomic_t g_direct[2] = {0, 0}, g_passed_on[2] = {0, 0};

extern "C" void on_interrupt(int sig, siginfo_t* info, void*) {
    const bool passed_on = info && info->si_code == SI_QUEUE && info->si_pid == ::getppid() &&
                           info->si_value.sival_int == kPassedOnSignal;
    const int k = sig == SIGINT ? 0 : 1;
    volatile std::sig_atomic_t& count = passed_on ? g_passed_on[k] : g_direct[k];
    const std::sig_atomic_t other = passed_on ? g_direct[k] : g_passed_on[k];
    count = count + 1;
    if (count <= other) return; // the copy of one that came the other way
    if (g_signal != 0 && !g_committing) {
        // The first signal has not been acted on: remove what is being written and end now.
        for (int i = 0; i < kSlots; ++i)
            if (g_slots[i].state.load() == kSlotHeld) unlinkat(g_slots[i].dirfd, g_slots[i].name, 0);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_signal = sig;
}

struct CommitScope {
    CommitScope() { g_committing = 1; }
    ~CommitScope() { g_committing = 0; }
};

// --- names ---------------------------------------------------------------------------------------------

std::string host_name() {
    struct utsname u {};
    std::string h = uname(&u) == 0 ? u.nodename : "";
    if (h.empty()) h = "localhost";
    if (h.size() > 64) h.resize(64);
    for (char& c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) c = '_';
    return h;
}

std::string random_chars(size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    ssize_t got = getrandom(bytes, n, GRND_NONBLOCK);
    if (got != static_cast<ssize_t>(n)) {
        // No entropy yet (early boot): a seeded engine still gives names nobody can rely on guessing,
        // and exclusive creation keeps even a guessed one safe.
        thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned long long>(getpid()));
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(rng());
    }
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[bytes[i] % 62];
    return s;
}

// The process whose pid the temporary files carry: this one, or the watcher that started it (which lives
// as long as this process and is the one its caller waits for).
pid_t g_owner_pid = 0;

// What a temporary file carries to show that a publisher made it: an extended attribute naming the
// process that created it, as its name does. A file of the same name's shape without it (a user's own) is
// never taken for a leftover. On a file system without user attributes nothing is marked, and leftovers
// there stay.
constexpr const char* kMarkAttribute = "user.selftune.temporary";

void mark_temporary(int fd, const std::string& owner) {
    (void)::fsetxattr(fd, kMarkAttribute, owner.data(), owner.size(), 0);
}

// The entry is a regular file of this user, marked by the process `owner` ("<pid>@<host>"; empty: by any
// process, as a result file moved aside is marked by the one that wrote it), and still the file that was
// checked when it is removed: unlinked only then.
bool unlink_marked(int dirfd, const std::string& entry, const std::string& owner) {
    const int fd = ::openat(dirfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat held {};
    char mark[256];
    const ssize_t n = ::fgetxattr(fd, kMarkAttribute, mark, sizeof mark);
    const bool ours = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && n > 0 &&
                      (owner.empty() || std::string(mark, static_cast<size_t>(n)) == owner);
    ::close(fd);
    struct stat named {};
    if (!ours || ::fstatat(dirfd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev)
        return false;
    return ::unlinkat(dirfd, entry.c_str(), 0) == 0;
}

// ".<name>.<6 characters>.<pid>@<host>.<part|old>" of this host and a process that no longer exists; the
// "<pid>@<host>" it names in `owner`.
bool is_dead_leftover(const std::string& entry, const std::string& host, std::string& owner) {
    if (entry.size() < 2 || entry[0] != '.') return false;
    std::string rest;
    if (entry.ends_with(".part")) rest = entry.substr(0, entry.size() - 5);
    else if (entry.ends_with(".old")) rest = entry.substr(0, entry.size() - 4);
    else return false;
    const size_t at = rest.rfind('@');
    if (at == std::string::npos || rest.substr(at + 1) != host) return false;
    const size_t dot = rest.rfind('.', at);
    if (dot == std::string::npos || dot < 8 || at - dot < 2) return false;
    const std::string pid_text = rest.substr(dot + 1, at - dot - 1);
    if (!std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid_text.size() > 9)
        return false;
    // The six random characters, between two dots, before the pid.
    if (rest[dot - 7] != '.') return false;
    const long pid = std::stol(pid_text);
    if (pid <= 1 || pid == getpid() || pid == g_owner_pid) return false;
    owner = rest.substr(dot + 1);
    return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// Removes an entry of an open folder, a folder with everything in it, never following a link (a link is
// removed itself).
void remove_tree(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> entries;
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
        for (const std::string& e : entries) remove_tree(::dirfd(d), e.c_str());
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

constexpr const char* kLockName = ".selftune.lock";

} // namespace

std::string temp_owner() { return std::to_string(g_owner_pid ? g_owner_pid : getpid()) + "@" + host_name(); }

std::size_t temp_table_size() { return sizeof(TempSlot) * kSlots; }

void place_temp_table(void* shared, pid_t owner) {
    g_slots = new (shared) TempSlot[kSlots];
    g_slots_shared = true;
    g_owner_pid = owner;
}

int remove_temps_left(void* shared) noexcept {
    auto* slots = static_cast<TempSlot*>(shared);
    int removed = 0;
    for (int i = 0; i < kSlots; ++i) {
        const TempSlot& s = slots[i];
        if (s.state.load() != kSlotHeld || s.folder[0] == '\0') continue;
        const int fd = ::open(s.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {}, entry {};
        if (::fstat(fd, &st) == 0 && st.st_dev == s.folder_dev && st.st_ino == s.folder_ino &&
            ::fstatat(fd, s.name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            if (s.lock) {
                // Another sweep may have taken the lock since: the file goes only while this one holds it.
                const int lock_fd = ::openat(fd, s.name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                struct stat held {};
                if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock_fd, &held) == 0 &&
                    held.st_dev == entry.st_dev && held.st_ino == entry.st_ino && ::unlinkat(fd, s.name, 0) == 0)
                    ++removed;
                if (lock_fd >= 0) ::close(lock_fd);
            } else {
                // A temporary folder (a sweep's runs) goes with everything in it.
                if (S_ISDIR(entry.st_mode)) remove_tree(fd, s.name);
                else ::unlinkat(fd, s.name, 0);
                ++removed;
            }
        }
        ::close(fd);
    }
    return removed;
}

// --- OutputFile ----------------------------------------------------------------------------------------

ssize_t OutputFile::cookie_write(void* cookie, const char* buf, size_t size) {
    auto* f = static_cast<OutputFile*>(cookie);
    if (f->discarding_) return static_cast<ssize_t>(size);
    if (f->error_) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n;
        if (const int e = f->owner_->fault("write")) {
            errno = e;
            n = -1;
        } else {
            n = ::write(f->fd_, buf + done, size - done);
        }
        if (n < 0 && errno == EINTR && !g_signal) continue;
        if (n <= 0) {
            f->error_ = n == 0 ? EIO : errno;
            return static_cast<ssize_t>(done); // fopencookie: fewer bytes than asked is a failed write
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int OutputFile::cookie_close(void* cookie) {
    static_cast<OutputFile*>(cookie)->stream_ = nullptr;
    return 0;
}

// --- Publisher -----------------------------------------------------------------------------------------

Publisher::Publisher(const std::filesystem::path& dir, FaultHook hook) : dir_(dir), hook_(std::move(hook)) {
    std::error_code ec;
    // The folders that do not exist yet, so that a failed run leaves none of them behind.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir_; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) break;
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    if (!missing.empty()) {
        if (const int e = fault("mkdir")) ec = std::error_code(e, std::generic_category());
        else std::filesystem::create_directories(dir_, ec);
        if (ec) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::rmdir(it->c_str());
            throw PublishError("cannot create the output folder " + dir_.string() + ": " + ec.message());
        }
        created_dirs_ = std::move(missing);
    }
    if (const int e = fault("open")) {
        errno = e;
        dirfd_ = -1;
    } else {
        dirfd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dirfd_ < 0) {
        const int e = errno;
        for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(it->c_str());
        throw PublishError("cannot open the output folder " + dir_.string() + ": " + std::strerror(e));
    }
    remove_leftovers();
}

Publisher::Publisher(const Inside& at, FaultHook hook) : dir_(at.shown), hook_(std::move(hook)) {
    int r;
    if (const int e = fault("mkdir")) {
        errno = e;
        r = -1;
    } else {
        r = ::mkdirat(at.parent_fd, at.name.c_str(), 0777);
    }
    if (r != 0) throw PublishError("cannot create the output folder " + dir_.string() + ": " + std::strerror(errno));
    if (const int e = fault("open")) {
        errno = e;
        dirfd_ = -1;
    } else {
        dirfd_ = ::openat(at.parent_fd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dirfd_ < 0) {
        const int e = errno;
        ::unlinkat(at.parent_fd, at.name.c_str(), AT_REMOVEDIR);
        throw PublishError("cannot open the output folder " + dir_.string() + ": " + std::strerror(e));
    }
    parent_fd_ = at.parent_fd;
    inside_name_ = at.name;
}

Publisher::~Publisher() {
    unregister_temp(lock_slot_);
    if (lock_fd_ >= 0) {
        // Removed while still held: whoever opened it meanwhile finds the name gone once it has the lock,
        // and takes the new file instead.
        ::unlinkat(dirfd_, kLockName, 0);
        ::close(lock_fd_);
    }
    discard();
    if (dirfd_ >= 0) ::close(dirfd_);
}

int Publisher::create_folder(const std::string& name) {
    Folder f{name, {}, -1};
    for (int attempt = 0;; ++attempt) {
        f.temp = unique_name(name, ".part");
        int r;
        if (const int e = fault("mkdir")) {
            errno = e;
            r = -1;
        } else {
            r = ::mkdirat(dirfd_, f.temp.c_str(), 0777);
        }
        if (r == 0) break;
        if (errno != EEXIST || attempt == 100) fail("cannot create a temporary folder for", name, errno);
    }
    f.fd = ::openat(dirfd_, f.temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
        const int e = errno;
        ::unlinkat(dirfd_, f.temp.c_str(), AT_REMOVEDIR);
        fail("cannot open a temporary folder for", name, e);
    }
    f.slot = register_temp(dirfd_, f.temp);
    folders_.push_back(std::move(f));
    return folders_.back().fd;
}

std::string Publisher::temp_path(const OutputFile& f) const {
    if (f.fd_ >= 0) return "/proc/self/fd/" + std::to_string(f.fd_);
    return folder_path() + "/" + f.temp_;
}

std::string Publisher::folder_path() const { return "/proc/self/fd/" + std::to_string(dirfd_); }

void Publisher::lock(const std::string& owner) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::openat(dirfd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot create the lock file", kLockName, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK)
                throw PublishError("another " + owner + " is writing into " + dir_.string() + " (it holds " +
                                   path_of(kLockName) + "); wait for it to end or choose another folder");
            fail("cannot lock", kLockName, e);
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::fstatat(dirfd_, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock_fd_ = fd;
            lock_slot_ = register_temp(dirfd_, kLockName, true);
            return;
        }
        ::close(fd); // its holder removed it while this one opened it: the file under the name now counts
    }
    fail("cannot lock", kLockName, EAGAIN);
}

void Publisher::fail(const std::string& what, const std::string& name, int err) const {
    throw PublishError(what + " " + path_of(name) + ": " + std::strerror(err));
}

std::string Publisher::unique_name(const std::string& name, const char* suffix) const {
    return "." + name + "." + random_chars(6) + "." + temp_owner() + suffix;
}

void Publisher::remove_leftovers() {
    const int fd = ::dup(dirfd_);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const std::string host = host_name();
    std::vector<std::pair<std::string, std::string>> dead; // entry, the process it names
    std::string owner;
    while (const dirent* e = ::readdir(d))
        if (is_dead_leftover(e->d_name, host, owner)) dead.emplace_back(e->d_name, owner);
    ::closedir(d);
    for (const auto& [name, by] : dead)
        if (fault("unlink") == 0 && unlink_marked(dirfd_, name, name.ends_with(".part") ? by : std::string()))
            leftovers_.push_back(name);
}

void Publisher::check_targets(const std::vector<std::string>& names) {
    int access = fault("access");
    if (!access && ::faccessat(dirfd_, ".", W_OK | X_OK, AT_EACCESS) != 0) access = errno;
    if (access)
        throw PublishError("cannot write to the output folder " + dir_.string() + ": " + std::strerror(access));
    for (const std::string& name : names) {
        struct stat st {};
        int r;
        if (const int e = fault("stat")) {
            errno = e;
            r = -1;
        } else {
            r = ::fstatat(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        if (r != 0 && errno != ENOENT) fail("cannot write", name, errno);
        if (r == 0 && S_ISDIR(st.st_mode)) fail("cannot write", name, EISDIR);
    }
}

OutputFile& Publisher::create(const std::string& name, size_t buffer) {
    auto f = std::unique_ptr<OutputFile>(new OutputFile);
    f->owner_ = this;
    f->name_ = name;
    for (int attempt = 0;; ++attempt) {
        f->temp_ = unique_name(name, ".part");
        if (const int e = fault("create")) {
            errno = e;
            f->fd_ = -1;
        } else {
            // 0644 less the umask, as any new file of the user's.
            f->fd_ = ::openat(dirfd_, f->temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (f->fd_ >= 0) break;
        if (errno != EEXIST || attempt == 100) fail("cannot create a temporary file for", name, errno);
    }
    f->slot_ = register_temp(dirfd_, f->temp_);
    mark_temporary(f->fd_, temp_owner());
    const cookie_io_functions_t io{nullptr, &OutputFile::cookie_write, nullptr, &OutputFile::cookie_close};
    f->stream_ = ::fopencookie(f.get(), "w", io);
    if (!f->stream_) {
        const int e = errno;
        ::close(f->fd_);
        ::unlinkat(dirfd_, f->temp_.c_str(), 0);
        unregister_temp(f->slot_);
        fail("cannot write", name, e);
    }
    f->buf_.resize(std::max<size_t>(buffer, 512));
    std::setvbuf(f->stream_, f->buf_.data(), _IOFBF, f->buf_.size());
    files_.push_back(std::move(f));
    return *files_.back();
}

void Publisher::write(OutputFile& f, std::string_view text) {
    if (f.stream_ && !text.empty()) std::fwrite(text.data(), 1, text.size(), f.stream_);
}

void Publisher::check(const OutputFile& f) const {
    if (f.error_) fail("cannot write", f.name_, f.error_);
}

void Publisher::finish(OutputFile& f) {
    if (f.finished_) return;
    if (f.stream_) {
        errno = 0;
        if (std::fclose(f.stream_) != 0 && !f.error_) f.error_ = errno ? errno : EIO;
        f.stream_ = nullptr;
    }
    check_interrupt();
    check(f);
    int r;
    if (const int e = fault("close")) {
        ::close(f.fd_);
        errno = e;
        r = -1;
    } else {
        r = ::close(f.fd_);
    }
    f.fd_ = -1;
    // Where the file system reports a write only at close (NFS), this is where it fails.
    if (r != 0 && errno != EINTR) {
        f.error_ = errno;
        check(f);
    }
    f.finished_ = true;
}

namespace {

// Renames without replacing what is there; where the file system cannot tell (no RENAME_NOREPLACE), the
// random target name makes a clash as unlikely as guessing it.
int rename_noreplace(int dirfd, const char* from, const char* to) {
    if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return ::renameat(dirfd, from, dirfd, to);
}

} // namespace

void Publisher::publish(const std::vector<std::string>& remove) {
    check_interrupt();
    for (const auto& f : files_)
        if (!f->finished_) throw std::logic_error(path_of(f->name_) + ": published before it was finished");
    CommitScope commit;
    auto op = [&](std::string_view name, auto&& call) -> int {
        if (const int e = fault(name)) {
            errno = e;
            return -1;
        }
        return call();
    };

    // What stands under each name now: files to move aside (a folder under a result name refuses the
    // publish before anything moved; one under a name to remove is not ours and stays).
    struct Aside {
        std::string name, backup;
    };
    std::vector<std::string> targets;
    for (const auto& f : files_) targets.push_back(f->name_);
    const size_t file_count = targets.size();
    for (const Folder& f : folders_) targets.push_back(f.name);
    const size_t new_count = targets.size();
    for (const std::string& r : remove)
        if (std::find(targets.begin(), targets.end(), r) == targets.end()) targets.push_back(r);
    std::vector<std::string> present;
    for (size_t i = 0; i < targets.size(); ++i) {
        struct stat st {};
        const int r = op("stat", [&] { return ::fstatat(dirfd_, targets[i].c_str(), &st, AT_SYMLINK_NOFOLLOW); });
        if (r != 0) {
            if (errno == ENOENT) continue;
            fail("cannot write", targets[i], errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if (i < file_count) fail("cannot write", targets[i], EISDIR);
            if (i >= new_count) continue; // a folder under a name to remove is not ours: it stays
            // An earlier folder under a created folder's name is replaced as a whole.
        }
        present.push_back(targets[i]);
    }

    std::vector<Aside> aside;
    std::vector<std::pair<std::string, std::string>> placed; // name, temporary name
    auto roll_back = [&](const std::string& what, const std::string& name, int err) {
        std::string kept;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            if (op("rename", [&] { return ::renameat(dirfd_, it->first.c_str(), dirfd_, it->second.c_str()); }) != 0)
                remove_tree(dirfd_, it->first.c_str());
        for (auto it = aside.rbegin(); it != aside.rend(); ++it)
            if (op("rename", [&] { return ::renameat(dirfd_, it->backup.c_str(), dirfd_, it->name.c_str()); }) != 0)
                kept += "; the earlier " + it->name + " is kept as " + path_of(it->backup);
        throw PublishError(what + " " + path_of(name) + ": " + std::strerror(err) + kept);
    };

    for (const std::string& name : present) {
        Aside a{name, {}};
        int r = -1;
        for (int attempt = 0; attempt < 100; ++attempt) {
            a.backup = unique_name(name, ".old");
            r = op("rename", [&] { return rename_noreplace(dirfd_, name.c_str(), a.backup.c_str()); });
            if (r == 0 || errno != EEXIST) break;
        }
        if (r != 0) roll_back("cannot replace", name, errno);
        aside.push_back(std::move(a));
    }
    for (const auto& f : files_) {
        if (op("rename", [&] { return ::renameat(dirfd_, f->temp_.c_str(), dirfd_, f->name_.c_str()); }) != 0)
            roll_back("cannot write", f->name_, errno);
        placed.emplace_back(f->name_, f->temp_);
    }
    for (const Folder& f : folders_) {
        if (op("rename", [&] { return ::renameat(dirfd_, f.temp.c_str(), dirfd_, f.name.c_str()); }) != 0)
            roll_back("cannot write", f.name, errno);
        placed.emplace_back(f.name, f.temp);
    }

    // In place: what was moved aside goes. A backup that cannot be removed is a leftover of this
    // process, which the next run into the folder removes.
    published_ = true;
    for (auto& f : files_) unregister_temp(f->slot_);
    files_.clear();
    for (Folder& f : folders_) {
        ::close(f.fd);
        unregister_temp(f.slot);
    }
    folders_.clear();
    for (const Aside& a : aside) op("unlink", [&] {
        remove_tree(dirfd_, a.backup.c_str());
        return 0;
    });
}

void Publisher::discard() noexcept {
    for (auto& f : files_) {
        f->discarding_ = true;
        if (f->stream_) std::fclose(f->stream_);
        f->stream_ = nullptr;
        if (f->fd_ >= 0) ::close(f->fd_);
        f->fd_ = -1;
        ::unlinkat(dirfd_, f->temp_.c_str(), 0);
        unregister_temp(f->slot_);
    }
    files_.clear();
    for (Folder& f : folders_) {
        ::close(f.fd);
        remove_tree(dirfd_, f.temp.c_str());
        unregister_temp(f.slot);
    }
    folders_.clear();
    if (!published_) {
        for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(it->c_str());
        if (parent_fd_ >= 0) ::unlinkat(parent_fd_, inside_name_.c_str(), AT_REMOVEDIR);
    }
    created_dirs_.clear();
    parent_fd_ = -1;
}

// --- interrupts ----------------------------------------------------------------------------------------


struct InterruptHandlers::Saved {
    struct sigaction int_ {}, term_ {};
};

InterruptHandlers::InterruptHandlers() : saved_(std::make_unique<Saved>()) {
    struct sigaction sa {};
    sa.sa_sigaction = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a write blocked in the kernel returns with EINTR and sees the signal.
    sa.sa_flags = SA_SIGINFO;
    // A signal the program was started ignoring (a background job of a shell without job control) stays
    // ignored.
    sigaction(SIGINT, nullptr, &saved_->int_);
    sigaction(SIGTERM, nullptr, &saved_->term_);
    if (saved_->int_.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
    if (saved_->term_.sa_handler != SIG_IGN) sigaction(SIGTERM, &sa, nullptr);
}

InterruptHandlers::~InterruptHandlers() {
    sigaction(SIGINT, &saved_->int_, nullptr);
    sigaction(SIGTERM, &saved_->term_, nullptr);
}

void check_interrupt() {
    if (const int sig = g_signal) throw Interrupted(sig);
}

void reraise_interrupt() {
    const int sig = g_signal;
    if (!sig) return;
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
}

} // namespace selftune::sim
