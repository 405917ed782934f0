// Wiring by element names: which value feeds each input element of the synthesis block and of the law.
#include "loop/wiring.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "catalogue.hpp"
#include "param_rules.hpp"
#include "registry.hpp"
#include "scenario/scenario_reader.hpp"
#include "selftune/catalogue.hpp"

namespace selftune::sim {

namespace {

// x<k>: an element a block's port holds but does not read (a port sized wider than needed).
bool is_padding(const std::string& n) {
    return n.size() > 1 && n[0] == 'x' && std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names of a port for a message: the inputs the block reads, without padding elements.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) {
        if (is_padding(x)) continue;
        s += (s.empty() ? "" : " ") + x;
    }
    return s;
}

// a1..a3 -> 0, 2, 4; b1..b3 -> 1, 3, 5; -1 otherwise.
int model_index(const std::string& n) {
    if (n.size() != 2 || (n[0] != 'a' && n[0] != 'b') || n[1] < '1' || n[1] > '3') return -1;
    return 2 * (n[1] - '1') + (n[0] == 'b' ? 1 : 0);
}

// The values the scenario sets for a law's dialog parameters: those named in controller.law_parameters,
// the sample period from T0; NaN for the rest.
std::vector<double> given_law_params(const BlockDescriptor& law, const Scenario& s) {
    std::vector<double> v;
    for (int i = 0; i < law.num_params; ++i) {
        const ParamInfo* ps = law.params ? &law.params[i] : nullptr;
        const std::string name = ps ? ps->name : "p" + std::to_string(i + 1);
        auto given = s.controller.law_parameters.find(name);
        if (given != s.controller.law_parameters.end()) v.push_back(given->second);
        else if (ps && ps->kind == ParamKind::SamplePeriod) v.push_back(s.T0);
        else v.push_back(NAN);
    }
    return v;
}

// The tuning input names of every synthesis block (what a key set aside may be), for a did-you-mean.
const std::vector<std::string>& every_tuning_name() {
    static const std::vector<std::string> names = [] {
        std::set<std::string> all;
        for (const BlockDescriptor* b : registry()) {
            if (b->family == Family::Laws || b->stateful()) continue;
            std::vector<double> p(static_cast<size_t>(b->num_params), 0.0);
            try {
                for (const std::string& n : input_names(*b, p))
                    if (model_index(n) < 0 && n != "T0" && !is_padding(n)) all.insert(n);
            } catch (const std::exception&) {
                // A block that cannot be sized without its parameters adds the names of its defaults only.
            }
            // The coefficients of a D of any degree the block's default reaches (its port at nD = 0 has d0).
            for (const catalogue::TuningDefault& t : catalogue::tuning_defaults(b->name, 1.0))
                if (!t.parameter) all.insert(t.name);
        }
        return std::vector<std::string>(all.begin(), all.end());
    }();
    return names;
}

std::string did_you_mean(const std::string& key, const std::vector<std::string>& known) {
    if (auto near = nearest_name(key, known)) return "; did you mean " + *near + "?";
    return "";
}

std::string number_text(double v) {
    char b[32];
    auto res = std::to_chars(b, b + sizeof b, v);
    return std::string(b, res.ptr);
}

} // namespace

bool is_polynomial_coefficient(const std::string& n) {
    return n.size() == 2 && n[0] == 'd' && n[1] >= '0' && n[1] <= '9';
}

std::vector<std::string> model_names(int order) {
    std::vector<std::string> n;
    for (int i = 1; i <= order; ++i) {
        n.push_back("a" + std::to_string(i));
        n.push_back("b" + std::to_string(i));
    }
    return n;
}

