// The files of a study, put in place together through the result publisher.
#include "output/study_files.hpp"

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

namespace selftune::sim {

void StudyFiles::text(const std::string& name, const std::string& content) {
    OutputFile& f = open(name);
    publisher_.write(f, content);
    close(f);
}

// The name is recorded only once create() has returned, so a create() that throws leaves nothing
// for publish() to list.
OutputFile& StudyFiles::open(const std::string& name) {
    OutputFile& f = publisher_.create(name);
    names_.push_back(name);
    return f;
}

void StudyFiles::append(OutputFile& f, std::string_view text) {
    publisher_.write(f, text);
    publisher_.check(f);
}

void StudyFiles::drawn(const std::string& name, const std::function<void(std::FILE*)>& writer) {
    OutputFile& f = publisher_.create(name);
    writer(f.stream());
    // Bytes still buffered in the stream must reach the file first, or fstat would count a
    // finished plot as empty.
    if (f.stream()) std::fflush(f.stream());
    struct stat st {};
    // A failed fstat counts as empty too. The file is finished before the throw, and its name
    // joins names_ only after the check.
    const bool empty = fstat(f.fd(), &st) != 0 || st.st_size == 0;
    publisher_.finish(f);
    if (empty) throw std::runtime_error(publisher_.path_of(name) + ": cannot write the plot");
    names_.push_back(name);
}

int StudyFiles::folder(const std::string& name) { return publisher_.create_folder(name); }

std::vector<std::string> StudyFiles::publish(const std::vector<std::string>& stale) {
    std::vector<std::string> remove;
    // An old file that this study wrote again must stay: with stale {a, b} and names_ {a}, only b
    // is removed.
    for (const std::string& s : stale)
        if (std::find(names_.begin(), names_.end(), s) == names_.end()) remove.push_back(s);
    publisher_.publish(remove);
    std::vector<std::string> out;
    for (const std::string& n : names_) out.push_back(publisher_.path_of(n));
    return out;
}

} // namespace selftune::sim
