// The record a watched selftune process keeps for its watcher.
#include "run_record.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace selftune::host {

namespace {
std::atomic<RunRecord*> g_record{nullptr};
std::mutex g_plugins_mutex; // loads are rare (one per block instance) and may come from several threads

void copy_text(char* to, std::size_t size, std::string_view text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}
} // namespace

void attach_run_record(RunRecord* record) noexcept { g_record.store(record); }

RunRecord* run_record() noexcept { return g_record.load(); }

void note_command(std::string_view name) noexcept {
    if (RunRecord* r = run_record()) copy_text(r->command, sizeof r->command, name);
}

void note_plugin(std::string_view name) noexcept {
    RunRecord* r = run_record();
    if (!r) return;
    // Each plug-in once, however many instances of it a sweep makes.
    const std::lock_guard<std::mutex> lock(g_plugins_mutex);
    const int k = r->plugins.load();
    for (int i = 0; i < std::min(k, RunRecord::kNamed); ++i)
        if (name.substr(0, sizeof r->names[i] - 1) == r->names[i]) return;
    if (k < RunRecord::kNamed) copy_text(r->names[k], sizeof r->names[k], name);
    r->plugins.store(k + 1);
}

void note_finished(int status) noexcept {
    if (RunRecord* r = run_record()) {
        r->status = status;
        r->outcome.store(RunRecord::kFinished);
    }
}

void note_reported() noexcept {
    if (RunRecord* r = run_record()) r->outcome.store(RunRecord::kReported);
}

} // namespace selftune::host
