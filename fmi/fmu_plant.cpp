// The FMU process: the file opened and checked once and shared by the scenarios that name it, and the
// instance each run steps. Between two sampling instants the loop's u is held at the FMU's input over
// fmu_step communication steps of T0/fmu_step; y is the FMU's output after the last of them.
#include "fmu_plant.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "checker.hpp"
#include "importer.hpp"
#include "selftune/errors.hpp"

namespace selftune::fmi {

namespace {

// Lets a process in a simulated loop be an imported FMU. open_fmu_plant finds or creates the
// shared FmuPlantFile for a path and resolves the scenario's keys against it; instantiate then
// gives each run its own FmuPlantInstance, which advance moves by one sampling period at a time.
// Problems found while opening or starting are thrown as ScenarioError with the key at fault,
// while those during a run are stored in the instance. Each instance shares ownership of its file,
// so the unpacked FMU outlives the runs that use it.
[[noreturn]] void refuse(const std::string& key, const std::string& what) { throw ScenarioError(key + ": " + what); }

std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// The tables are indexed by the numeric status, in the order of the FMI enumerations. The callers
// treat 0 and 1 as success and everything above 1 as failure, so a warning does not stop a run.
const char* status_name(int version, int status) {
    static const char* const v3[] = {"fmi3OK", "fmi3Warning", "fmi3Discard", "fmi3Error", "fmi3Fatal"};
    static const char* const v2[] = {"fmi2OK", "fmi2Warning", "fmi2Discard", "fmi2Error", "fmi2Fatal"};
    if (status < 0 || status > 4) return "an unknown status";
    return version == 3 ? v3[status] : v2[status];
}

// The first three problems, and how many more there are.
std::string first_problems(const std::vector<std::string>& problems) {
    // Five problems a to e give "a; b; c; and 2 more".
    std::string out;
    for (size_t i = 0; i < problems.size() && i < 3; ++i) out += (i ? "; " : "") + problems[i];
    if (problems.size() > 3) out += "; and " + std::to_string(problems.size() - 3) + " more";
    return out;
}

std::string listed(const std::vector<const Variable*>& vars) {
    if (vars.empty()) return "none";
    std::string out;
    for (const Variable* v : vars) out += (out.empty() ? "" : ", ") + v->name;
    return out;
}

// The pointers refer to elements of md.variables, so they are valid only while the description
// lives unchanged.
std::vector<const Variable*> float64_of(const ModelDescription& md, const std::string& causality) {
    std::vector<const Variable*> out;
    for (const Variable& v : md.variables)
        if (v.type == "Float64" && causality_of(v) == causality) out.push_back(&v);
    return out;
}

// The Float64 variable of this causality named by the key, or the only one when the key was left out.
std::string pick(const ModelDescription& md, const std::string& key, const std::string& given,
                 const std::string& causality, const std::string& path) {
    const std::vector<const Variable*> vars = float64_of(md, causality);
    if (given.empty()) {
        // A key left out is accepted only when there is no choice to make; with none or several
        // candidates the message lists them.
        if (vars.size() == 1) return vars.front()->name;
        refuse(key, path + " has " + std::to_string(vars.size()) + " Float64 " + causality + "s (" + listed(vars) +
                        "): name the one to use");
    }
    // The search covers only the Float64 variables of the wanted causality, so a name that exists
    // with another type or role is refused as well.
    for (const Variable* v : vars)
        if (v->name == given) return given;
    refuse(key, path + " has no Float64 " + causality + " named '" + given + "'; its Float64 " + causality + "s: " +
                    listed(vars));
}

class FmuPlantFile;

// One run's instance. A failure while running is kept, not thrown: the output becomes NaN, so that the
// run stops at its next step and the verdict names the failure.
class FmuPlantInstance final : public sim::PlantInstance {
public:
    FmuPlantInstance(std::shared_ptr<const FmuPlantFile> file, const sim::ProcessSettings& ps, double T0);
    ~FmuPlantInstance() override;
    double output() const override { return y_; }
    void advance(double u) override;
    const std::string& failure() const override { return failure_; }

private:
    // The call failed with this status: the failure is kept with what the FMU logged since `logged`.
    void stop(const std::string& what, size_t logged);

    // Holds the one seat of an FMU that may be instantiated only once per process.
    struct Seat {
        // Null until the seat is really taken, so destroying an instance that was refused one does
        // not give back the seat of another run.
        std::atomic<int>* live = nullptr;
        ~Seat() {
            if (live) live->fetch_sub(1);
        }
    };

