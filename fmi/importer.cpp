// The importer: the FMU's functions looked up by name and typed from our own declarations.
#include "importer.hpp"

#include "file_text.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "selftune/fmi/fmi2.h"
#include "selftune/fmi/fmi3.h"

namespace selftune::fmi {

namespace {

// The environment pointer is the FmuInstance that the constructor passed as `this`, so each
// message lands in that instance's own messages(). Category and message may be null; a message
// logged with status 3 and category "logError" is kept as "[3] logError: ...".
void log3(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category, fmi3String message) {
    static_cast<FmuInstance*>(env)->log(std::string("[") + std::to_string(status) + "] " +
                                        (category ? std::string(category) + ": " : "") + (message ? message : ""));
}

// FMI 2 sends a printf format with its arguments, so the text is expanded here before it is
// stored. vsnprintf cuts it at 4095 characters plus the terminator.
void log2(fmi2ComponentEnvironment env, fmi2String, fmi2Status status, fmi2String category, fmi2String message, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, message);
    std::vsnprintf(buf, sizeof buf, message ? message : "", ap);
    va_end(ap);
    static_cast<FmuInstance*>(env)->log(std::string("[") + std::to_string(status) + "] " +
                                        (category ? std::string(category) + ": " : "") + buf);
}

} // namespace

Fmu::Fmu(const std::string& path) : path_(path), unpacked_(path) {
    const std::string md_path = unpacked_.dir() + "/modelDescription.xml";
    std::ifstream probe(md_path);
    // Probed first so that a missing file gets an error naming the archive, before read_file_text
    // is tried. Departures from the format don't throw here: the reader puts them in problems_.
    if (!probe) throw std::runtime_error(path + ": no modelDescription.xml at the archive's root");
    md_ = read_model_description(read_file_text(md_path), problems_);
}

Fmu::~Fmu() {
    // Runs before unpacked_ is destroyed, since members go after the destructor body. Every
    // FmuInstance must be gone by then: it holds pointers into this library and calls one of them
    // to free itself.
    if (lib_) dlclose(lib_);
}

std::string Fmu::binary_path() const {
    // With model identifier Foo this ends in binaries/linux64/Foo.so for FMI 2 and
    // binaries/x86_64-linux/Foo.so for FMI 3.
    return dir() + "/binaries/" + platform_folder(md_.version) + "/" + md_.model_identifier + ".so";
}

void Fmu::load() {
    if (lib_) return;
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a simulation.
    // RTLD_LOCAL keeps the exported names out of the global scope, as every FMU exports the same
    // ones.
    lib_ = dlopen(binary_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        // dlerror clears its message when read, so it is called once and kept. lib_ stays null
        // after a failure, and a later load() tries again.
        const char* e = dlerror();
        throw std::runtime_error(path_ + ": cannot load binaries/" + platform_folder(md_.version) + "/" +
                                 md_.model_identifier + ".so: " + (e ? e : "unknown error"));
    }
}

// The test matters: on glibc a null handle means the default search scope, so dlsym could find a
// function of that name outside this FMU.
void* Fmu::symbol(const char* name) const { return lib_ ? dlsym(lib_, name) : nullptr; }

uint32_t Fmu::value_reference(const std::string& name) const {
    const Variable* v = md_.find(name);
    // FMI 2 variables pass this test too, because the reader stores their Real type as Float64.
    if (!v || v->type != "Float64") throw std::runtime_error(path_ + ": no Float64 variable named '" + name + "'");
    return v->value_reference;
}

// The functions an instance needs, of either version, typed from our declarations.
struct FmuInstance::Api {
    // Selects which half of the pointers is bound; the other half stays null, so every call has to
    // branch on it first.
    int version = 3;
    decltype(&fmi3InstantiateCoSimulation) instantiate3 = nullptr;
    decltype(&fmi3FreeInstance) free3 = nullptr;
    decltype(&fmi3EnterInitializationMode) enter_init3 = nullptr;
    decltype(&fmi3ExitInitializationMode) exit_init3 = nullptr;
    decltype(&fmi3GetFloat64) get3 = nullptr;
    decltype(&fmi3SetFloat64) set3 = nullptr;
    decltype(&fmi3DoStep) step3 = nullptr;
    decltype(&fmi3Terminate) terminate3 = nullptr;
    decltype(&fmi3Reset) reset3 = nullptr;
    decltype(&fmi2Instantiate) instantiate2 = nullptr;
    decltype(&fmi2FreeInstance) free2 = nullptr;
    decltype(&fmi2SetupExperiment) setup2 = nullptr;
    decltype(&fmi2EnterInitializationMode) enter_init2 = nullptr;
    decltype(&fmi2ExitInitializationMode) exit_init2 = nullptr;
    decltype(&fmi2GetReal) get2 = nullptr;
    decltype(&fmi2SetReal) set2 = nullptr;
    decltype(&fmi2DoStep) step2 = nullptr;
    decltype(&fmi2Terminate) terminate2 = nullptr;
    decltype(&fmi2Reset) reset2 = nullptr;
    // The FMU is given this struct's address and may use it until it is freed. It lives in the
    // heap-allocated Api, which is destroyed only after the instance's destructor body has run.
    fmi2CallbackFunctions callbacks{};
};

