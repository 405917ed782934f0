// The shared library inside every FMU selftune exports: the FMI 3.0 and 2.0 co-simulation functions over one
// instance type that drives the FMU's model. It finds its configuration and the block plug-ins relative to
// its own file, so the unpacked FMU runs from wherever it is.
//
// Timing: at a communication point the importer sets the inputs; outputs read then are the model's outputs
// for those inputs and the current state, computed when first read and kept until an input or a parameter
// changes; doStep performs the update (one per sample hit in the step) with those inputs. Until new inputs
// are set the outputs stay those of the last sample hit, as a sampled-and-held controller's would; a
// process, whose output depends on its state alone, shows the new state's output right after doStep.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "fmu_model.hpp"
#include "selftune/fmi/fmi2.h"
#include "selftune/fmi/fmi3.h"

using namespace selftune::fmi;

namespace {

// Status values are the same numbers in both versions.
enum Status : int { kOK = 0, kWarning = 1, kDiscard = 2, kError = 3, kFatal = 4 };
// The order matters: wrong_mode uses the numeric value as an index into its table of names, so a
// mode added or moved here needs the same change there.
enum class Mode { Instantiated, Initialization, Step, Terminated };

// It has internal linkage, so its address lies in this library even when several FMUs built from
// the same code are loaded in one process.
const char marker = 0; // an address inside this library, for dladdr

// Asks the dynamic linker which file holds the marker and strips the file name:
// "/x/binaries/p/m.so" gives "/x/binaries/p", and a bare "m.so" gives ".". The throw is caught in
// load, which reports it to the importer's logger.
std::string own_folder() {
    Dl_info info{};
    if (!dladdr(&marker, &info) || !info.dli_fname) throw std::runtime_error("cannot locate the FMU's own binary");
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// One simulated run, shared by both FMI versions. The importer's calls move it from Instantiated
// through Initialization to Step, and any failure or a normal end puts it in Terminated, from
// where reset brings it back. Parameters, inputs and outputs are kept here as plain vectors; the
// model sees parameters at start or tune, and inputs when outputs are computed. The flags
// started_, fresh_ and hold_ decide when the model really has to run, so setters only store values
// and clear flags, and reads do the work on demand.
class Instance {
public:
    // Makes an instance without a model. The caller has to set the logger fields next and then
    // call load, because load reports its failures through them and the other methods use the
    // model without checking that it exists.
    Instance(int version, std::string name) : version_(version), name_(std::move(name)) {}

    // FMI 3's logger, or FMI 2's callbacks (copied: the importer's structure lives only during the call).
    fmi3LogMessageCallback log3 = nullptr;
    // Opaque to this library: it is only handed back as the first argument of log3.
    fmi3InstanceEnvironment env3 = nullptr;
    // Zeroed by default, so an importer that passes no callbacks gets a null logger, which log
    // skips.
    fmi2CallbackFunctions cb2{};

    // Reads the configuration, checks the token against it and builds the model. Returns false
    // after logging the reason; it uses log and not fail, since the instantiate functions then
    // destroy the instance and the importer never sees it.
    bool load(const char* token) {
        try {
            const std::string dir = own_folder();
            // Two levels up from the binary's folder: for "/x/binaries/p" this is "/x/resources".
            const std::string resources = dir + "/../../resources";
            const std::string text = read_file_text(resources + "/" + kConfigFile);
            // The expected token is computed from the configuration text itself, so a changed
            // configuration no longer matches the token the importer read from the model
            // description. The check comes before parsing, so a mismatched configuration builds no
            // model. A null token is refused here too.
            if (!token || instantiation_token(text) != token) {
                log(kError, std::string("the instantiation token '") + (token ? token : "(null)") +
                                "' is not this FMU's (" + instantiation_token(text) + ")");
                return false;
            }
            model_ = make_model(parse_config(text), dir + "/blocks", resources);
        } catch (const std::exception& e) {
            log(kError, e.what());
            return false;
        }
        // Has to follow make_model, because the sizes and start values come from the model's
        // layout.
        reset_values();
        return true;
    }

    // Sends the message to the logger of the version the instance was made for; without a logger
    // it is dropped and only the returned status tells of the failure.
    void log(int status, const std::string& msg) const {
        const char* category = status >= kError ? "logStatusError" : "logStatusWarning";
        if (version_ == 3 && log3) log3(env3, static_cast<fmi3Status>(status), category, msg.c_str());
        // FMI 2's logger takes a printf-style format, so the message goes in as an argument of
        // "%s"; a percent sign in a path or an exception text would otherwise be read as a
        // conversion.
        if (version_ == 2 && cb2.logger)
            cb2.logger(cb2.componentEnvironment, name_.c_str(), static_cast<fmi2Status>(status), category, "%s",
                       msg.c_str());
    }

    // The call failed: the reason goes to the logger and the instance can only be reset or freed.
    int fail(const std::string& msg) {
        // The return value is always kError, so callers can write "return fail(...)". Even a
        // refused read, such as an unknown value reference, goes through here and ends the run.
        log(kError, msg);
        mode_ = Mode::Terminated;
        return kError;
    }

    // Runs `f` and turns any exception into an error status with its message.
    template <class F>
    int guarded(const char* call, F&& f) {
        // The callers are C functions, and an exception must not leave them into an importer that
        // may not be C++. As every exception ends in fail, a model that threw halfway through an
        // update is not stepped again before a reset.
        try {
            return f();
        } catch (const std::exception& e) {
            return fail(std::string(call) + ": " + e.what());
        } catch (...) {
            return fail(std::string(call) + ": unknown failure");
        }
    }

    // Goes through fail, so one call to an unsupported function also terminates the instance; it
    // is not a harmless probe for a capability.
    int unsupported(const char* call) { return fail(std::string(call) + " is not supported by this FMU"); }

    // FMI 3 passes the start and stop time with this call, so it does in one step what
    // setup_experiment and enter_initialization_fmi2 do in two for FMI 2. The model is not started
    // yet: parameters can still change until an output is read or the mode is left.
    int enter_initialization(double start, bool stop_defined, double stop) {
        if (mode_ != Mode::Instantiated) return wrong_mode("entering initialization mode");
        time_ = start;
        stop_defined_ = stop_defined;
        stop_time_ = stop;
        mode_ = Mode::Initialization;
        started_ = false;
        return kOK;
    }
    // Only records the times; the mode stays Instantiated, so it may be called again and the last
    // call counts. If it is never called, the run starts at 0 with no stop time, as reset_values
    // left them.
    int setup_experiment(double start, bool stop_defined, double stop) {
        if (mode_ != Mode::Instantiated) return wrong_mode("setting up the experiment");
        time_ = start;
        stop_defined_ = stop_defined;
        stop_time_ = stop;
        return kOK;
    }
    // Leaves the times alone, as they were set by setup_experiment or are the defaults.
    int enter_initialization_fmi2() {
        if (mode_ != Mode::Instantiated) return wrong_mode("entering initialization mode");
        mode_ = Mode::Initialization;
        started_ = false;
        return kOK;
    }
    // Starts the model here if no output was read during initialization, so a model that cannot
    // start fails in this call and not in the first doStep.
    int exit_initialization() {
        if (mode_ != Mode::Initialization) return wrong_mode("leaving initialization mode");
        ensure_started();
        mode_ = Mode::Step;
        return kOK;
    }

    // Applies the values in order and stops at the first one refused; those before it stay
    // applied. Null arrays are accepted when n is 0.
    int set(const uint32_t* vrs, size_t n, const double* values) {
        if (n && (!vrs || !values)) return fail("set: null value references or values");
        for (size_t k = 0; k < n; ++k)
            if (int s = set_one(vrs[k], values[k]); s != kOK) return s;
        return kOK;
    }

    // Value references form consecutive ranges: 0 is time, then parameters, inputs and outputs. If
    // input_vr(0) is 3 and output_vr(0) is 4, then 2 reads params_[1], 3 reads inputs_[0] and 4
    // reads outputs_[0]. The comparisons rely on that order. Reading is not passive: an output may
    // start the model and compute.
    int get(const uint32_t* vrs, size_t n, double* values) {
        if (n && (!vrs || !values)) return fail("get: null value references or values");
        const ModelLayout& L = model_->layout();
        for (size_t k = 0; k < n; ++k) {
            const uint32_t vr = vrs[k];
            if (vr == 0) {
                values[k] = time_;
            } else if (vr < L.input_vr(0)) {
                values[k] = params_[vr - 1];
            } else if (vr < L.output_vr(0)) {
                values[k] = inputs_[vr - L.input_vr(0)];
            } else if (vr < L.num_variables()) {
                // Computing outputs starts the model, which has to wait until initialization mode.
                // Time, parameters and inputs can be read earlier, since they are only stored
                // values.
                if (mode_ == Mode::Instantiated)
                    return fail("get: output " + std::to_string(vr) + " has no value before initialization mode");
                // After termination the model is no longer called; the read returns the values
                // last stored in outputs_.
                if (mode_ != Mode::Terminated) compute_outputs();
                values[k] = outputs_[vr - L.output_vr(0)];
            } else {
                return fail("get: no variable has value reference " + std::to_string(vr));
            }
        }
        return kOK;
    }

    // Checks the step against the instance's clock, then runs one outputs-and-update pair per
    // sample hit, with the inputs held constant over the whole step. The clock moves only when all
    // hits are done, so after a failure time() still gives the end of the last completed step.
    int do_step(double t, double h) {
        if (mode_ != Mode::Step) return wrong_mode("doStep");
        // Written as !(h > 0) so that NaN is refused along with zero and negative steps; infinity
        // needs the second test.
        if (!(h > 0) || !std::isfinite(h)) return fail("doStep: the step size must be positive, got " + number(h));
        // The importer sums step sizes in floating point, so its time may differ from ours in the
        // last digits. The tolerance is relative above 1 and absolute below: 1e-9 at time 0.5,
        // 1e-7 at time 100.
        if (std::fabs(t - time_) > 1e-9 * std::max(1.0, std::fabs(time_)))
            return fail("doStep: the step starts at " + number(t) + ", the FMU is at " + number(time_));
        // The same kind of tolerance lets the last step end a rounding error past the stop time.
        if (stop_defined_ && t + h > stop_time_ + 1e-9 * std::max(1.0, std::fabs(stop_time_)))
            return fail("doStep: the step ends at " + number(t + h) + ", past the stop time " + number(stop_time_));
        // With no sample period (T not positive) the whole step counts as a single update.
        long long hits = 1;
        const double T = model_->layout().period;
        if (T > 0) {
            // Rounds before comparing, since the quotient is rarely exact. With T = 0.1 and h =
            // 0.3 the quotient is just below 3 and rounds to 3, and 3 * 0.1 matches h within the
            // tolerance. With h = 0.25 it rounds 2.5 to 3, and 0.3 is too far from 0.25. With h =
            // 0.04 it rounds to 0 and is refused.
            hits = std::llround(h / T);
            if (hits < 1 || std::fabs(static_cast<double>(hits) * T - h) > 1e-9 * h)
                return fail("doStep: the step size " + number(h) + " is not a whole number of sample periods " +
                            number(T));
        }
        // Outputs held from the previous step belong to the state before its last update. Without
        // this, an importer that sets no new input would make compute_outputs return early, and
        // the first update would run without its outputs being computed.
        hold_ = false;
        for (long long k = 0; k < hits; ++k) {
            // On the first hit this does nothing if the importer has already read the outputs for
            // these inputs, so the model computes them once per hit either way.
            compute_outputs(); // the block's outputs come before each update
            model_->update();
            // The update changed the state, so the next hit has to compute again.
            fresh_ = false;
        }
        // The outputs of the last sample hit stay until new inputs are set, where they follow the inputs.
        hold_ = model_->feedthrough();
        // Takes the importer's own time, not time_ + h, so the small difference accepted above
        // does not build up over many steps.
        time_ = t + h;
        return kOK;
    }

    // Only a running instance can be ended this way. The mode changes before the model is told, so
    // the run counts as over even if the model throws while closing.
    int terminate() {
        if (mode_ != Mode::Step) return wrong_mode("terminate");
        mode_ = Mode::Terminated;
        model_->terminate();
        return kOK;
    }

    // Allowed in every mode, also after a failure, and the only way back from Terminated. The
    // model object is kept; because started_ is cleared, the next run calls its start again with
    // the parameters' start values, and whatever the importer had set is lost.
    int reset() {
        try {
            model_->terminate();
        } catch (const std::exception&) {
            // A block's complaint at the end of a run that is being thrown away changes nothing.
        }
        reset_values();
        mode_ = Mode::Instantiated;
        return kOK;
    }

    // The end of the last completed step, or the start time before the first one; reported as the
    // last successful time in both versions.
    double time() const { return time_; }
    int version() const { return version_; }

private:
    // A call in the wrong mode is an error like any other, so it also terminates the instance.
    int wrong_mode(const char* what) {
        static const char* names[] = {"instantiated", "initialization mode", "step mode", "terminated"};
        return fail(std::string(what) + " is not allowed when the instance is " + names[static_cast<int>(mode_)]);
    }

    // Seventeen significant digits tell any two doubles apart, so two times that differ only by
    // rounding do not look equal in a message: 0.1 prints as 0.10000000000000001. The longest such
    // text is well under 40 characters.
    static std::string number(double v) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    }

    // Puts everything but the mode and the model's own state back to the beginning. Clearing
    // stop_defined_ is enough to disable stop_time_, which is read only when the flag is set.
    void reset_values() {
        const ModelLayout& L = model_->layout();
        params_.clear();
        for (const ModelParameter& p : L.parameters) params_.push_back(p.start);
        inputs_.assign(L.inputs.size(), 0.0);
        outputs_.assign(L.outputs.size(), 0.0);
        time_ = 0.0;
        stop_defined_ = false;
        started_ = false;
        fresh_ = false;
        hold_ = false;
    }

    // Starts the model at most once per run, with the parameters as they stand now. It is delayed
    // to the first need so that the importer can set parameters in any order beforehand without a
    // restart for each.
    void ensure_started() {
        if (started_) return;
        model_->start(params_);
        started_ = true;
        fresh_ = false;
        hold_ = false;
    }

    // Fills outputs_ if they are out of date. Both flags mean "leave them alone" for different
    // reasons: fresh_ because they are already right, hold_ because the last sample's values must
    // stay visible although the state has moved on.
    void compute_outputs() {
        ensure_started();
        if (fresh_ || hold_) return;
        model_->outputs(inputs_, outputs_);
        fresh_ = true;
    }

    // Stores one value and clears the flags that depend on it; nothing is computed here. Setting
    // ten inputs therefore costs one computation, at the next read or step.
    int set_one(uint32_t vr, double v) {
        const ModelLayout& L = model_->layout();
        if (mode_ == Mode::Terminated) return fail("set: the instance is terminated");
        if (vr == 0) return fail("set: time (value reference 0) is the independent variable and cannot be set");
        if (vr < L.input_vr(0)) {
            const size_t i = vr - 1;
            const ModelParameter& p = L.parameters[i];
            // A tunable parameter can change during the run; a fixed one is used only when the
            // model starts, so a change in step mode would need a restart and lose the state.
            if (!p.tunable && mode_ == Mode::Step)
                return fail("set: parameter " + p.name + " is fixed: it can be set only before the run starts");
            // Runs before the value is stored and sees the other parameters' current values; if it
            // throws, params_ is unchanged.
            model_->check_parameter(i, v, params_);
            params_[i] = v;
            // Before the start nothing more is needed, as start receives the whole of params_.
            // Afterwards a tunable value has to be passed on separately.
            if (started_) {
                if (p.tunable) model_->tune(i, v);
                else started_ = false; // a fixed parameter set in initialization mode: start again with it
            }
            // A parameter can change the outputs as much as an input can, so held outputs end here
            // too.
            fresh_ = hold_ = false;
            return kOK;
        }
        // Even setting an input to the value it already has ends the hold: the next read then
        // shows the outputs for the state after the last update.
        if (vr < L.output_vr(0)) {
            inputs_[vr - L.input_vr(0)] = v;
            fresh_ = hold_ = false;
            return kOK;
        }
        if (vr < L.num_variables()) return fail("set: value reference " + std::to_string(vr) + " is an output");
        return fail("set: no variable has value reference " + std::to_string(vr));
    }

    // Picks the logger in log; the rest of the class behaves the same for both versions.
    int version_;
    std::string name_;
    // Null until load succeeds. An importer only gets instances that passed load, so the other
    // methods use it unchecked.
    std::unique_ptr<Model> model_;
    Mode mode_ = Mode::Instantiated;
    double time_ = 0.0, stop_time_ = 0.0;
    bool stop_defined_ = false;
    // True once the model has been started with the current fixed parameters; cleared to make the
    // next use start it again.
    bool started_ = false;
    bool fresh_ = false; // outputs_ hold the outputs for the current inputs, parameters and state
    bool hold_ = false;  // outputs_ hold those of the last sample hit, shown until an input changes
    // Indexed from 0 in the layout's order, with sizes fixed by reset_values.
    std::vector<double> params_, inputs_, outputs_;
};

// The handle given to the importer is the Instance pointer itself.
Instance* as_instance(void* p) { return static_cast<Instance*>(p); }

// The common way in for the functions that act on an instance. A null handle gives an error
// without a message, since there is no logger to send it to; otherwise f runs inside guarded. The
// name is only used in messages.
template <class F>
int call(void* instance, const char* name, F&& f) {
    if (!instance) return kError;
    Instance* I = as_instance(instance);
    return I->guarded(name, [&] { return f(*I); });
}

} // namespace