    // The order of these three members matters, since they are destroyed in reverse: first the FMU
    // instance is freed, then the seat is given back, and last the file is released, whose counter
    // the seat points into. The same happens for members already built when the constructor
    // throws.
    std::shared_ptr<const FmuPlantFile> file_;
    Seat seat_;
    std::unique_ptr<FmuInstance> inst_;
    std::string input_, output_;
    uint32_t u_vr_ = 0, y_vr_ = 0;
    double T0_;
    int steps_;
    // Sampling periods completed so far. It grows only when advance succeeds, so after a failure
    // it still names the step that failed.
    long long k_ = 0;
    double y_ = std::numeric_limits<double>::quiet_NaN();
    std::string failure_;
    // Set once by stop; from then on advance does nothing and the destructor does not call
    // terminate.
    bool stopped_ = false;
};

// An FMU that has passed the checks, shared by its runs. It must be owned by a shared_ptr, because
// instantiate passes shared_from_this() to each instance.
class FmuPlantFile final : public sim::PlantFile, public std::enable_shared_from_this<FmuPlantFile> {
public:
    explicit FmuPlantFile(const std::string& path) : path_(path) {
        try {
            fmu_ = std::make_unique<Fmu>(path);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            // The path is put in front only when the message does not already start with it.
            refuse("process.fmu", what.rfind(path, 0) == 0 ? what : path + ": " + what);
        }
        const ModelDescription& md = fmu_->description();
        if (!md.has_co_simulation)
            refuse("process.fmu", path + " has no co-simulation interface" +
                                      std::string(md.has_model_exchange
                                                      ? " (it is a model-exchange FMU, which selftune does not import)"
                                                      : ""));
        // The order protects the process: the binary is loaded, and its code run, only after the
        // description has passed its rules.
        const std::vector<std::string> rules = check_fmu_description(*fmu_);
        if (!rules.empty())
            refuse("process.fmu", path + " does not follow the FMI rules, so its binary was not loaded: " +
                                      first_problems(rules) + " (selftune fmu check lists every problem)");
        const std::vector<std::string> binary = check_fmu_binary(*fmu_);
        if (!binary.empty()) refuse("process.fmu", path + ": " + first_problems(binary));
    }

    std::unique_ptr<sim::PlantInstance> instantiate(const sim::ProcessSettings& ps, double T0) const override {
        return std::make_unique<FmuPlantInstance>(shared_from_this(), ps, T0);
    }
    bool concurrent_instances() const override { return !fmu_->description().once_per_process; }

    // The scenario's FMU keys against the model description.
    void resolve(sim::ProcessSettings& ps, double T0) const {
        const ModelDescription& md = fmu_->description();
        // The chosen names are written back into the settings, so the instance later reads a
        // definite input and output even when the scenario left them out.
        ps.fmu_input = pick(md, "process.fmu_input", ps.fmu_input, "input", path_);
        ps.fmu_output = pick(md, "process.fmu_output", ps.fmu_output, "output", path_);
        for (const auto& [name, value] : ps.fmu_parameters) {
            const std::string key = "process.fmu_parameters." + name;
            const Variable* v = md.find(name);
            if (!v || causality_of(*v) != "parameter") {
                std::vector<const Variable*> params;
                // Parameters of every type are listed here, unlike in pick, although only Float64
                // ones can be set; the next check explains that case.
                for (const Variable& p : md.variables)
                    if (causality_of(p) == "parameter") params.push_back(&p);
                refuse(key, (v ? "'" + name + "' is not a parameter of " + path_ + " (its causality is " +
                                     causality_of(*v) + ")"
                               : path_ + " has no variable named '" + name + "'") +
                                "; its parameters: " + listed(params));
            }
            if (v->type != "Float64")
                refuse(key, "'" + name + "' is a " + v->type + " parameter; only Float64 parameters can be set");
            // Both limits are inclusive, and a limit the description does not give is not checked.
            if (v->min && value < *v->min)
                refuse(key, "must be at least " + num(*v->min) + " (the FMU's min), got " + num(value));
            if (v->max && value > *v->max)
                refuse(key, "must be at most " + num(*v->max) + " (the FMU's max), got " + num(value));
        }
        const double h = T0 / ps.fmu_step;
        if (md.fixed_internal_step && *md.fixed_internal_step > 0) {
            const double ratio = h / *md.fixed_internal_step;
            // With T0 = 1 and fmu_step = 4, h is 0.25: an internal step of 0.05 gives 5 and
            // passes, 0.1 gives 2.5 and is refused. The first test catches an h far below the
            // internal step, where the ratio rounds to 0. The relative tolerance absorbs rounding,
            // as in 0.3 / 0.1, which is slightly less than 3 in doubles.
            if (std::llround(ratio) < 1 || std::fabs(ratio - std::round(ratio)) > 1e-9 * ratio)
                refuse("process.fmu_step", "a communication step of T0 / fmu_step = " + num(h) +
                                               " s is not a whole multiple of the FMU's internal step " +
                                               num(*md.fixed_internal_step) + " s");
        }
    }

