// `fmu check`: the rules importers and validators apply to a co-simulation FMU, checked one by one on the
// archive, the model description and the binary, then a short run through our importer.
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "checker.hpp"
#include "importer.hpp"
#include "selftune/fmi.hpp"
#include "selftune/fmi/fmi2.h"
#include "selftune/fmi/fmi3.h"

namespace selftune::fmi {

namespace {

// Every function an FMI 3 binary must export, and those of an FMI 2 co-simulation binary.
constexpr const char* kFmi3Functions[] = {
    "fmi3GetVersion", "fmi3SetDebugLogging", "fmi3InstantiateModelExchange", "fmi3InstantiateCoSimulation",
    "fmi3InstantiateScheduledExecution", "fmi3FreeInstance", "fmi3EnterInitializationMode",
    "fmi3ExitInitializationMode", "fmi3EnterEventMode", "fmi3Terminate", "fmi3Reset", "fmi3GetFloat32",
    "fmi3GetFloat64", "fmi3GetInt8", "fmi3GetUInt8", "fmi3GetInt16", "fmi3GetUInt16", "fmi3GetInt32",
    "fmi3GetUInt32", "fmi3GetInt64", "fmi3GetUInt64", "fmi3GetBoolean", "fmi3GetString", "fmi3GetBinary",
    "fmi3GetClock", "fmi3SetFloat32", "fmi3SetFloat64", "fmi3SetInt8", "fmi3SetUInt8", "fmi3SetInt16",
    "fmi3SetUInt16", "fmi3SetInt32", "fmi3SetUInt32", "fmi3SetInt64", "fmi3SetUInt64", "fmi3SetBoolean",
    "fmi3SetString", "fmi3SetBinary", "fmi3SetClock", "fmi3GetNumberOfVariableDependencies",
    "fmi3GetVariableDependencies", "fmi3GetFMUState", "fmi3SetFMUState", "fmi3FreeFMUState",
    "fmi3SerializedFMUStateSize", "fmi3SerializeFMUState", "fmi3DeserializeFMUState",
    "fmi3GetDirectionalDerivative", "fmi3GetAdjointDerivative", "fmi3EnterConfigurationMode",
    "fmi3ExitConfigurationMode", "fmi3GetIntervalDecimal", "fmi3GetIntervalFraction", "fmi3GetShiftDecimal",
    "fmi3GetShiftFraction", "fmi3SetIntervalDecimal", "fmi3SetIntervalFraction", "fmi3SetShiftDecimal",
    "fmi3SetShiftFraction", "fmi3EvaluateDiscreteStates", "fmi3UpdateDiscreteStates",
    "fmi3EnterContinuousTimeMode", "fmi3CompletedIntegratorStep", "fmi3SetTime", "fmi3SetContinuousStates",
    "fmi3GetContinuousStateDerivatives", "fmi3GetEventIndicators", "fmi3GetContinuousStates",
    "fmi3GetNominalsOfContinuousStates", "fmi3GetNumberOfEventIndicators", "fmi3GetNumberOfContinuousStates",
    "fmi3EnterStepMode", "fmi3GetOutputDerivatives", "fmi3DoStep", "fmi3ActivateModelPartition"};
// The count catches a dropped name and also a lost comma, which would silently join two
// neighbouring literals into one name that no binary exports.
static_assert(std::size(kFmi3Functions) == 75);

constexpr const char* kFmi2Functions[] = {
    "fmi2GetTypesPlatform", "fmi2GetVersion", "fmi2SetDebugLogging", "fmi2Instantiate", "fmi2FreeInstance",
    "fmi2SetupExperiment", "fmi2EnterInitializationMode", "fmi2ExitInitializationMode", "fmi2Terminate",
    "fmi2Reset", "fmi2GetReal", "fmi2GetInteger", "fmi2GetBoolean", "fmi2GetString", "fmi2SetReal",
    "fmi2SetInteger", "fmi2SetBoolean", "fmi2SetString", "fmi2GetFMUstate", "fmi2SetFMUstate",
    "fmi2FreeFMUstate", "fmi2SerializedFMUstateSize", "fmi2SerializeFMUstate", "fmi2DeSerializeFMUstate",
    "fmi2GetDirectionalDerivative", "fmi2SetRealInputDerivatives", "fmi2GetRealOutputDerivatives",
    "fmi2DoStep", "fmi2CancelStep", "fmi2GetStatus", "fmi2GetRealStatus", "fmi2GetIntegerStatus",
    "fmi2GetBooleanStatus", "fmi2GetStringStatus"};
static_assert(std::size(kFmi2Functions) == 34);

// Also decides what counts as a non-Real variable in the FMI 2 rules, so a real variable must
// carry one of these two type names in either version.
bool is_float(const std::string& type) { return type == "Float64" || type == "Float32"; }

// FMI 2 counts value references per base type; Integer and Enumeration share one.
std::string base_type(int version, const std::string& type) {
    // In FMI 3 all variables share one key, so a Float64 and an Int32 with reference 5 clash. In
    // FMI 2 they may share it, but an Integer and an Enumeration with reference 5 clash.
    if (version == 3) return "all";
    return type == "Enumeration" ? "Integer" : type;
}

// The initial values allowed for a causality and variability, the default first; empty: none is allowed.
std::vector<std::string> allowed_initial(int version, const std::string& c, const std::string& var) {
    if (c == "parameter" || c == "structuralParameter") return {"exact"};
    if (c == "calculatedParameter") return {"calculated", "approx"};
    // An FMI 2 input may not state initial at all, so the list is empty. Its start value is still
    // demanded by check_description, which tests the causality itself.
    if (c == "input") return version == 3 ? std::vector<std::string>{"exact"} : std::vector<std::string>{};
    if (c == "independent") return {};
    // Must come before the output case: a constant output allows only exact, whereas other outputs
    // default to calculated. What is left after the output case is handled by variability alone.
    if (var == "constant") return {"exact"};
    if (c == "output") return {"calculated", "exact", "approx"};
    if (var == "fixed" || var == "tunable") return {"calculated", "approx"};
    return {"calculated", "exact", "approx"};
}

bool legal_combination(const std::string& c, const std::string& var) {
    // One grid serves both versions; the FMI 2 ban on structuralParameter is reported separately
    // by the caller. A causality that is not a key here is refused with whatever variability it
    // has.
    static const std::map<std::string, std::set<std::string>> grid = {
        {"parameter", {"fixed", "tunable"}},
        {"calculatedParameter", {"fixed", "tunable"}},
        {"structuralParameter", {"fixed", "tunable"}},
        {"input", {"discrete", "continuous"}},
        {"output", {"constant", "discrete", "continuous"}},
        {"local", {"constant", "fixed", "tunable", "discrete", "continuous"}},
        {"independent", {"continuous"}},
    };
    auto it = grid.find(c);
    return it != grid.end() && it->second.count(var);
}

bool c_identifier(const std::string& s) {
    // The casts to unsigned char are needed because the character tests are undefined for negative
    // values, which a plain char holds for non-ASCII bytes on many platforms.
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
    return true;
}

// Reads only the central directory and unpacks nothing, so check_fmu can still call it for an
// archive whose unpacking failed.
void check_archive(const std::string& path, std::vector<std::string>& problems) {
    bool root_md = false;
    for (const EntryRecord& e : read_central_directory(path)) {
        const std::string at = "archive: entry '" + e.name + "'";
        if (std::string why = unsafe_entry_reason(e); !why.empty()) problems.push_back(at + " " + why);
        // The zip format stores this version as ten times its number: 20 is 2.0 and passes, 45 is
        // reported as 4.5.
        if (e.version_needed > 20)
            problems.push_back(at + ": needs zip version " + std::to_string(e.version_needed / 10) + "." +
                               std::to_string(e.version_needed % 10) + " to extract (at most 2.0 is allowed)");
        // Flag bit 3 says that sizes and checksum follow the data. A deflated stream (method 8)
        // marks its own end, but stored data does not, so a reader going through the file in
        // sequence could not tell where the entry stops.
        if ((e.flags & 0x8u) && e.method != 8) problems.push_back(at + ": a data descriptor on a stored entry");
        // The whole entry name is compared, so a modelDescription.xml inside a folder does not
        // count.
        root_md = root_md || e.name == "modelDescription.xml";
    }
    if (!root_md) problems.push_back("archive: no modelDescription.xml at the root");
}

// Collects every problem instead of stopping at the first. It works in three passes: each variable
// by itself, then the listed outputs, then the initial unknowns, which are compared with the set
// worked out from the variables.
void check_description(const ModelDescription& md, std::vector<std::string>& problems) {
    const int ver = md.version;
    if (md.model_name.empty()) problems.push_back("modelDescription: modelName is empty");
    if (md.token.empty()) problems.push_back(std::string("modelDescription: ") + (ver == 3 ? "instantiationToken" : "guid") + " is empty");
    // The identifier also forms the file name of the binary, as check_binary builds it. It is
    // tested only where a co-simulation interface is declared.
    if (md.has_co_simulation && !c_identifier(md.model_identifier))
        problems.push_back("CoSimulation: modelIdentifier '" + md.model_identifier + "' is not a C identifier");

    std::set<std::string> names;
    std::set<std::pair<std::string, uint32_t>> refs;
    int independents = 0;
    for (const Variable& v : md.variables) {
        const std::string at = "variable '" + v.name + "'";
        if (v.name.empty()) problems.push_back("a variable has an empty name");
        if (v.name.find_first_of("\r\n\t") != std::string::npos) problems.push_back(at + ": the name holds CR, LF or TAB");
        // insert() reports whether the name was new, so the first use passes and each later one is
        // reported. The value references below work the same way, keyed by base type and number.
        if (!names.insert(v.name).second) problems.push_back(at + ": the name is used twice");
        if (!refs.insert({base_type(ver, v.type), v.value_reference}).second)
            problems.push_back(at + ": value reference " + std::to_string(v.value_reference) + " is used twice" +
                               (ver == 2 ? " for its type" : ""));
        const std::string causality = causality_of(v);
        if (ver == 2 && causality == "structuralParameter") problems.push_back(at + ": causality structuralParameter is FMI 3 only");
        // This test and the next read the attribute as written, not the result of variability_of,
        // because what they look for is an attribute that was left out.
        if (ver == 2 && !is_float(v.type) && v.variability.empty())
            problems.push_back(at + ": a non-Real variable must state its variability");
        if (ver == 2 && (causality == "parameter" || causality == "calculatedParameter") && v.variability.empty())
            problems.push_back(at + ": a parameter must state its variability (the default, continuous, is not allowed)");
        const std::string variability = variability_of(ver, v);
        if (variability == "continuous" && !is_float(v.type))
            problems.push_back(at + ": variability continuous on a " + v.type + " variable");
        if (!legal_combination(causality, variability)) {
            problems.push_back(at + ": causality " + causality + " with variability " + variability + " is not allowed");
            // The rules for initial and start depend on a legal pair, so they are skipped here to
            // avoid follow-on messages. The variable is then not counted as an independent one
            // either.
            continue;
        }
        const std::vector<std::string> allowed = allowed_initial(ver, causality, variability);
        std::string initial = v.initial;
        if (!initial.empty()) {
            bool ok = false;
            for (const auto& a : allowed) ok = ok || a == initial;
            if (!ok) problems.push_back(at + ": initial=\"" + initial + "\" is not allowed for causality " + causality +
                                        " with variability " + variability);
        } else if (!allowed.empty()) {
            // A missing initial takes the default, which is the first in the list, so the start
            // rules below see the effective value. An FMI 3 continuous output without initial
            // becomes calculated and must therefore have no start.
            initial = allowed.front();
        }
        // Causality is tested beside initial because initial can be empty here: an FMI 2 input has
        // no allowed value, yet it needs a start.
        const bool start_required = initial == "exact" || initial == "approx" || causality == "input" ||
                                    causality == "parameter" || causality == "structuralParameter" ||
                                    variability == "constant";
        const bool start_forbidden = initial == "calculated" || causality == "independent";
        if (start_required && !v.start) problems.push_back(at + ": a start value is required");
        if (start_forbidden && v.start) problems.push_back(at + ": a start value is not allowed (initial is " +
                                                           (causality == "independent" ? "absent" : initial) + ")");
        if (causality == "independent") {
            ++independents;
            if (!is_float(v.type)) problems.push_back(at + ": the independent variable must be a float");
            if (!v.initial.empty()) problems.push_back(at + ": the independent variable cannot have initial");
        }
    }
    if (ver == 3 && independents != 1)
        problems.push_back("ModelVariables: " + std::to_string(independents) + " independent variables (exactly one is required)");
    if (ver == 2 && independents > 1)
        problems.push_back("ModelVariables: " + std::to_string(independents) + " independent variables (at most one is allowed)");

    // Outputs: every output once, nothing else.
    std::map<long, int> listed;
    for (const Unknown& u : md.outputs) {
        // A negative index refers to no variable. It must be skipped, since the cast to size_t
        // would turn it into a huge index into md.variables.
        if (u.variable < 0) continue;
        const Variable& v = md.variables[static_cast<size_t>(u.variable)];
        if (v.causality != "output") problems.push_back("ModelStructure: '" + v.name + "' is listed as an output but is not one");
        // Comparing with exactly 2 gives one message for a repeated output, even if it is listed
        // three or more times.
        if (++listed[u.variable] == 2) problems.push_back("ModelStructure: output '" + v.name + "' is listed twice");
    }
    // Built from the variables alone: outputs whose effective initial is calculated or approx, and
    // calculated parameters. A constant output has exact as its default and stays out; a discrete
    // output without initial goes in.
    std::set<long> expected_unknowns;
    for (size_t i = 0; i < md.variables.size(); ++i) {
        const Variable& v = md.variables[i];
        if (v.causality == "output" && !listed.count(static_cast<long>(i)))
            problems.push_back("ModelStructure: output '" + v.name + "' is not listed among the outputs");
        const std::string variability = variability_of(ver, v);
        const auto allowed = allowed_initial(ver, causality_of(v), variability);
        const std::string initial = !v.initial.empty() ? v.initial : allowed.empty() ? "" : allowed.front();
        if ((v.causality == "output" && (initial == "calculated" || initial == "approx")) ||
            v.causality == "calculatedParameter")
            expected_unknowns.insert(static_cast<long>(i));
    }
    std::set<long> got_unknowns;
    long previous = -1;
    for (const Unknown& u : md.initial_unknowns) {
        if (u.variable < 0) continue;
        const std::string name = md.variables[static_cast<size_t>(u.variable)].name;
        if (!got_unknowns.insert(u.variable).second) problems.push_back("ModelStructure: initial unknown '" + name + "' is listed twice");
        if (!expected_unknowns.count(u.variable))
            problems.push_back("ModelStructure: '" + name + "' is listed as an initial unknown but is not one");
        // Compares neighbours only: indices 3, 7, 5, 6 give one message, at 5. An equal index is
        // not a sorting problem, as the duplicate test above already reports it.
        if (ver == 2 && u.variable < previous) problems.push_back("ModelStructure: InitialUnknowns are not sorted by index");
        previous = u.variable;
    }
    // The other direction of the comparison: the loop above finds entries that should not be
    // listed, this one finds expected entries that are not.
    for (long i : expected_unknowns)
        if (!got_unknowns.count(i))
            problems.push_back("ModelStructure: '" + md.variables[static_cast<size_t>(i)].name +
                               "' is missing from the initial unknowns");
}

// Each stage needs the one before it: the file must exist, then load, then export its functions,
// and only then is it run. A failure in one of these adds its problems and returns.
void check_binary(Fmu& fmu, std::vector<std::string>& problems) {
    const ModelDescription& md = fmu.description();
    const std::string rel = std::string("binaries/") + platform_folder(md.version) + "/" + md.model_identifier + ".so";
    if (!std::filesystem::is_regular_file(fmu.binary_path())) {
        // Binaries for other platforms only: say which, so that a Windows or macOS FMU is recognised.
        std::string others;
        std::error_code ec;
        // With the error code argument, a missing binaries folder gives an empty loop instead of
        // an exception, and the message then simply leaves out the other platforms.
        for (const auto& d : std::filesystem::directory_iterator(fmu.dir() + "/binaries", ec))
            if (d.is_directory() && d.path().filename() != platform_folder(md.version))
                others += (others.empty() ? "" : ", ") + d.path().filename().string();
        problems.push_back("binary: " + rel + " is missing" +
                           (others.empty() ? std::string() : " (the archive holds binaries for " + others + " only)"));
        return;
    }
    try {
        fmu.load();
    } catch (const std::exception& e) {
        problems.push_back(std::string("binary: ") + e.what());
        return;
    }
    size_t missing = 0;
    if (md.version == 3) {
        // Goes through the whole list, so one check names all the absent functions. The count
        // decides below whether the run can take place.
        for (const char* f : kFmi3Functions)
            if (!fmu.symbol(f)) problems.push_back(std::string("binary: does not export ") + f), ++missing;
        // The symbol is looked up again and tested, so a binary without it is not called through a
        // null pointer. The call needs no instance, and the text must match exactly.
        if (auto v = reinterpret_cast<decltype(&fmi3GetVersion)>(fmu.symbol("fmi3GetVersion")))
            if (std::strcmp(v(), "3.0") != 0) problems.push_back(std::string("binary: fmi3GetVersion returns \"") + v() + "\"");
    } else {
        for (const char* f : kFmi2Functions)
            if (!fmu.symbol(f)) problems.push_back(std::string("binary: does not export ") + f), ++missing;
        if (auto v = reinterpret_cast<decltype(&fmi2GetVersion)>(fmu.symbol("fmi2GetVersion")))
            if (std::strcmp(v(), "2.0") != 0) problems.push_back(std::string("binary: fmi2GetVersion returns \"") + v() + "\"");
        if (auto p = reinterpret_cast<decltype(&fmi2GetTypesPlatform)>(fmu.symbol("fmi2GetTypesPlatform")))
            if (std::strcmp(p(), "default") != 0)
                problems.push_back(std::string("binary: fmi2GetTypesPlatform returns \"") + p() + "\"");
    }
    // The importer calls these functions, so a binary with gaps is not run. A wrong version or
    // platform string is reported but does not prevent the run.
    if (missing) return;

    // A short run: instantiate, initialise, read every Float64 output, a few steps, terminate.
    try {
        // Instantiating with an altered token must fail with FmuCallError. The flag is set only if
        // the constructor returns, and that instance is gone before the real one is made. Another
        // kind of exception goes to the outer handler and ends the run.
        bool wrong_token_accepted = false;
        try {
            FmuInstance wrong(fmu, "check", md.token + "-not-this-one");
            wrong_token_accepted = true;
        } catch (const FmuCallError&) {
        }
        if (wrong_token_accepted) problems.push_back("run: the FMU instantiates with a token that is not its own");
        FmuInstance inst(fmu, "check");
        // Takes the step size of the description, else its fixed internal step, else 1.0. A
        // missing start time counts as 0.
        const double h = md.step_size.value_or(md.fixed_internal_step.value_or(1.0));
        const double t0 = md.start_time.value_or(0.0);
        std::vector<uint32_t> outputs;
        for (const Unknown& u : md.outputs)
            if (u.variable >= 0 && md.variables[static_cast<size_t>(u.variable)].type == "Float64")
                outputs.push_back(md.variables[static_cast<size_t>(u.variable)].value_reference);
        inst.enter_initialization(t0);
        inst.exit_initialization();
        double t = t0;
        // Reads before each step and once after the last. With t0 = 0 and h = 0.1 the steps begin
        // at 0, 0.1 and 0.2, and the final read is at 0.3. The values are not judged; a problem
        // arises only when a call throws.
        for (int k = 0; k < 3; ++k) {
            inst.get(outputs);
            inst.do_step(t, h);
            t += h;
        }
        inst.get(outputs);
        inst.terminate();
    } catch (const std::exception& e) {
        problems.push_back(std::string("run: ") + e.what());
    }
}

} // namespace

std::vector<std::string> check_model_description(const std::string& xml) {
    std::vector<std::string> problems;
    // The reader adds its own problems to the same list first, so they come before those of the
    // rules. No archive or binary is needed for this check.
    const ModelDescription md = read_model_description(xml, problems);
    check_description(md, problems);
    return problems;
}

// Uses what the Fmu object read when it was built and loads no binary, so no code of the FMU runs
// here. The order is archive, reader, then rules.
std::vector<std::string> check_fmu_description(const Fmu& fmu) {
    std::vector<std::string> problems;
    check_archive(fmu.path(), problems);
    for (const std::string& p : fmu.problems()) problems.push_back("modelDescription: " + p);
    check_description(fmu.description(), problems);
    return problems;
}

std::vector<std::string> check_fmu_binary(Fmu& fmu) {
    std::vector<std::string> problems;
    // An FMU without a co-simulation interface gives an empty list, which means that nothing was
    // checked, not that the binary passed. The Fmu is not const because check_binary loads its
    // library.
    if (fmu.description().has_co_simulation) check_binary(fmu, problems);
    return problems;
}

std::vector<std::string> check_fmu(const std::string& path) {
    std::vector<std::string> problems;
    // Declared outside the try block so that the object outlives it, while an exception from its
    // constructor is still caught.
    std::unique_ptr<Fmu> fmu;
    try {
        fmu = std::make_unique<Fmu>(path);
    } catch (const std::exception& e) {
        // An archive that cannot be unpacked: its entries' problems, then why.
        check_archive(path, problems);
        problems.push_back(e.what());
        return problems;
    }
    problems = check_fmu_description(*fmu);
    // The binary is checked even when the description has problems, so one call reports both. The
    // strings are moved out of the temporary list, which lives until the loop ends.
    for (std::string& p : check_fmu_binary(*fmu)) problems.push_back(std::move(p));
    return problems;
}

} // namespace selftune::fmi
