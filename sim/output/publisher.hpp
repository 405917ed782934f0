// The result files of a run, put in place together: each written to an exclusive temporary file in the
// output folder with every write checked, then all renamed into place at once or none; and the run's
// response to SIGINT and SIGTERM (its temporary files removed, the conventional exit).
//
// sim/output/ is the wing that puts a run's results on disk, above sim/results/: the one publisher of
// every result file (this file), one run's result files written through it (run_files), the plot and the
// .mat file, each in a module of its own (plot_module,
// mat_module) that the one module loader opens at first use (module_loader, plot_loader, mat_loader),
// and what the simulator needs of them without loading their libraries (plot_files, mat_names).
#pragma once

#include <csignal>

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "selftune/errors.hpp"

#include "results/raw_buffer.hpp"

namespace selftune::sim {

// A result file that could not be created, written or put in place; the message names the file (by the
// name it was to have in the output folder) and the system's reason.
class PublishError : public OutputError {
public:
    using OutputError::OutputError;
};

// Called before each filesystem operation of a publisher with the operation's name ("mkdir", "open",
// "stat", "access", "create", "write", "close", "rename", "unlink"); a non-zero errno value returned makes
// that operation fail with it. Tests fail each operation in turn this way.
using FaultHook = std::function<int(std::string_view op)>;

class Publisher;

// One result file being written under its temporary name.
class OutputFile {
public:
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Buffered writes, each checked; whoever writes may also fclose it (PLplot does).
    std::FILE* stream() const { return stream_; }
    const std::string& name() const { return name_; }
    const std::string& temp_name() const { return temp_; }
    int fd() const { return fd_; }
    // errno of the first failed write, 0 while every write succeeded.
    int error() const { return error_; }

private:
    friend class Publisher;
    OutputFile() = default;
    static ssize_t cookie_write(void* cookie, const char* buf, size_t size);
    static int cookie_close(void* cookie);
    Publisher* owner_ = nullptr;
    std::string name_, temp_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    RawBuffer buf_; // stdio buffer
    int error_ = 0;
    bool finished_ = false;
    bool discarding_ = false;
    int slot_ = -1; // entry in the table the signal handler removes files from
};

// The output folder of one run and the files the run writes into it.
//
// The folder is resolved once (a symbolic link given as the folder is followed there, once); every later
// operation is relative to that open folder. Temporary files are named
// ".<name>.<6 random characters>.<pid>@<host>.part" and created with O_EXCL|O_NOFOLLOW, so nothing already
// there, a symbolic link included, is ever written through. Publishing moves the files an earlier run left
// under the same names aside, renames the new ones in and only then deletes what was moved aside; a
// failure at any point restores the folder as it was.
//
// Leftovers: a run killed with SIGKILL (or a crash) leaves its temporary files (".part", and ".old" for
// files moved aside while publishing). A new publisher removes those whose name carries this host's name
// and the pid of a process that no longer exists, and that prove a publisher of that process made them:
// each temporary file carries an extended attribute naming its process (a file system without user
// attributes keeps its leftovers). Files of a live process, of another user, of another host (a shared
// folder on a cluster) and a user's own file named in the same shape are never touched.
class Publisher {
public:
    // Creates the folder (and its parents) when missing; throws PublishError.
    explicit Publisher(const std::filesystem::path& dir, FaultHook hook = {});
    // A new folder `name` inside the open folder parent_fd (created there, never reached through a link),
    // shown to the user as `shown`: a run's files inside a folder another publisher is writing.
    struct Inside {
        int parent_fd;
        std::string name;
        std::filesystem::path shown;
    };
    explicit Publisher(const Inside& at, FaultHook hook = {});
    // Without a publish: every temporary file is removed, and the folders this publisher created if they
    // are empty again.
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The name as the user sees it: the folder as given, then the name.
    std::string path_of(const std::string& name) const { return (dir_ / name).string(); }

    // Refuses (PublishError) names that cannot be replaced by a file: a folder in the way, a folder that
    // cannot be written. Checked before a long run and again when publishing.
    void check_targets(const std::vector<std::string>& names);

    // A new temporary file that becomes `name` when published; its stream has a buffer of `buffer` bytes.
    OutputFile& create(const std::string& name, size_t buffer = size_t{1} << 16);
    // Writes text to the file's stream (checked when the file is finished).
    void write(OutputFile& f, std::string_view text);
    // Throws PublishError when a write to the file has failed.
    void check(const OutputFile& f) const;
    // Flushes and closes the file, checking every byte reached it; throws PublishError.
    void finish(OutputFile& f);