    const std::string& path() const { return path_; }
    Fmu& fmu() const { return *fmu_; }
    std::atomic<int>& live() const { return live_; }

private:
    std::string path_;
    std::unique_ptr<Fmu> fmu_;
    // Number of seats taken, used only for an FMU limited to one instance per process. It is
    // mutable because instances hold the file as const.
    mutable std::atomic<int> live_{0};
};

// Brings the FMU to its initial state, so that output() is valid at t = 0 before the first
// advance. A failure here is thrown, not stored, because no run has begun.
FmuPlantInstance::FmuPlantInstance(std::shared_ptr<const FmuPlantFile> file, const sim::ProcessSettings& ps, double T0)
    : file_(std::move(file)), input_(ps.fmu_input), output_(ps.fmu_output), T0_(T0), steps_(ps.fmu_step) {
    Fmu& fmu = file_->fmu();
    if (!file_->concurrent_instances()) {
        // fetch_add returns the count before the addition, so of two threads arriving together
        // only one sees 0 and gets the seat. The loser takes its own addition back before
        // refusing.
        if (file_->live().fetch_add(1) > 0) {
            file_->live().fetch_sub(1);
            refuse("process.fmu", file_->path() +
                                      " may be instantiated only once per process (canBeInstantiatedOnlyOncePerProcess) "
                                      "and another run has an instance of it");
        }
        seat_.live = &file_->live();
    }
    try {
        inst_ = std::make_unique<FmuInstance>(fmu, "selftune-process");
    } catch (const std::exception& e) {
        refuse("process.fmu", e.what());
    }
    // Looked up once here, so that the steps work with numbers instead of names.
    u_vr_ = fmu.value_reference(input_);
    y_vr_ = fmu.value_reference(output_);
    const int version = fmu.description().version;
    // Start values before the initialisation, as the FMU's own start values would be.
    for (const auto& [name, value] : ps.fmu_parameters) {
        const int status = inst_->try_set(fmu.value_reference(name), value);
        if (status > 1)
            refuse("process.fmu_parameters." + name,
                   "the FMU refused " + num(value) + " (" + status_name(version, status) + ")" +
                       (inst_->messages().empty() ? "" : ": " + inst_->messages().back()));
    }
    try {
        inst_->enter_initialization(0.0);
        inst_->exit_initialization();
        // Read only after initialisation mode is left, when the parameters set above have taken
        // effect.
        y_ = inst_->get(y_vr_);
    } catch (const std::exception& e) {
        refuse("process.fmu", e.what());
    }
    if (!std::isfinite(y_)) refuse("process.fmu_output", "the FMU's initial " + output_ + " is " + num(y_));
}

FmuPlantInstance::~FmuPlantInstance() {
    // After a failure the FMU may be in a state where terminate is not allowed, so it is only
    // freed.
    if (!inst_ || stopped_) return;
    try {
        inst_->terminate();
    } catch (const std::exception&) {
        // The run is over; an FMU that cannot terminate is freed all the same.
    }
}

void FmuPlantInstance::stop(const std::string& what, size_t logged) {
    // logged is the count when advance began, and the difference is what came since. It is capped
    // by the messages held: 7 before, 10 now and only 2 held gives 2, which keeps the start index
    // below from wrapping around.
    const size_t fresh = std::min(inst_->logged() - logged, inst_->messages().size());
    std::string said;
    for (size_t i = inst_->messages().size() - fresh; i < inst_->messages().size(); ++i)
        said += (said.empty() ? "" : "; ") + inst_->messages()[i];
    failure_ = "the FMU process failed at step " + std::to_string(k_) + " (t = " +
               num(static_cast<double>(k_) * T0_) + " s): " + what +
               (said.empty() ? "; the FMU logged no message" : "; the FMU logged: " + said);
    y_ = std::numeric_limits<double>::quiet_NaN();
    stopped_ = true;
}

// Moves the FMU from k T0 to (k + 1) T0 with u held constant. State is committed only at the end,
// so any early return leaves k_ at the failed step.
void FmuPlantInstance::advance(double u) {
    if (stopped_) return;
    const int version = file_->fmu().description().version;
    // Taken before the first call on the FMU, so that a failure quotes only messages logged during
    // this period.
    const size_t logged = inst_->logged();
    auto failed = [&](int status, const char* call, const std::string& doing) {
        if (status == 4) inst_->abandon(); // fatal: nothing more may be called on the FMU
        stop(std::string(call) + " returned " + status_name(version, status) + " " + doing, logged);
    };
    int status = inst_->try_set(u_vr_, u);
    if (status > 1) return failed(status, version == 3 ? "fmi3SetFloat64" : "fmi2SetReal", "setting " + input_ + " = " + num(u));
    const double h = T0_ / steps_;
    // Computed from the step count, not by adding up, so rounding does not build up over a long
    // run. With T0 = 1, four steps and k_ = 2 the communication steps start at 2, 2.25, 2.5 and
    // 2.75.
    const double t0 = static_cast<double>(k_) * T0_;
    for (int j = 0; j < steps_; ++j) {
        const double t = t0 + j * h;
        status = inst_->try_do_step(t, h);
        if (status > 1) return failed(status, version == 3 ? "fmi3DoStep" : "fmi2DoStep", "on the step from t = " + num(t) + " s");
        // A request to end can come with a successful status, so it is checked separately. The
        // period is then incomplete and the run counts as failed.
        if (inst_->terminate_requested())
            return stop("the FMU asked to end the simulation on the step from t = " + num(t) + " s", logged);
    }
    double y = 0.0;
    status = inst_->try_get(y_vr_, y);
    if (status > 1) return failed(status, version == 3 ? "fmi3GetFloat64" : "fmi2GetReal", "reading " + output_);
    // An infinite or NaN output would otherwise enter the loop as a measurement. The message gives
    // the end of the period, the instant this output belongs to.
    if (!std::isfinite(y))
        return stop("its output " + output_ + " is " + num(y) + " at t = " + num(static_cast<double>(k_ + 1) * T0_) + " s",
                    logged);
    ++k_;
    y_ = y;
}

// Files already open, by path: the scenarios of a sweep share one unpacked FMU while any holds it.
struct OpenFile {
    // Weak, so this table does not keep an FMU unpacked once the last scenario and run have let go
    // of it.
    std::weak_ptr<FmuPlantFile> file;
    // Size and modification time of the file when it was opened, to notice an FMU rebuilt under
    // the same path.
    long long size = -1, mtime_ns = -1;
};
std::mutex g_open_mutex;
std::map<std::string, OpenFile> g_open;

} // namespace

std::shared_ptr<const sim::PlantFile> open_fmu_plant(sim::ProcessSettings& ps, double T0) {
    struct stat st {};
    if (::stat(ps.fmu.c_str(), &st) != 0)
        refuse("process.fmu", ps.fmu + ": cannot read the FMU: " + std::string(std::strerror(errno)));
    const long long size = st.st_size;
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::shared_ptr<FmuPlantFile> file;
    {
        // Held while the FMU is opened and checked too, so two threads asking for the same path do
        // not unpack it twice. Opening other FMUs waits meanwhile.
        std::lock_guard<std::mutex> lock(g_open_mutex);
        OpenFile& slot = g_open[ps.fmu];
        file = slot.file.lock();
        // A changed file is opened anew, while runs on the old one keep it through their own
        // pointers. If opening throws, the slot is not updated and the next call tries again.
        if (!file || slot.size != size || slot.mtime_ns != mtime) {
            file = std::make_shared<FmuPlantFile>(ps.fmu);
            slot = {file, size, mtime};
        }
    }
    // Done on every call, also for a file already open, because the keys and T0 belong to the
    // scenario and not to the FMU.
    file->resolve(ps, T0);
    return file;
}

void enable_fmu_plants() { sim::set_plant_file_opener(&open_fmu_plant); }

} // namespace selftune::fmi