// ---------------------------------------------------------------------------------------------- FMI 3.0

#define S3(x) static_cast<fmi3Status>(x)

extern "C" {

const char* fmi3GetVersion(void) { return SELFTUNE_FMI3_VERSION; }

// Accepted so that importers which always call it can go on, but the settings are ignored.
fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean, size_t, const fmi3String[]) {
    // Only errors are ever logged, and those always.
    return instance ? fmi3OK : fmi3Error;
}

// The resource path is ignored, because load finds the resources from the library's own location.
// The instance belongs to the importer from release() until fmi3FreeInstance; on each earlier
// return the unique_ptr destroys it.
fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken, fmi3String,
                                         fmi3Boolean, fmi3Boolean, fmi3Boolean eventModeUsed, fmi3Boolean,
                                         const fmi3ValueReference[], size_t,
                                         fmi3InstanceEnvironment instanceEnvironment,
                                         fmi3LogMessageCallback logMessage, fmi3IntermediateUpdateCallback) {
    try {
        auto inst = std::make_unique<Instance>(3, instanceName ? instanceName : "");
        // Set before the checks, so that their reasons and those of load reach the importer.
        inst->log3 = logMessage;
        inst->env3 = instanceEnvironment;
        if (!instanceName || !*instanceName) {
            inst->log(kError, "the instance name is empty");
            return nullptr;
        }
        if (eventModeUsed) {
            inst->log(kError, "this FMU has no event mode");
            return nullptr;
        }
        if (!inst->load(instantiationToken)) return nullptr;
        return inst.release();
    } catch (...) {
        // Nothing is logged here: the failure may be in making the instance itself.
        return nullptr;
    }
}

