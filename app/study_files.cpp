// The files of a study, put in place together.
#include "study_files.hpp"

#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace selftune::app {

StudyFiles::StudyFiles(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

StudyFiles::~StudyFiles() {
    std::error_code ec;
    for (const auto& f : files_) std::filesystem::remove(f.first, ec);
}

// A name of this process's own beside the final one, so that two studies into one folder cannot mix.
std::string StudyFiles::temporary(const std::string& name) {
    const std::string tmp = (dir_ / ("." + name + "." + std::to_string(::getpid()) + ".part")).string();
    files_.push_back({tmp, (dir_ / name).string()});
    return tmp;
}

void StudyFiles::text(const std::string& name, const std::string& content) {
    const std::string tmp = temporary(name);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (out.fail()) throw std::runtime_error((dir_ / name).string() + ": cannot write");
}

void StudyFiles::made_by(const std::string& name, const std::function<void(const std::string& tmp)>& writer) {
    const std::string tmp = temporary(name);
    writer(tmp);
    std::error_code ec;
    if (std::filesystem::file_size(tmp, ec) == 0 || ec) throw std::runtime_error((dir_ / name).string() + ": cannot write");
}

std::vector<std::string> StudyFiles::publish() {
    std::vector<std::string> out;
    for (const auto& [tmp, path] : files_) {
        std::filesystem::rename(tmp, path);
        out.push_back(path);
    }
    files_.clear();
    return out;
}

} // namespace selftune::app
