// Our importer of co-simulation FMUs, FMI 3.0 and 2.0: the archive unpacked safely into a private folder,
// its model description read, its binary loaded, and instances driven through the FMI functions. Only
// Float64 (FMI 2: Real) variables are read and written. `fmu check`, `fmu info` and the tests use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_description.hpp"
#include "zip_archive.hpp"

namespace selftune::fmi {

// A call into an FMU that did not succeed; the message names the call, the status and what the FMU logged.
class FmuCallError : public std::runtime_error {
public:
    FmuCallError(const std::string& msg, int status) : std::runtime_error(msg), status(status) {}
    int status;
};

class Fmu {
public:
    // Unpacks the archive (refusing an unsafe one) and reads modelDescription.xml; what does not follow the
    // format is in problems(). Throws std::runtime_error when there is no model description to read.
    explicit Fmu(const std::string& path);
    ~Fmu();
    Fmu(const Fmu&) = delete;
    Fmu& operator=(const Fmu&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return unpacked_.dir(); }
    const ModelDescription& description() const { return md_; }
    const std::vector<std::string>& problems() const { return problems_; }

    // binaries/<platform>/<modelIdentifier>.so inside the unpacked folder.
    std::string binary_path() const;
    // Loads the binary (once); throws std::runtime_error with the loader's message.
    void load();
    // The exported function of that name, or nullptr.
    void* symbol(const char* name) const;

    // The value reference of the Float64 variable of that name; throws std::runtime_error when there is none.
    uint32_t value_reference(const std::string& name) const;

private:
    std::string path_;
    UnpackedArchive unpacked_;
    ModelDescription md_;
    std::vector<std::string> problems_;
    void* lib_ = nullptr;
};

// One instance of a loaded FMU. Every call that fails throws FmuCallError; the try_ calls return the status
// instead. The FMU's log messages are kept in messages().
class FmuInstance {
public:
    // Instantiated with the model description's token, or with `token` when one is given.
    FmuInstance(Fmu& fmu, const std::string& name, std::optional<std::string> token = std::nullopt);
    ~FmuInstance();
    FmuInstance(const FmuInstance&) = delete;
    FmuInstance& operator=(const FmuInstance&) = delete;

    // FMI 2: fmi2SetupExperiment, then fmi2EnterInitializationMode.
    void enter_initialization(double start_time = 0.0, std::optional<double> stop_time = std::nullopt);
    void exit_initialization();
    void set(uint32_t vr, double value);
    int try_set(uint32_t vr, double value);
    double get(uint32_t vr);
    int try_get(uint32_t vr, double& value);
    void set(const std::vector<uint32_t>& vrs, const std::vector<double>& values);
    std::vector<double> get(const std::vector<uint32_t>& vrs);
    void do_step(double t, double h);
    int try_do_step(double t, double h);
    // The FMU asked at the last step to end the simulation (FMI 3: terminateSimulation).
    bool terminate_requested() const { return terminate_requested_; }
    void terminate();
    void reset();
    // After fmiFatal nothing more may be called on the instance, not even to free it: it is given up.
    void abandon() { instance_ = nullptr; }

    // The FMU's latest log messages (the last kMaxMessages), and how many it logged in all.
    static constexpr size_t kMaxMessages = 64;
    const std::vector<std::string>& messages() const { return messages_; }
    size_t logged() const { return logged_; }
    void log(const std::string& message) {
        if (messages_.size() == kMaxMessages) messages_.erase(messages_.begin());
        messages_.push_back(message);
        ++logged_;
    }

private:
    struct Api;
    void check(int status, const char* call);
    Fmu& fmu_;
    std::unique_ptr<Api> api_;
    void* instance_ = nullptr;
    std::vector<std::string> messages_;
    size_t logged_ = 0;
    bool terminate_requested_ = false;
};

} // namespace selftune::fmi
