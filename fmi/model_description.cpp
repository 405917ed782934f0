// modelDescription.xml: written as text in the prescribed element order, read back with libxml2.
#include "model_description.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace selftune::fmi {

// FMI 3 value references are unique across types, so the type is ignored there. In FMI 2 a Real
// and an Integer may both have reference 5, and only the type tells them apart. The pointer goes
// into `variables` and is lost when that vector reallocates.
const Variable* ModelDescription::find(uint32_t value_reference, const std::string& type) const {
    for (const Variable& v : variables)
        if (v.value_reference == value_reference && (version == 3 || v.type == type)) return &v;
    return nullptr;
}

// The first match wins when names are duplicated. The result points into `variables`, like that of
// the other overload.
const Variable* ModelDescription::find(const std::string& name) const {
    for (const Variable& v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

// The default is applied here and not while reading, so the stored field stays empty and the
// writer leaves the attribute out again.
std::string causality_of(const Variable& v) { return v.causality.empty() ? "local" : v.causality; }

std::string variability_of(int version, const Variable& v) {
    if (!v.variability.empty()) return v.variability;
    if (version == 2) return "continuous";
    const std::string c = causality_of(v);
    // Tested before the type: a Float64 parameter is "fixed", while a Float64 output is
    // "continuous" and an Int32 output "discrete".
    if (c == "parameter" || c == "calculatedParameter" || c == "structuralParameter") return "fixed";
    return v.type == "Float64" || v.type == "Float32" ? "continuous" : "discrete";
}

const char* platform_folder(int version) { return version == 2 ? "linux64" : "x86_64-linux"; }

namespace {

// Works character by character, so an ampersand it has just written is not escaped again. A
// newline becomes a character reference because XML parsers turn a literal one inside an attribute
// into a space.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string number(double v) {
    char buf[40];
    // Seventeen significant digits bring any double back exactly: 0.1 is written as
    // 0.10000000000000001. The longest result is 24 characters, well inside the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Brings its own leading space, so attributes can be joined directly after an element name or each
// other.
std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + escaped(value) + "\"";
}
// For optional attributes only; a required one goes through attr and appears even when its value
// is empty.
std::string attr_if(const char* name, const std::string& value) { return value.empty() ? "" : attr(name, value); }

// FMI 2 names its float type Real; everything here is read and written as FMI 3's Float64.
std::string fmi2_type(const std::string& t) { return t == "Float64" ? "Real" : t; }

} // namespace

// Builds the text from top to bottom in the element order that read_model_description checks.
// Variables are written in the order of md.variables, which the FMI 2 indices in ModelStructure
// depend on.
std::string write_model_description(const ModelDescription& md) {
    const bool v3 = md.version == 3;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fmiModelDescription";
    x += attr("fmiVersion", v3 ? "3.0" : "2.0") + attr("modelName", md.model_name);
    x += attr(v3 ? "instantiationToken" : "guid", md.token);
    x += attr_if("description", md.description) + attr_if("generationTool", md.generation_tool);
    x += attr("variableNamingConvention", "flat") + ">\n";
    x += "  <CoSimulation" + attr("modelIdentifier", md.model_identifier);
    x += attr("canHandleVariableCommunicationStepSize", md.can_handle_variable_step ? "true" : "false");
    if (v3 && md.fixed_internal_step) x += attr("fixedInternalStepSize", number(*md.fixed_internal_step));
    // Tells an FMI 2 importer that the FMU does not use the allocation callbacks.
    if (!v3) x += attr("canNotUseMemoryManagementFunctions", "true");
    x += "/>\n";
    // An empty list gets no element at all, as the reader reports an empty LogCategories as a
    // problem.
    if (!md.log_categories.empty()) {
        x += "  <LogCategories>\n";
        for (const std::string& c : md.log_categories) x += "    <Category" + attr("name", c) + "/>\n";
        x += "  </LogCategories>\n";
    }
    if (md.start_time || md.stop_time || md.step_size) {
        x += "  <DefaultExperiment";
        if (md.start_time) x += attr("startTime", number(*md.start_time));
        if (md.stop_time) x += attr("stopTime", number(*md.stop_time));
        if (md.step_size) x += attr("stepSize", number(*md.step_size));
        x += "/>\n";
    }
    x += "  <ModelVariables>\n";
    for (const Variable& v : md.variables) {
        std::string common = attr("name", v.name) + attr("valueReference", std::to_string(v.value_reference)) +
                             attr_if("description", v.description) + attr_if("causality", v.causality) +
                             attr_if("variability", v.variability) + attr_if("initial", v.initial);
        // Kept apart from the common attributes because FMI 2 puts these on the nested type
        // element, while FMI 3 has everything on one element. The start value is stored as text
        // and goes out as it stands, apart from escaping.
        std::string typed;
        if (v.min) typed += attr("min", number(*v.min));
        if (v.max) typed += attr("max", number(*v.max));
        if (v.start) typed += attr("start", *v.start);
        if (v3) {
            x += "    <" + v.type + common + typed + "/>\n";
        } else {
            x += "    <ScalarVariable" + common + ">\n      <" + fmi2_type(v.type) + typed + "/>\n    </ScalarVariable>\n";
        }
    }
    x += "  </ModelVariables>\n  <ModelStructure>\n";
    // Unknown::variable is a zero-based position in md.variables and must be a valid one here. FMI
    // 3 refers to the variable by its value reference, FMI 2 by a position counted from one, so
    // variable 2 is written as index 3.
    auto ref = [&](const Unknown& u) {
        return v3 ? attr("valueReference", std::to_string(md.variables[static_cast<size_t>(u.variable)].value_reference))
                  : attr("index", std::to_string(u.variable + 1));
    };
    if (v3) {
        for (const Unknown& u : md.outputs) x += "    <Output" + ref(u) + "/>\n";
        for (const Unknown& u : md.initial_unknowns) x += "    <InitialUnknown" + ref(u) + "/>\n";
    } else {
        // FMI 2 groups the unknowns under a parent element. The group is left out when it has no
        // entries, since the reader reports an empty one.
        if (!md.outputs.empty()) {
            x += "    <Outputs>\n";
            for (const Unknown& u : md.outputs) x += "      <Unknown" + ref(u) + "/>\n";
            x += "    </Outputs>\n";
        }
        if (!md.initial_unknowns.empty()) {
            x += "    <InitialUnknowns>\n";
            for (const Unknown& u : md.initial_unknowns) x += "      <Unknown" + ref(u) + "/>\n";
            x += "    </InitialUnknowns>\n";
        }
    }
    x += "  </ModelStructure>\n</fmiModelDescription>\n";
    return x;
}

namespace {

std::string name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// Keeps an absent attribute (nullopt) apart from an empty one. xmlGetProp returns an allocated
// copy, which has to be released with xmlFree after it is copied into the string.
std::optional<std::string> get(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Skips the whitespace text and comments between elements, which libxml2 keeps as nodes too. The
// pointers belong to the document and are valid only as long as it is.
std::vector<const xmlNode*> elements(const xmlNode* parent) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
}

struct Reader {
    // The caller's own list. Most faults are added here and reading goes on, so one pass can
    // report several of them.
    std::vector<std::string>& problems;

    std::optional<double> real(const xmlNode* n, const char* a, const std::string& where) {
        auto s = get(n, a);
        if (!s) return std::nullopt;
        // strtod sets errno on a range error but never clears it, so an old value would look like
        // a failure.
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(s->c_str(), &end);
        // The empty string needs its own test, because there strtod stops at the terminator as it
        // does after a good number. "1.5s" fails on the leftover text, "1e999" on ERANGE, and
        // "inf" or "nan" on isfinite.
        if (s->empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
            problems.push_back(where + ": " + a + "=\"" + *s + "\" is not a finite number");
            return std::nullopt;
        }
        return v;
    }
    // An absent value gives nullopt without a problem; the callers report a missing attribute
    // themselves.
    std::optional<uint32_t> unsigned_int(const std::optional<std::string>& s, const std::string& what) {
        if (!s) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(s->c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value round, hence the test for one; it
        // comes after the empty test because front() needs a character. 4294967295 passes,
        // 4294967296 does not.
        if (s->empty() || *end != '\0' || errno == ERANGE || v > 0xffffffffull || s->front() == '-') {
            problems.push_back(what + ": \"" + *s + "\" is not an unsigned 32-bit number");
            return std::nullopt;
        }
        return static_cast<uint32_t>(v);
    }
    // XML Schema booleans may be written as words or as 1 and 0. Absent means false without a
    // problem; any other text is reported and also read as false.
    bool boolean(const xmlNode* n, const char* a, const std::string& where) {
        auto s = get(n, a);
        if (!s) return false;
        if (*s == "true" || *s == "1") return true;
        if (*s != "false" && *s != "0") problems.push_back(where + ": " + a + "=\"" + *s + "\" is not a boolean");
        return false;
    }
    // Only absence is reported: an attribute that is present but empty passes. Either way the
    // caller gets an empty string and can carry on.
    std::string required(const xmlNode* n, const char* a, const std::string& where) {
        auto s = get(n, a);
        if (!s) problems.push_back(where + ": the required attribute " + a + " is missing");
        return s.value_or("");
    }
    // The children of `parent` must come in the order of `order` (each name once at most unless repeatable).
    void check_order(const xmlNode* parent, const std::vector<std::string>& order, const std::string& where) {
        // The position in `order` of the last accepted child. The search starts at that position
        // itself, so a name may follow itself, as a run of Output elements does.
        size_t pos = 0;
        for (const xmlNode* c : elements(parent)) {
            const std::string name = name_of(c);
            size_t k = pos;
            while (k < order.size() && order[k] != name) ++k;
            if (k == order.size()) {
                bool known = false;
                for (const auto& o : order) known = known || o == name;
                problems.push_back(where + ": <" + name + "> " +
                                   (known ? "is out of order" : "is not an element allowed here"));
                // Leaves pos where it was. If CoSimulation comes after LogCategories, only
                // CoSimulation is reported, and the children after it are still measured from
                // LogCategories.
                continue;
            }
            pos = k;
        }
    }
};

} // namespace

ModelDescription read_model_description(const std::string& text, std::vector<std::string>& problems) {
    // The unique_ptr frees the tree on every way out, including the throws below. XML_PARSE_NONET
    // forbids network access; the other two options stop libxml2 from printing its messages, which
    // are fetched with xmlGetLastError instead.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "modelDescription.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        // libxml2 ends its messages with a newline, so the text is cut at the first one.
        throw std::runtime_error(std::string("modelDescription.xml is not well-formed XML") +
                                 (e && e->message ? std::string(": line ") + std::to_string(e->line) + ": " +
                                                        std::string(e->message, strcspn(e->message, "\n"))
                                                  : ""));
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || name_of(root) != "fmiModelDescription")
        throw std::runtime_error("modelDescription.xml: the root element is not <fmiModelDescription>");
    // The encoding is null when the declaration names none. Its case doesn't matter, and a
    // mismatch is only noted, as the text has already been parsed.
    if (!doc->encoding || strcasecmp(reinterpret_cast<const char*>(doc->encoding), "UTF-8") != 0)
        problems.push_back("modelDescription.xml: the XML declaration does not say encoding=\"UTF-8\"");

    Reader r{problems};
    ModelDescription md;
    const std::string where = "fmiModelDescription";
    md.fmi_version = r.required(root, "fmiVersion", where);
    // Exactly "2.0" is FMI 2, and anything starting with "3." is read as FMI 3. "2.1", a bare "3"
    // or a missing attribute throws, because the names and layout read below depend on the
    // version.
    if (md.fmi_version == "2.0") {
        md.version = 2;
    } else if (md.fmi_version.rfind("3.", 0) == 0) {
        md.version = 3;
    } else {
        throw std::runtime_error("modelDescription.xml: fmiVersion \"" + md.fmi_version +
                                 "\" is neither 2.0 nor 3.x");
    }
    const bool v3 = md.version == 3;
    md.model_name = r.required(root, "modelName", where);
    md.token = r.required(root, v3 ? "instantiationToken" : "guid", where);
    md.description = get(root, "description").value_or("");
    md.generation_tool = get(root, "generationTool").value_or("");
    if (v3) {
        r.check_order(root, {"ModelExchange", "CoSimulation", "ScheduledExecution", "UnitDefinitions",
                             "TypeDefinitions", "LogCategories", "DefaultExperiment", "ModelVariables",
                             "ModelStructure", "Annotations"},
                      where);
    } else {
        r.check_order(root, {"ModelExchange", "CoSimulation", "UnitDefinitions", "TypeDefinitions", "LogCategories",
                             "DefaultExperiment", "VendorAnnotations", "ModelVariables", "ModelStructure"},
                      where);
    }
    const xmlNode* variables_node = nullptr;
    const xmlNode* structure_node = nullptr;
    // Goes by name and not by position, so elements that check_order has reported are still read.
    for (const xmlNode* c : elements(root)) {
        const std::string n = name_of(c);
        if (n == "CoSimulation") {
            md.has_co_simulation = true;
            md.model_identifier = r.required(c, "modelIdentifier", "CoSimulation");
            md.can_handle_variable_step = r.boolean(c, "canHandleVariableCommunicationStepSize", "CoSimulation");
            if (v3) md.fixed_internal_step = r.real(c, "fixedInternalStepSize", "CoSimulation");
            md.once_per_process = r.boolean(c, "canBeInstantiatedOnlyOncePerProcess", "CoSimulation");
        } else if (n == "ModelExchange") {
            md.has_model_exchange = true;
        } else if (n == "LogCategories") {
            // A category without a name is reported and added as an empty string, so the list
            // doesn't count as empty as well.
            for (const xmlNode* cat : elements(c)) md.log_categories.push_back(r.required(cat, "name", "Category"));
            if (md.log_categories.empty()) problems.push_back("LogCategories: the list is empty");
        } else if (n == "DefaultExperiment") {
            md.start_time = r.real(c, "startTime", "DefaultExperiment");
            md.stop_time = r.real(c, "stopTime", "DefaultExperiment");
            md.step_size = r.real(c, "stepSize", "DefaultExperiment");
        } else if (n == "ModelVariables") {
            // Only remembered here. The structure refers to variables, so both are read after the
            // loop, variables first, whichever order the file has them in.
            variables_node = c;
        } else if (n == "ModelStructure") {
            structure_node = c;
        }
    }
    if (!md.has_co_simulation) problems.push_back("fmiModelDescription: no <CoSimulation> element");
    if (!variables_node) problems.push_back("fmiModelDescription: no <ModelVariables> element");
    if (!structure_node) problems.push_back("fmiModelDescription: no <ModelStructure> element");

    if (variables_node) {
        size_t index = 0;
        for (const xmlNode* c : elements(variables_node)) {
            // Counts from one and includes elements that are skipped below, so the number in a
            // message matches the element's place in the file.
            ++index;
            Variable v;
            // The element carrying start, min and max: the variable's own in FMI 3, its type child
            // in FMI 2.
            const xmlNode* typed = c;
            std::string at = "variable " + std::to_string(index);
            if (v3) {
                v.type = name_of(c);
            } else {
                if (name_of(c) != "ScalarVariable") {
                    problems.push_back("ModelVariables: <" + name_of(c) + "> is not <ScalarVariable>");
                    continue;
                }
                std::vector<const xmlNode*> kids = elements(c);
                typed = nullptr;
                for (const xmlNode* k : kids)
                    if (name_of(k) != "Annotations") {
                        // With several type elements the last one is used, after a problem for
                        // each extra one.
                        if (typed) problems.push_back(at + ": more than one type element");
                        typed = k;
                    }
                if (!typed) {
                    problems.push_back(at + ": no type element (Real, Integer, Boolean, String, Enumeration)");
                    // Falls back to the ScalarVariable itself so that the reads below still have
                    // an element to look at; v.type stays empty.
                    typed = c;
                } else {
                    // One name for both versions, so code such as Fmu::value_reference can ask for
                    // Float64 alone.
                    v.type = name_of(typed) == "Real" ? "Float64" : name_of(typed);
                }
            }
            v.name = r.required(c, "name", at);
            // From here on, messages name the variable instead of giving its number.
            if (!v.name.empty()) at = "variable '" + v.name + "'";
            // A malformed reference is reported by unsigned_int and a missing one by the next
            // line, so each gives one problem. In both cases the variable is kept with reference
            // 0.
            v.value_reference = r.unsigned_int(get(c, "valueReference"), at + ": valueReference").value_or(0);
            if (!get(c, "valueReference")) problems.push_back(at + ": the required attribute valueReference is missing");
            v.description = get(c, "description").value_or("");
            v.causality = get(c, "causality").value_or("");
            v.variability = get(c, "variability").value_or("");
            v.initial = get(c, "initial").value_or("");
            v.start = get(typed, "start");
            v.min = r.real(typed, "min", at);
            v.max = r.real(typed, "max", at);
            // Parsed only to record a problem when it is not a number; the result is dropped and
            // the start value stays text.
            if (v.start && (v.type == "Float64" || v.type == "Float32")) r.real(typed, "start", at);
            md.variables.push_back(std::move(v));
        }
    }

    if (structure_node) {
        std::map<uint32_t, long> by_vr;
        // emplace does not replace an existing key, so the first variable with a reference keeps
        // it, which agrees with ModelDescription::find.
        for (size_t i = 0; i < md.variables.size(); ++i) by_vr.emplace(md.variables[i].value_reference, static_cast<long>(i));
        // Turns a reference from the file into a position in md.variables. One that can't be
        // resolved is reported and returned with its default position, so the caller's list still
        // gets an entry for it.
        auto resolve = [&](const xmlNode* u, const std::string& what) {
            Unknown k;
            if (v3) {
                auto vr = r.unsigned_int(get(u, "valueReference"), what + ": valueReference");
                if (!get(u, "valueReference")) problems.push_back(what + ": the required attribute valueReference is missing");
                if (vr) {
                    if (auto it = by_vr.find(*vr); it != by_vr.end()) k.variable = it->second;
                    else problems.push_back(what + ": valueReference " + std::to_string(*vr) + " names no variable");
                }
            } else {
                auto ix = r.unsigned_int(get(u, "index"), what + ": index");
                if (!get(u, "index")) problems.push_back(what + ": the required attribute index is missing");
                if (ix) {
                    // FMI 2 counts from one: with three variables, index 3 becomes position 2,
                    // while 0 and 4 are reported.
                    if (*ix >= 1 && *ix <= md.variables.size()) k.variable = static_cast<long>(*ix) - 1;
                    else problems.push_back(what + ": index " + std::to_string(*ix) + " names no variable");
                }
            }
            return k;
        };
        if (v3) {
            r.check_order(structure_node,
                          {"Output", "ContinuousStateDerivative", "ClockedState", "InitialUnknown", "EventIndicator"},
                          "ModelStructure");
            // The other permitted elements, such as ContinuousStateDerivative, have only their
            // order checked and are not stored.
            for (const xmlNode* c : elements(structure_node)) {
                if (name_of(c) == "Output") md.outputs.push_back(resolve(c, "ModelStructure: Output"));
                if (name_of(c) == "InitialUnknown") md.initial_unknowns.push_back(resolve(c, "ModelStructure: InitialUnknown"));
            }
        } else {
            r.check_order(structure_node, {"Outputs", "Derivatives", "InitialUnknowns"}, "ModelStructure");
            for (const xmlNode* c : elements(structure_node)) {
                const std::string n = name_of(c);
                // Null for Derivatives and for unknown groups: they are still checked for being
                // empty, then skipped.
                std::vector<Unknown>* list = n == "Outputs" ? &md.outputs : n == "InitialUnknowns" ? &md.initial_unknowns : nullptr;
                const auto kids = elements(c);
                if (kids.empty()) problems.push_back("ModelStructure: <" + n + "> is empty");
                if (!list) continue;
                for (const xmlNode* u : kids) list->push_back(resolve(u, "ModelStructure: " + n));
            }
        }
    }
    // Returned even when problems were recorded, so a caller has to look at the list to know
    // whether the file followed the format.
    return md;
}

} // namespace selftune::fmi