namespace {
// T is deduced from the Api member, so the cast follows the declared signature. Throwing on a
// missing export lets the instance methods call their pointers without null checks.
template <class T>
void bind(const Fmu& fmu, T& f, const char* name) {
    f = reinterpret_cast<T>(fmu.symbol(name));
    if (!f) throw std::runtime_error(fmu.path() + ": the binary does not export " + name);
}
} // namespace

FmuInstance::FmuInstance(Fmu& fmu, const std::string& name, std::optional<std::string> token_given)
    : fmu_(fmu), api_(std::make_unique<Api>()) {
    // Has to come before the first bind, since symbol() finds nothing until the library is loaded.
    fmu.load();
    Api& a = *api_;
    a.version = fmu.description().version;
    // An empty token that was passed in still counts as given; only nullopt falls back to the
    // description's.
    const std::string token = token_given.value_or(fmu.description().token);
    if (a.version == 3) {
        bind(fmu, a.instantiate3, "fmi3InstantiateCoSimulation");
        bind(fmu, a.free3, "fmi3FreeInstance");
        bind(fmu, a.enter_init3, "fmi3EnterInitializationMode");
        bind(fmu, a.exit_init3, "fmi3ExitInitializationMode");
        bind(fmu, a.get3, "fmi3GetFloat64");
        bind(fmu, a.set3, "fmi3SetFloat64");
        bind(fmu, a.step3, "fmi3DoStep");
        bind(fmu, a.terminate3, "fmi3Terminate");
        bind(fmu, a.reset3, "fmi3Reset");
        const std::string resources = fmu.dir() + "/resources/";
        // The four false flags are visible, loggingOn, eventModeUsed and earlyReturnAllowed;
        // try_do_step relies on the last two when it ignores those outputs. `this` can be passed
        // already, as the message list is constructed before this body runs.
        instance_ = a.instantiate3(name.c_str(), token.c_str(), resources.c_str(), false, false, false, false,
                                   nullptr, 0, this, log3, nullptr);
    } else {
        bind(fmu, a.instantiate2, "fmi2Instantiate");
        bind(fmu, a.free2, "fmi2FreeInstance");
        bind(fmu, a.setup2, "fmi2SetupExperiment");
        bind(fmu, a.enter_init2, "fmi2EnterInitializationMode");
        bind(fmu, a.exit_init2, "fmi2ExitInitializationMode");
        bind(fmu, a.get2, "fmi2GetReal");
        bind(fmu, a.set2, "fmi2SetReal");
        bind(fmu, a.step2, "fmi2DoStep");
        bind(fmu, a.terminate2, "fmi2Terminate");
        bind(fmu, a.reset2, "fmi2Reset");
        a.callbacks.logger = log2;
        a.callbacks.componentEnvironment = this;
        const std::string resources = "file://" + fmu.dir() + "/resources";
        instance_ = a.instantiate2(name.c_str(), fmi2CoSimulation, token.c_str(), resources.c_str(), &a.callbacks,
                                   SELFTUNE_FMI2_FALSE, SELFTUNE_FMI2_FALSE);
    }
    // Instantiation returns no status, only a null pointer, so fmi3Error stands in for both
    // versions. The latest log message, if the FMU sent one, is added as the likely reason.
    if (!instance_)
        throw FmuCallError(fmu.path() + ": instantiation failed" +
                               (messages_.empty() ? std::string() : ": " + messages_.back()),
                           fmi3Error);
}

FmuInstance::~FmuInstance() {
    // Null after abandon(), in which case the FMU must not be called again. Freeing does not call
    // terminate(); that is left to the caller.
    if (!instance_) return;
    if (api_->version == 3) api_->free3(instance_);
    else api_->free2(instance_);
}

void FmuInstance::check(int status, const char* call) {
    // Serves both versions because they number OK 0 and Warning 1 alike. Discard, 2, and
    // everything above it throws.
    if (status <= fmi3Warning) return;
    throw FmuCallError(fmu_.path() + ": " + call + " returned status " + std::to_string(status) +
                           (messages_.empty() ? std::string() : ": " + messages_.back()),
                       status);
}

