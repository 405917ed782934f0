// The files of a study (compare.csv, sweep.json, ...), put in place together through the result
// publisher: exclusive temporary files, every write checked, all renamed into place or none.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output/publisher.hpp"

namespace selftune::sim {

class StudyFiles {
public:
    explicit StudyFiles(const std::filesystem::path& dir) : publisher_(dir) {}
    void text(const std::string& name, const std::string& content);
    // A file written piece by piece (a table row by row): each piece checked as it is written, so that a
    // full disk stops a long study at once; close() finishes it.
    sim::OutputFile& open(const std::string& name);
    void append(sim::OutputFile& f, std::string_view text);
    void close(sim::OutputFile& f) { publisher_.finish(f); }
    // A file that a writer draws into the open stream it is given (a plot; PLplot closes the stream).
    void drawn(const std::string& name, const std::function<void(std::FILE*)>& writer);
    // The folder's lock for `owner`, held until these files are gone (Publisher::lock).
    void lock(const std::string& owner) { publisher_.lock(owner); }
    // A folder that becomes `name` with the files, replacing an earlier one whole (Publisher::create_folder).
    int folder(const std::string& name);
    // Puts every file in place, removing the named files of an earlier study that this one did not
    // write; returns the paths written.
    std::vector<std::string> publish(const std::vector<std::string>& stale = {});

private:
    Publisher publisher_;
    std::vector<std::string> names_;
};

} // namespace selftune::sim