// There is no instance to log through, so the importer's callback is called directly, and null
// tells of the failure.
fmi3Instance fmi3InstantiateModelExchange(fmi3String, fmi3String, fmi3String, fmi3Boolean, fmi3Boolean,
                                          fmi3InstanceEnvironment env, fmi3LogMessageCallback logMessage) {
    if (logMessage) logMessage(env, fmi3Error, "logStatusError", "this FMU supports co-simulation only");
    return nullptr;
}

fmi3Instance fmi3InstantiateScheduledExecution(fmi3String, fmi3String, fmi3String, fmi3Boolean, fmi3Boolean,
                                               fmi3InstanceEnvironment env, fmi3LogMessageCallback logMessage,
                                               fmi3ClockUpdateCallback, fmi3LockPreemptionCallback,
                                               fmi3UnlockPreemptionCallback) {
    if (logMessage) logMessage(env, fmi3Error, "logStatusError", "this FMU supports co-simulation only");
    return nullptr;
}

// Freeing a null handle does nothing. The model is destroyed with the instance, without a call to
// its terminate.
void fmi3FreeInstance(fmi3Instance instance) { delete as_instance(instance); }

// The tolerance arguments are ignored.
fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean, fmi3Float64, fmi3Float64 startTime,
                                       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
    return S3(call(instance, "fmi3EnterInitializationMode",
                   [&](Instance& I) { return I.enter_initialization(startTime, stopTimeDefined, stopTime); }));
}
fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    return S3(call(instance, "fmi3ExitInitializationMode", [](Instance& I) { return I.exit_initialization(); }));
}
fmi3Status fmi3Terminate(fmi3Instance instance) {
    return S3(call(instance, "fmi3Terminate", [](Instance& I) { return I.terminate(); }));
}
fmi3Status fmi3Reset(fmi3Instance instance) {
    return S3(call(instance, "fmi3Reset", [](Instance& I) { return I.reset(); }));
}

fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr, fmi3Float64 values[],
                          size_t nValues) {
    // FMI 3 counts values separately because variables may be arrays. Here each is a scalar, so
    // the counts must be equal; get and set index both arrays with nvr alone.
    return S3(call(instance, "fmi3GetFloat64", [&](Instance& I) {
        if (nValues != nvr) return I.fail("fmi3GetFloat64: " + std::to_string(nValues) + " values for " +
                                          std::to_string(nvr) + " scalar variables");
        return I.get(vr, nvr, values);
    }));
}
fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference vr[], size_t nvr,
                          const fmi3Float64 values[], size_t nValues) {
    return S3(call(instance, "fmi3SetFloat64", [&](Instance& I) {
        if (nValues != nvr) return I.fail("fmi3SetFloat64: " + std::to_string(nValues) + " values for " +
                                          std::to_string(nvr) + " scalar variables");
        return I.set(vr, nvr, values);
    }));
}

// Every variable is a Float64: the other types have none, and accessing none of them is no error.
#define NO_VARIABLES_OF(T)                                                                                    \
    fmi3Status fmi3Get##T(fmi3Instance instance, const fmi3ValueReference[], size_t nvr, fmi3##T[], size_t) { \
        return S3(call(instance, "fmi3Get" #T, [&](Instance& I) {                                             \
            return nvr == 0 ? int{kOK} : I.fail("fmi3Get" #T ": this FMU has no " #T " variables");           \
        }));                                                                                                  \
    }                                                                                                         \
    fmi3Status fmi3Set##T(fmi3Instance instance, const fmi3ValueReference[], size_t nvr, const fmi3##T[],     \
                          size_t) {                                                                           \
        return S3(call(instance, "fmi3Set" #T, [&](Instance& I) {                                             \
            return nvr == 0 ? int{kOK} : I.fail("fmi3Set" #T ": this FMU has no " #T " variables");           \
        }));                                                                                                  \
    }