void FmuInstance::enter_initialization(double start_time, std::optional<double> stop_time) {
    const Api& a = *api_;
    if (a.version == 3) {
        // No tolerance is defined, hence false and 0.0. A missing stop time is likewise sent as a
        // false flag with a 0.0 to be ignored.
        check(a.enter_init3(instance_, false, 0.0, start_time, stop_time.has_value(), stop_time.value_or(0.0)),
              "fmi3EnterInitializationMode");
    } else {
        check(a.setup2(instance_, SELFTUNE_FMI2_FALSE, 0.0, start_time, stop_time ? SELFTUNE_FMI2_TRUE : SELFTUNE_FMI2_FALSE,
                       stop_time.value_or(0.0)),
              "fmi2SetupExperiment");
        check(a.enter_init2(instance_), "fmi2EnterInitializationMode");
    }
}

void FmuInstance::exit_initialization() {
    if (api_->version == 3) check(api_->exit_init3(instance_), "fmi3ExitInitializationMode");
    else check(api_->exit_init2(instance_), "fmi2ExitInitializationMode");
}

int FmuInstance::try_set(uint32_t vr, double value) {
    if (api_->version == 3) return api_->set3(instance_, &vr, 1, &value, 1);
    // Copied because the FMI 2 call needs a pointer to its own reference type.
    const fmi2ValueReference r = vr;
    return api_->set2(instance_, &r, 1, &value);
}

void FmuInstance::set(uint32_t vr, double value) {
    check(try_set(vr, value), api_->version == 3 ? "fmi3SetFloat64" : "fmi2SetReal");
}

void FmuInstance::set(const std::vector<uint32_t>& vrs, const std::vector<double>& values) {
    // FMI 2 receives a single count for both arrays, so three references with two values would
    // make the FMU read past the end of the values.
    if (vrs.size() != values.size()) throw std::logic_error("FmuInstance::set: as many values as references");
    if (api_->version == 3) {
        check(api_->set3(instance_, vrs.data(), vrs.size(), values.data(), values.size()), "fmi3SetFloat64");
    } else {
        const std::vector<fmi2ValueReference> r(vrs.begin(), vrs.end());
        check(api_->set2(instance_, r.data(), r.size(), values.data()), "fmi2SetReal");
    }
}

int FmuInstance::try_get(uint32_t vr, double& value) {
    if (api_->version == 3) return api_->get3(instance_, &vr, 1, &value, 1);
    const fmi2ValueReference r = vr;
    return api_->get2(instance_, &r, 1, &value);
}

double FmuInstance::get(uint32_t vr) {
    double v = 0.0;
    // A failed read throws here, so the initial 0.0 is never returned as if it were a value.
    check(try_get(vr, v), api_->version == 3 ? "fmi3GetFloat64" : "fmi2GetReal");
    return v;
}

std::vector<double> FmuInstance::get(const std::vector<uint32_t>& vrs) {
    std::vector<double> out(vrs.size());
    if (api_->version == 3) {
        check(api_->get3(instance_, vrs.data(), vrs.size(), out.data(), out.size()), "fmi3GetFloat64");
    } else {
        const std::vector<fmi2ValueReference> r(vrs.begin(), vrs.end());
        check(api_->get2(instance_, r.data(), r.size(), out.data()), "fmi2GetReal");
    }
    return out;
}

int FmuInstance::try_do_step(double t, double h) {
    if (api_->version == 3) {
        bool event = false, stop = false, early = false;
        double last = 0.0;
        // The `true` promises that the FMU won't be set back to a state before t; this class has
        // no call that does so.
        const int status = api_->step3(instance_, t, h, true, &event, &stop, &early, &last);
        // Stored before the caller checks the status, so terminate_requested() is up to date even
        // when do_step throws. The FMI 2 branch leaves it untouched.
        terminate_requested_ = stop;
        return status;
    }
    return api_->step2(instance_, t, h, SELFTUNE_FMI2_TRUE);
}

void FmuInstance::do_step(double t, double h) {
    check(try_do_step(t, h), api_->version == 3 ? "fmi3DoStep" : "fmi2DoStep");
}

void FmuInstance::terminate() {
    if (api_->version == 3) check(api_->terminate3(instance_), "fmi3Terminate");
    else check(api_->terminate2(instance_), "fmi2Terminate");
}

void FmuInstance::reset() {
    if (api_->version == 3) check(api_->reset3(instance_), "fmi3Reset");
    else check(api_->reset2(instance_), "fmi2Reset");
}

} // namespace selftune::fmi
