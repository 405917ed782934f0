// The files of a study, put in place together: each written under a temporary name, checked, and renamed
// only when every one is complete; on failure the temporary files go and nothing of the study appears.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace selftune::app {

class StudyFiles {
public:
    explicit StudyFiles(std::filesystem::path dir);
    ~StudyFiles();
    StudyFiles(const StudyFiles&) = delete;
    StudyFiles& operator=(const StudyFiles&) = delete;
    void text(const std::string& name, const std::string& content);
    // A file that a writer makes at the temporary path it is given (a plot).
    void made_by(const std::string& name, const std::function<void(const std::string& tmp)>& writer);
    // Renames every file into place; returns their paths.
    std::vector<std::string> publish();

private:
    std::string temporary(const std::string& name);
    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::string>> files_; // temporary, final
};

} // namespace selftune::app