// Each line defines a get and a set function. Naming any variable goes through fail, so a mistaken
// access terminates the run, while an empty one succeeds in any mode.
NO_VARIABLES_OF(Float32)
NO_VARIABLES_OF(Int8)
NO_VARIABLES_OF(UInt8)
NO_VARIABLES_OF(Int16)
NO_VARIABLES_OF(UInt16)
NO_VARIABLES_OF(Int32)
NO_VARIABLES_OF(UInt32)
NO_VARIABLES_OF(Int64)
NO_VARIABLES_OF(UInt64)
NO_VARIABLES_OF(Boolean)
NO_VARIABLES_OF(String)
#undef NO_VARIABLES_OF

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference[], size_t nvr, size_t[], fmi3Binary[],
                         size_t) {
    // Written out by hand, because the Binary functions take an extra array of sizes that the
    // macro's signature lacks.
    return S3(call(instance, "fmi3GetBinary", [&](Instance& I) {
        return nvr == 0 ? int{kOK} : I.fail("fmi3GetBinary: this FMU has no Binary variables");
    }));
}
fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference[], size_t nvr, const size_t[],
                         const fmi3Binary[], size_t) {
    return S3(call(instance, "fmi3SetBinary", [&](Instance& I) {
        return nvr == 0 ? int{kOK} : I.fail("fmi3SetBinary: this FMU has no Binary variables");
    }));
}

fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                      fmi3Float64 communicationStepSize, fmi3Boolean, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
    return S3(call(instance, "fmi3DoStep", [&](Instance& I) {
        // The flags are written also when the step is refused; the last successful time is then
        // the unchanged clock. Each pointer may be null.
        const int s = I.do_step(currentCommunicationPoint, communicationStepSize);
        if (eventHandlingNeeded) *eventHandlingNeeded = false;
        if (terminateSimulation) *terminateSimulation = false;
        if (earlyReturn) *earlyReturn = false;
        if (lastSuccessfulTime) *lastSuccessfulTime = I.time();
        return s;
    }));
}

// What this FMU does not support: the reason is logged and the call fails.
#define UNSUPPORTED3(name, ...)                                                                              \
    fmi3Status name(fmi3Instance instance, __VA_ARGS__) {                                                    \
        return S3(call(instance, #name, [](Instance& I) { return I.unsupported(#name); }));                  \
    }
// A separate macro for functions that take the instance alone: with the one above, an empty
// argument list would leave a trailing comma in the signature.
#define UNSUPPORTED3_NOARGS(name)                                                                            \
    fmi3Status name(fmi3Instance instance) {                                                                 \
        return S3(call(instance, #name, [](Instance& I) { return I.unsupported(#name); }));                  \
    }
// These are defined, not left out, so that an importer that looks up every FMI function when
// loading the library finds them all.
UNSUPPORTED3_NOARGS(fmi3EnterEventMode)
UNSUPPORTED3_NOARGS(fmi3EnterStepMode)
UNSUPPORTED3_NOARGS(fmi3EnterConfigurationMode)
UNSUPPORTED3_NOARGS(fmi3ExitConfigurationMode)
UNSUPPORTED3_NOARGS(fmi3EvaluateDiscreteStates)
UNSUPPORTED3_NOARGS(fmi3EnterContinuousTimeMode)
UNSUPPORTED3(fmi3GetClock, const fmi3ValueReference[], size_t, fmi3Clock[])
UNSUPPORTED3(fmi3SetClock, const fmi3ValueReference[], size_t, const fmi3Clock[])
UNSUPPORTED3(fmi3GetNumberOfVariableDependencies, fmi3ValueReference, size_t*)
UNSUPPORTED3(fmi3GetVariableDependencies, fmi3ValueReference, size_t[], fmi3ValueReference[], size_t[],
             fmi3DependencyKind[], size_t)
UNSUPPORTED3(fmi3GetFMUState, fmi3FMUState*)
UNSUPPORTED3(fmi3SetFMUState, fmi3FMUState)
UNSUPPORTED3(fmi3FreeFMUState, fmi3FMUState*)
UNSUPPORTED3(fmi3SerializedFMUStateSize, fmi3FMUState, size_t*)
UNSUPPORTED3(fmi3SerializeFMUState, fmi3FMUState, fmi3Byte[], size_t)
UNSUPPORTED3(fmi3DeserializeFMUState, const fmi3Byte[], size_t, fmi3FMUState*)
UNSUPPORTED3(fmi3GetDirectionalDerivative, const fmi3ValueReference[], size_t, const fmi3ValueReference[], size_t,
             const fmi3Float64[], size_t, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetAdjointDerivative, const fmi3ValueReference[], size_t, const fmi3ValueReference[], size_t,
             const fmi3Float64[], size_t, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetIntervalDecimal, const fmi3ValueReference[], size_t, fmi3Float64[], fmi3IntervalQualifier[])
UNSUPPORTED3(fmi3GetIntervalFraction, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[],
             fmi3IntervalQualifier[])
UNSUPPORTED3(fmi3GetShiftDecimal, const fmi3ValueReference[], size_t, fmi3Float64[])
UNSUPPORTED3(fmi3GetShiftFraction, const fmi3ValueReference[], size_t, fmi3UInt64[], fmi3UInt64[])
UNSUPPORTED3(fmi3SetIntervalDecimal, const fmi3ValueReference[], size_t, const fmi3Float64[])
UNSUPPORTED3(fmi3SetIntervalFraction, const fmi3ValueReference[], size_t, const fmi3UInt64[], const fmi3UInt64[])
UNSUPPORTED3(fmi3SetShiftDecimal, const fmi3ValueReference[], size_t, const fmi3Float64[])
UNSUPPORTED3(fmi3SetShiftFraction, const fmi3ValueReference[], size_t, const fmi3UInt64[], const fmi3UInt64[])
UNSUPPORTED3(fmi3UpdateDiscreteStates, fmi3Boolean*, fmi3Boolean*, fmi3Boolean*, fmi3Boolean*, fmi3Boolean*,
             fmi3Float64*)
UNSUPPORTED3(fmi3CompletedIntegratorStep, fmi3Boolean, fmi3Boolean*, fmi3Boolean*)
UNSUPPORTED3(fmi3SetTime, fmi3Float64)
UNSUPPORTED3(fmi3SetContinuousStates, const fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetContinuousStateDerivatives, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetEventIndicators, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetContinuousStates, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetNominalsOfContinuousStates, fmi3Float64[], size_t)
UNSUPPORTED3(fmi3GetNumberOfEventIndicators, size_t*)
UNSUPPORTED3(fmi3GetNumberOfContinuousStates, size_t*)
UNSUPPORTED3(fmi3GetOutputDerivatives, const fmi3ValueReference[], size_t, const fmi3Int32[], fmi3Float64[], size_t)
UNSUPPORTED3(fmi3ActivateModelPartition, fmi3ValueReference, fmi3Float64)

// ---------------------------------------------------------------------------------------------- FMI 2.0

#define S2(x) static_cast<fmi2Status>(x)

const char* fmi2GetTypesPlatform(void) { return SELFTUNE_FMI2_TYPES_PLATFORM; }
const char* fmi2GetVersion(void) { return SELFTUNE_FMI2_VERSION; }

// As in FMI 3, the settings have no effect.
fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean, size_t, const fmi2String[]) {
    return c ? fmi2OK : fmi2Error;
}

// Follows the same order as the FMI 3 version: logger first, then the checks, then load. The GUID
// plays the part of the instantiation token and is compared with the same computed value. The
// resource location is ignored.
fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID, fmi2String,
                              const fmi2CallbackFunctions* functions, fmi2Boolean, fmi2Boolean) {
    try {
        auto inst = std::make_unique<Instance>(2, instanceName ? instanceName : "");
        if (functions) inst->cb2 = *functions;
        if (!instanceName || !*instanceName) {
            inst->log(kError, "the instance name is empty");
            return nullptr;
        }
        // FMI 2 has one instantiate function for both kinds, so model exchange is refused by the
        // requested type.
        if (fmuType != fmi2CoSimulation) {
            inst->log(kError, "this FMU supports co-simulation only");
            return nullptr;
        }
        if (!inst->load(fmuGUID)) return nullptr;
        return inst.release();
    } catch (...) {
        return nullptr;
    }
}

void fmi2FreeInstance(fmi2Component c) { delete as_instance(c); }

// The tolerance arguments are ignored; the start time becomes the instance's clock, which the
// first doStep must match.
fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime, fmi2Boolean stopTimeDefined,
                               fmi2Real stopTime) {
    return S2(call(c, "fmi2SetupExperiment",
                   [&](Instance& I) { return I.setup_experiment(startTime, stopTimeDefined != 0, stopTime); }));
}
fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
    return S2(call(c, "fmi2EnterInitializationMode", [](Instance& I) { return I.enter_initialization_fmi2(); }));
}
fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
    return S2(call(c, "fmi2ExitInitializationMode", [](Instance& I) { return I.exit_initialization(); }));
}
fmi2Status fmi2Terminate(fmi2Component c) {
    return S2(call(c, "fmi2Terminate", [](Instance& I) { return I.terminate(); }));
}
fmi2Status fmi2Reset(fmi2Component c) {
    return S2(call(c, "fmi2Reset", [](Instance& I) { return I.reset(); }));
}