    // Puts every created file in place under its name and removes the files named in `remove` (result
    // files of an earlier run that this run does not write; a folder of that name is left alone): all of
    // it or, on a failure (PublishError), none. Every file must be finished. Refuses to start after SIGINT
    // or SIGTERM (Interrupted); once started, a signal waits until it is done.
    void publish(const std::vector<std::string>& remove = {});

    // Removes the temporary files (and the created folders, if empty).
    void discard() noexcept;

    // A new, empty folder under a temporary name that becomes `name` when published, together with the
    // files: whatever stands under `name` then (an earlier run's folder, a file, a link) is moved aside and
    // removed once everything is in place, or put back on a failure. Returns the open folder, owned by
    // the publisher (valid until it publishes or discards).
    int create_folder(const std::string& name);

    // A path for libraries that open files by name: while the file is open, one that reaches the very file
    // created (whatever has been put under its name or the folder's since); once it is finished, its name
    // in the open folder (the folder never resolved again).
    std::string temp_path(const OutputFile& f) const;
    // The open folder as a path, resolved no more.
    std::string folder_path() const;

    // Takes the folder's lock file for `owner` ("sweep"), held until the publisher is gone: another
    // publisher holding it (in any process) makes this one refuse (PublishError) rather than mix its files
    // with the other's.
    void lock(const std::string& owner);

    // Temporary files of earlier runs that this publisher removed when it opened the folder.
    const std::vector<std::string>& removed_leftovers() const { return leftovers_; }

private:
    friend class OutputFile;
    int fault(std::string_view op) const { return hook_ ? hook_(op) : 0; }
    std::string unique_name(const std::string& name, const char* suffix) const;
    void remove_leftovers();
    [[noreturn]] void fail(const std::string& what, const std::string& name, int err) const;

    std::filesystem::path dir_;
    FaultHook hook_;
    int dirfd_ = -1;
    std::vector<std::filesystem::path> created_dirs_; // outermost first
    std::vector<std::unique_ptr<OutputFile>> files_;
    struct Folder {
        std::string name, temp;
        int fd = -1;
        int slot = -1; // entry in the table of temporary names
    };
    std::vector<Folder> folders_;
    int parent_fd_ = -1;        // Inside: the folder this one was created in
    std::string inside_name_;   // Inside: its name there, removed again when nothing was published
    int lock_fd_ = -1;
    int lock_slot_ = -1;
    std::vector<std::string> leftovers_;
    bool published_ = false;
};

// The suffix that names this process in temporary file names: "<pid>@<host>".
std::string temp_owner();

// The table of temporary files being written, which a second signal and a watching parent process remove:
// its size, and its move into memory shared with that parent (before the first file is created), with the
// parent's pid as the owner the temporary names carry. The parent, once the process it watched has ended
// without unwinding, removes the files still listed there; returns how many.
std::size_t temp_table_size();
void place_temp_table(void* shared, pid_t owner);
int remove_temps_left(void* shared) noexcept;

// The value a watching parent sends with each signal it passes on (sigqueue), which tells such a copy
// from the same signal sent to the whole process group.
inline constexpr int kPassedOnSignal = 0x5e1f;

// SIGINT or SIGTERM received while InterruptHandlers were installed: the run stops at its next check,
// unwinds (removing its temporary files) and the program then ends by the same signal.
using selftune::Interrupted;

// Installs handlers for SIGINT and SIGTERM for its lifetime (restoring the earlier ones after). The
// handler only records the signal; the loop and every write check it. A second signal while the first
// has not been acted on (a write that does not return) removes the registered temporary files in the
// handler itself and ends the program at once, except while files are being renamed into place.
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The signal received (0 if none): one load, as the run asks at every step.
struct interrupt_detail {
    static volatile std::sig_atomic_t received; // set by the handler only
};
inline int interrupt_signal() { return interrupt_detail::received; }
// Throws Interrupted when a signal has been received.
void check_interrupt();
// Ends the program by the signal received, with its default action (status 128 + signal for the shell);
// returns only when no signal was received. Call once the run has unwound.
void reraise_interrupt();

} // namespace selftune::sim