Wiring resolve_wiring(const Scenario& s, const Setpoint& setpoint) {
    Wiring w;
    const ControllerSettings& c = s.controller;
    const BlockDescriptor* syn = find_block(c.synthesis);
    if (!syn) throw ScenarioError("controller.synthesis: no block named '" + c.synthesis + "' (see selftune blocks)",
                                   ErrorSite{"controller.synthesis", {}, {}});
    if (syn->family == Family::Laws || syn->stateful())
        throw ScenarioError("controller.synthesis: " + c.synthesis + " is a control law, not a synthesis block",
                            ErrorSite{"controller.synthesis", {}, {}});
    w.synthesis = c.synthesis;

    // Keys written for another synthesis block (the block was changed after them): this block reads those
    // of the same meaning (xi, omega, N, ...), but never the coefficients of a D or the dialog parameters,
    // which are meant for the other block's degrees.
    const bool changed = !c.tuning_written_for.empty() && c.tuning_written_for != c.synthesis;
    auto usable = [&](const std::string& k) {
        return !changed || !c.carried_tuning.count(k) || !is_polynomial_coefficient(k);
    };
    auto usable_parameter = [&](const std::string& k) { return !changed || !c.carried_parameters.count(k); };
    const std::vector<catalogue::TuningDefault> defaults = catalogue::tuning_defaults(c.synthesis, s.T0);

    // Dialog parameters of the synthesis block by name; the number of coefficients of D that follow d0
    // (nD) defaults to the number given in the tuning, else to the degree of the block's default D.
    std::set<std::string> used_params;
    for (int i = 0; i < syn->num_params; ++i) {
        const std::string name = syn->params ? syn->params[i].name : "p" + std::to_string(i + 1);
        auto it = c.parameters.find(name);
        double v;
        if (it != c.parameters.end() && usable_parameter(name)) {
            v = it->second;
            used_params.insert(name);
        } else if (name == "nD") {
            int nd = 0;
            if (c.tuning.count("d0") && usable("d0")) {
                while (c.tuning.count("d" + std::to_string(nd + 1)) && usable("d" + std::to_string(nd + 1))) ++nd;
            } else {
                nd = -1;
                for (const catalogue::TuningDefault& t : defaults)
                    if (!t.parameter && is_polynomial_coefficient(t.name)) ++nd;
                nd = std::max(nd, 0);
            }
            v = nd;
            w.derived["synthesis." + name] = v;
        } else {
            throw ScenarioError("controller.parameters." + name + ": missing, " + c.synthesis + " needs its dialog parameter " + name);
        }
        w.synthesis_params.push_back({v});
    }
    for (const auto& [k, v] : c.parameters) {
        if (used_params.count(k)) continue;
        if (!usable_parameter(k)) {
            w.set_aside.push_back("parameters." + k);
            continue;
        }
        throw ScenarioError("controller.parameters." + k + ": " + c.synthesis + " has no dialog parameter named " + k +
                            " (it has: " + parameter_list(*syn) + ")");
    }

    // The parameters are checked as the block checks them when it is sized, before any size or name is
    // derived from them.
    {
        const double* values[kMaxParams] = {};
        size_t counts[kMaxParams] = {};
        for (size_t i = 0; i < w.synthesis_params.size() && i < static_cast<size_t>(kMaxParams); ++i) {
            values[i] = w.synthesis_params[i].data();
            counts[i] = w.synthesis_params[i].size();
        }
        char msg[256];
        if (!check_params(*syn, values, counts, msg, sizeof msg)) {
            throw ScenarioError("controller.parameters: " + std::string(msg));
        }
    }
    const std::vector<double> sp = first_elements(*syn, w.synthesis_params);
    w.synthesis_inputs = input_names(*syn, sp);
    w.synthesis_outputs = output_names(*syn, sp);

    int order = 0;
    for (const std::string& n : w.synthesis_inputs)
        if (model_index(n) >= 0) order = std::max(order, model_index(n) / 2 + 1);
    if (order < 2) order = 2;
    if (s.estimator.order != 0 && s.estimator.order != order)
        throw ScenarioError("estimator.order: " + c.synthesis + " reads a model of order " + std::to_string(order) +
                            ", not " + std::to_string(s.estimator.order));
    w.order = order;

    std::set<std::string> used_tuning;
    for (const std::string& n : w.synthesis_inputs) {
        Wire wire;
        const int mi = model_index(n);
        if (mi >= 0) {
            wire.kind = Wire::Estimate;
            wire.index = mi;
        } else if (n == "T0") {
            wire.value = s.T0;
        } else if (is_padding(n)) {
            wire.value = 0.0;
        } else if (auto it = c.tuning.find(n); it != c.tuning.end() && usable(n)) {
            wire.value = it->second;
            used_tuning.insert(n);
        } else if (n == "kind") {
            wire.value = setpoint.design_kind();
            w.derived["tuning.kind"] = wire.value;
        } else if (n == "f1" || n == "f2") {
            // f1 f2 is the set-point frequency in cycles per sample: T0/period, taken as f1 = T0/period, f2 = 1.
            const bool sine = s.setpoint.kind == SetpointKind::Sine;
            wire.value = n == "f1" ? (sine ? s.T0 / s.setpoint.period : 0.0) : 1.0;
            w.derived["tuning." + n] = wire.value;
        } else if (auto d = std::find_if(defaults.begin(), defaults.end(),
                                         [&](const auto& t) { return !t.parameter && t.name == n; });
                   d != defaults.end()) {
            wire.value = d->value;
            w.defaulted.emplace_back("tuning." + n, d->value);
        } else {
            throw ScenarioError("controller.tuning." + n + ": missing, " + c.synthesis + " reads the input " + n +
                                " (its inputs: " + join(w.synthesis_inputs) + ")");
        }
        w.synthesis_wires.push_back(wire);
    }
    for (const auto& [k, v] : c.tuning) {
        if (used_tuning.count(k)) continue;
        if (k == "T0") throw ScenarioError("controller.tuning.T0: the sample period is the scenario's T0");
        if (model_index(k) >= 0)
            throw ScenarioError("controller.tuning." + k + ": the model coefficients come from the estimator");
        // Written for another block: set aside, unless no block has such an input (a misspelt name).
        const std::vector<std::string>& every = every_tuning_name();
        if (changed && c.carried_tuning.count(k) && std::binary_search(every.begin(), every.end(), k)) {
            w.set_aside.push_back("tuning." + k);
            continue;
        }
        std::vector<std::string> own;
        for (const std::string& n : w.synthesis_inputs)
            if (model_index(n) < 0 && n != "T0" && !is_padding(n)) own.push_back(n);
        const bool known = std::binary_search(every.begin(), every.end(), k);
        throw ScenarioError("controller.tuning." + k + ": " + c.synthesis + " has no input named " + k +
                            " (its inputs: " + join(w.synthesis_inputs) + ")" +
                            (known ? "" : did_you_mean(k, changed ? every : own)));
    }

    // The law: the one named, or the first whose coefficient inputs are exactly the synthesis outputs.
    const BlockDescriptor* law = nullptr;
    LawFit fit;
    // A law named for the earlier synthesis block that cannot take this block's output gives way to the
    // law this output is laid out for.
    bool named = !c.law.empty();
    if (named && changed && c.carried_law) {
        const BlockDescriptor* l = find_block(c.law);
        if (!l || l->family != Family::Laws || !l->stateful() ||
            !fit_law(*l, w.synthesis_outputs, given_law_params(*l, s)).problem.empty()) {
            named = false;
            w.set_aside.push_back("law");
        }
    }
    if (named) {
        law = find_block(c.law);
        if (!law) throw ScenarioError("controller.law: no block named '" + c.law + "' (see selftune blocks)",
                                   ErrorSite{"controller.law", {}, {}});
        if (law->family != Family::Laws || !law->stateful())
            throw ScenarioError("controller.law: " + c.law + " is a synthesis block, not a control law",
                                ErrorSite{"controller.law", {}, {}});
        fit = fit_law(*law, w.synthesis_outputs, given_law_params(*law, s));
        if (!fit.problem.empty())
            throw ScenarioError("controller.law: " + c.law + " cannot take the output of " + c.synthesis + " (" +
                                join(w.synthesis_outputs) + "): " + fit.problem);
    } else {
        law = law_for_layout(w.synthesis_outputs, [&](const BlockDescriptor& b) { return given_law_params(b, s); }, &fit);
        if (!law)
            throw ScenarioError("controller.law: no control law in this build takes the output of " + c.synthesis + " (" +
                                join(w.synthesis_outputs) + "); name one with controller.law");
        w.law_chosen = true;
    }
    w.law = law->name;
    std::set<std::string> used_law_params;
    const std::vector<catalogue::TuningDefault> law_defaults = catalogue::tuning_defaults(law->name, s.T0);
    for (int i = 0; i < law->num_params; ++i) {
        const std::string name = law->params ? law->params[i].name : "p" + std::to_string(i + 1);
        if (c.law_parameters.count(name)) used_law_params.insert(name);
        if (!std::isnan(fit.params[i])) continue;
        auto d = std::find_if(law_defaults.begin(), law_defaults.end(),
                              [&](const auto& t) { return t.parameter && t.name == name; });
        if (d == law_defaults.end())
            throw ScenarioError("controller.law_parameters." + name + ": missing, " + w.law + " needs its dialog parameter " + name);
        fit.params[i] = d->value;
        w.defaulted.emplace_back("law_parameters." + name, d->value);
    }
    for (const auto& [k, v] : c.law_parameters) {
        if (used_law_params.count(k)) continue;
        if (changed && c.carried_law_parameters.count(k)) {
            w.set_aside.push_back("law_parameters." + k);
            continue;
        }
        throw ScenarioError("controller.law_parameters." + k + ": " + w.law + " has no dialog parameter named " + k +
                            " (it has: " + parameter_list(*law) + ")");
    }
    for (double v : fit.params) w.law_params.push_back(std::isnan(v) ? ParamValue{} : ParamValue{v});
    w.law_inputs = fit.inputs;
    for (const auto& [k, v] : fit.degrees) w.derived["law." + k] = v;
    for (const std::string& n : w.law_inputs) {
        Wire wire;
        if (n == "w") wire.kind = Wire::W;
        else if (n == "y") wire.kind = Wire::Y;
        else if (n == "e") wire.kind = Wire::E;
        else if (n == "u_prev") wire.kind = Wire::UPrev;
        else {
            wire.kind = Wire::Coefficient;
            wire.index = static_cast<int>(std::find(w.synthesis_outputs.begin(), w.synthesis_outputs.end(), n) -
                                          w.synthesis_outputs.begin());
        }
        w.law_wires.push_back(wire);
    }
    return w;
}