// One count covers both arrays in FMI 2, so there is no second one to compare.
fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
    return S2(call(c, "fmi2GetReal", [&](Instance& I) { return I.get(vr, nvr, value); }));
}
fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
    return S2(call(c, "fmi2SetReal", [&](Instance& I) { return I.set(vr, nvr, value); }));
}

#define NO_VARIABLES_OF2(T, V)                                                                                  \
    fmi2Status fmi2Get##T(fmi2Component c, const fmi2ValueReference[], size_t nvr, V[]) {                      \
        return S2(call(c, "fmi2Get" #T, [&](Instance& I) {                                                     \
            return nvr == 0 ? int{kOK} : I.fail("fmi2Get" #T ": this FMU has no " #T " variables");            \
        }));                                                                                                   \
    }                                                                                                          \
    fmi2Status fmi2Set##T(fmi2Component c, const fmi2ValueReference[], size_t nvr, const V[]) {                \
        return S2(call(c, "fmi2Set" #T, [&](Instance& I) {                                                     \
            return nvr == 0 ? int{kOK} : I.fail("fmi2Set" #T ": this FMU has no " #T " variables");            \
        }));                                                                                                   \
    }
// Real is the only FMI 2 type with variables here; these accept empty accesses and fail on others,
// as in FMI 3.
NO_VARIABLES_OF2(Integer, fmi2Integer)
NO_VARIABLES_OF2(Boolean, fmi2Boolean)
NO_VARIABLES_OF2(String, fmi2String)
#undef NO_VARIABLES_OF2

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean) {
    // The last argument, about keeping the earlier state, is ignored: the FMU cannot return to an
    // earlier state.
    return S2(call(c, "fmi2DoStep", [&](Instance& I) { return I.do_step(currentCommunicationPoint, communicationStepSize); }));
}

