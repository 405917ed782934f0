// What a selftune process tells the process that started it and waits for it (the watcher of app/): that
// its command finished and with which status, and which plug-ins it loaded on the way. The record lives in
// memory shared with the watcher, so the watcher reads it however the process ended.
#pragma once

#include <atomic>
#include <string_view>

#include "selftune/export.hpp"

namespace selftune::host {

struct RunRecord {
    enum Outcome : int {
        kRunning = 0,  // the command has not finished
        kFinished = 1, // selftune's own code returned the command's status
        kReported = 2, // the exit guard found a plug-in ending the process and said so
    };
    std::atomic<int> outcome{kRunning};
    int status = 0;                 // the command's exit status, once finished
    char command[32] = {};          // "simulate", for the watcher's message
    static constexpr int kNamed = 8;
    std::atomic<int> plugins{0};    // plug-ins loaded; the first kNamed by name
    char names[kNamed][64] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the record is shared between processes");

// The record to write from now on (memory the watcher shares), or null: a process nobody watches (Python,
// a program of the user's) keeps none.
SELFTUNE_API void attach_run_record(RunRecord* record) noexcept;
SELFTUNE_API RunRecord* run_record() noexcept;

// Each does nothing without a record.
SELFTUNE_API void note_command(std::string_view name) noexcept;
SELFTUNE_API void note_plugin(std::string_view name) noexcept;
SELFTUNE_API void note_finished(int status) noexcept;
SELFTUNE_API void note_reported() noexcept;

} // namespace selftune::host