void settle_controller(Scenario& s, const Wiring& w) {
    ControllerSettings& c = s.controller;
    for (const std::string& k : w.set_aside) {
        if (k == "law") c.law.clear();
        else if (k.rfind("tuning.", 0) == 0) c.tuning.erase(k.substr(7));
        else if (k.rfind("parameters.", 0) == 0) c.parameters.erase(k.substr(11));
        else if (k.rfind("law_parameters.", 0) == 0) c.law_parameters.erase(k.substr(15));
    }
    for (const auto& [k, v] : w.defaulted) {
        if (k.rfind("tuning.", 0) == 0) c.tuning[k.substr(7)] = v;
        else if (k.rfind("law_parameters.", 0) == 0) c.law_parameters[k.substr(15)] = v;
    }
    // A D the block no longer reads was set aside above; one it reads is the block's own from here on.
    c.tuning_written_for.clear();
    c.carried_tuning.clear();
    c.carried_parameters.clear();
    c.carried_law_parameters.clear();
    c.carried_law = false;
}

std::string tuning_note(const Wiring& w) {
    std::string note;
    if (!w.set_aside.empty()) {
        note = "set aside";
        for (const std::string& k : w.set_aside) note += " " + k;
    }
    if (!w.defaulted.empty()) {
        note += note.empty() ? "defaults" : "; defaults";
        for (const auto& [k, v] : w.defaulted) note += " " + k + "=" + number_text(v);
    }
    return note;
}

} // namespace selftune::sim