// The status functions answer directly and not through call, so a question this FMU cannot answer
// gives fmi2Discard and leaves the instance running.
fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value) {
    if (!c || !value) return fmi2Error;
    if (s != fmi2DoStepStatus) return fmi2Discard;
    *value = fmi2OK; // every step is done when doStep returns
    return fmi2OK;
}
// Only the last successful time is a Real status; it is the clock, which a failed step does not
// move.
fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value) {
    if (!c || !value) return fmi2Error;
    if (s != fmi2LastSuccessfulTime) return fmi2Discard;
    *value = as_instance(c)->time();
    return fmi2OK;
}
// There is no Integer status to report, so any kind is discarded.
fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer*) { return c ? fmi2Discard : fmi2Error; }
fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value) {
    if (!c || !value) return fmi2Error;
    if (s != fmi2Terminated) return fmi2Discard;
    *value = SELFTUNE_FMI2_FALSE; // the FMU never asks to end the simulation
    return fmi2OK;
}
// Steps never stay pending, so there is no pending text to give.
fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String*) { return c ? fmi2Discard : fmi2Error; }

// Works like the FMI 3 macro: the function's name is logged and the instance is terminated.
#define UNSUPPORTED2(name, ...)                                                                              \
    fmi2Status name(fmi2Component c, __VA_ARGS__) {                                                          \
        return S2(call(c, #name, [](Instance& I) { return I.unsupported(#name); }));                         \
    }
#define UNSUPPORTED2_NOARGS(name)                                                                            \
    fmi2Status name(fmi2Component c) {                                                                       \
        return S2(call(c, #name, [](Instance& I) { return I.unsupported(#name); }));                         \
    }
UNSUPPORTED2(fmi2GetFMUstate, fmi2FMUstate*)
UNSUPPORTED2(fmi2SetFMUstate, fmi2FMUstate)
UNSUPPORTED2(fmi2FreeFMUstate, fmi2FMUstate*)
UNSUPPORTED2(fmi2SerializedFMUstateSize, fmi2FMUstate, size_t*)
UNSUPPORTED2(fmi2SerializeFMUstate, fmi2FMUstate, fmi2Byte[], size_t)
UNSUPPORTED2(fmi2DeSerializeFMUstate, const fmi2Byte[], size_t, fmi2FMUstate*)
UNSUPPORTED2(fmi2GetDirectionalDerivative, const fmi2ValueReference[], size_t, const fmi2ValueReference[], size_t,
             const fmi2Real[], fmi2Real[])
UNSUPPORTED2(fmi2SetRealInputDerivatives, const fmi2ValueReference[], size_t, const fmi2Integer[], const fmi2Real[])
UNSUPPORTED2(fmi2GetRealOutputDerivatives, const fmi2ValueReference[], size_t, const fmi2Integer[], fmi2Real[])
UNSUPPORTED2_NOARGS(fmi2CancelStep)
UNSUPPORTED2_NOARGS(fmi2EnterEventMode)
UNSUPPORTED2(fmi2NewDiscreteStates, fmi2EventInfo*)
UNSUPPORTED2_NOARGS(fmi2EnterContinuousTimeMode)
UNSUPPORTED2(fmi2CompletedIntegratorStep, fmi2Boolean, fmi2Boolean*, fmi2Boolean*)
UNSUPPORTED2(fmi2SetTime, fmi2Real)
UNSUPPORTED2(fmi2SetContinuousStates, const fmi2Real[], size_t)
UNSUPPORTED2(fmi2GetDerivatives, fmi2Real[], size_t)
UNSUPPORTED2(fmi2GetEventIndicators, fmi2Real[], size_t)
UNSUPPORTED2(fmi2GetContinuousStates, fmi2Real[], size_t)
UNSUPPORTED2(fmi2GetNominalsOfContinuousStates, fmi2Real[], size_t)

} // extern "C"
