// The controller and the plant of a scenario behind an FMU: the scenario re-read with the parameters as
// overrides (so a refused value gets the scenario's own message), then the simulator's ControllerSide or
// PlantSide stepped one sample per sample hit.
#include "scenario_models.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "loop/controller_side.hpp"
#include "loop/plant_side.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "scenario/scenario.hpp"
#include "scenario/scenario_keys.hpp"

namespace selftune::fmi {

namespace {

const char* kSource = "the FMU's scenario";

// Seventeen significant digits are enough for a double to survive the trip through text unchanged:
// 0.1 becomes 0.10000000000000001 and reads back as the same bits. The longest finite result has
// 24 characters, so 40 leaves room.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Pairs names and values by index into key=value strings, such as "seed=7" for the name seed and
// the value 7. There must be at least as many values as names.
std::vector<std::string> overrides(const std::vector<std::string>& names, const std::vector<double>& values) {
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); ++i) out.push_back(names[i] + "=" + number(values[i]));
    return out;
}

// Walks the object depth first and joins the keys with dots: under the prefix "process", {"a":
// {"b": 2, "c": "x"}} yields the one parameter process.a.b with start 2. Strings, booleans and
// arrays are passed over. Integers become doubles, which is exact up to 2^53.
void collect(const nlohmann::json& j, const std::string& prefix, std::vector<ModelParameter>& out) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
        if (it->is_object()) {
            collect(*it, key, out);
        } else if (it->is_number()) {
            ModelParameter p;
            p.name = key;
            p.start = it->get<double>();
            out.push_back(p);
        }
    }
}

} // namespace

// The order of the result matters as much as its content, because ScenarioModel compares it by
// position with the names stored in the FMU. Reordering the sections here makes an FMU exported
// earlier fail that comparison.
std::vector<ModelParameter> scenario_parameters(LoopHalf half, const std::string& toml_text) {
    const sim::Scenario s = sim::load_scenario(toml_text, kSource, {});
    const nlohmann::json j = sim::scenario_to_json(s);
    std::vector<ModelParameter> out;
    // The controller's sections; the plant's. T0 stays out: it is the FMU's step size.
    const std::vector<std::string> sections = half == LoopHalf::Controller
                                                  ? std::vector<std::string>{"estimator", "excitation", "actuator"}
                                                  : std::vector<std::string>{"process"};
    for (const std::string& sec : sections)
        if (j.contains(sec)) collect(j[sec], sec, out);
    // Of the controller section only the tuning table is exposed; a number directly under
    // controller does not become a parameter.
    if (half == LoopHalf::Controller && j.contains("controller") && j["controller"].contains("tuning"))
        collect(j["controller"]["tuning"], "controller.tuning", out);
    // Wrapping the value in an object with one key and passing an empty prefix lets collect name
    // it plain "seed". Both halves get it.
    if (j.contains("seed")) collect(nlohmann::json{{"seed", j["seed"]}}, "", out);
    for (ModelParameter& p : out) {
        for (const sim::KeyRow& row : sim::scenario_keys()) {
            if (row.key != p.name) continue;
            p.description = row.meaning + (row.range_text.empty() ? "" : " (" + row.range_text + ")");
        }
        // Reached only by names that got no description from the key table. 18 is the length of
        // "controller.tuning.", so what remains is the input's own name.
        if (p.description.empty() && p.name.rfind("controller.tuning.", 0) == 0)
            p.description = "tuning input " + p.name.substr(18) + " of the synthesis block";
    }
    return out;
}

namespace {

// What every half shares: the scenario text, the parameters, and a fresh scenario for given values.
class ScenarioModel : public Model {
public:
    ScenarioModel(LoopHalf half, std::string text, const std::vector<std::string>& names, const std::vector<double>& params)
        : half_(half), text_(std::move(text)) {
        // Reads text_, not text, which the initializer list has already moved from.
        layout_.parameters = scenario_parameters(half, text_);
        // The counts are compared first, then each name at its position, so that a stored value
        // can never land on a different key than the one it was exported for.
        if (layout_.parameters.size() != params.size())
            throw std::runtime_error("the FMU holds " + std::to_string(params.size()) + " parameter values, its scenario " +
                                     std::to_string(layout_.parameters.size()));
        for (size_t i = 0; i < params.size(); ++i) {
            if (names.at(i) != layout_.parameters[i].name)
                throw std::runtime_error("parameter " + std::to_string(i + 1) + " is " + names[i] + " in the FMU, " +
                                         layout_.parameters[i].name + " in its scenario");
            // The scenario's own value gives way to the one the FMU holds, so the layout reports
            // the latter as the start value.
            layout_.parameters[i].start = params[i];
        }
    }
    const ModelLayout& layout() const override { return layout_; }

    // Tries the value in a copy of the parameters by loading a whole scenario with it; a refusal
    // arrives as the exception of that load. Neither the layout nor a run in progress is touched.
    void check_parameter(size_t index, double value, std::span<const double> params) override {
        std::vector<double> v(params.begin(), params.end());
        v.at(index) = value;
        const sim::Scenario s = scenario(v);
        check_same_layout(s, layout_.parameters.at(index).name, value);
    }

protected:
    // The values must be in the order of layout_.parameters, one for each, since the names are
    // taken from there.
    sim::Scenario scenario(std::span<const double> values) const {
        std::vector<std::string> names;
        for (const ModelParameter& p : layout_.parameters) names.push_back(p.name);
        return sim::load_scenario(text_, kSource, overrides(names, std::vector<double>(values.begin(), values.end())));
    }
    // Hook for a half whose list of outputs depends on parameter values. The default accepts
    // everything, which suits the plant with its single fixed output.
    virtual void check_same_layout(const sim::Scenario&, const std::string&, double) {}

    LoopHalf half_;
    std::string text_;
    ModelLayout layout_;
};

// Control comes in as start, then outputs and update for each sample, then terminate. The
// controller advances in outputs, because u(k) depends on the y(k) and w(k) given there; update
// only opens the next sample.
class ControllerModel final : public ScenarioModel {
public:
    ControllerModel(std::string text, const std::vector<std::string>& names, const std::vector<double>& params,
                    const std::string& block_dir)
        : ScenarioModel(LoopHalf::Controller, std::move(text), names, params) {
        path_.dirs = {block_dir};
        // This scenario and its wiring serve only to fix the layout; start builds its own from the
        // parameters it is given.
        const sim::Scenario s = scenario(params);
        const sim::Wiring w = sim::resolve_wiring(s, sim::Setpoint(s.setpoint));
        layout_.model_name = "controller";
        layout_.period = s.T0;
        layout_.inputs = {{"w", "set point w(k)"}, {"y", "measured process output y(k)"}};
        // The order of these entries is repeated by hand in outputs(): u, the estimates, the
        // coefficients, the trace, the status. A change in one place needs the same change in the
        // other.
        layout_.outputs.push_back({"u", "actuator value u(k), after the limits"});
        for (const std::string& n : sim::model_names(w.order))
            layout_.outputs.push_back({"estimate." + n, "estimated model coefficient " + n});
        for (const std::string& n : w.synthesis_outputs)
            layout_.outputs.push_back({"coefficient." + n, "controller coefficient " + n + " from " + w.synthesis});
        layout_.outputs.push_back({"trace_p", "trace of the estimator's covariance P"});
        layout_.outputs.push_back({"status", "0 the controller drives u, 1 the start-up excitation does, 2 u was not "
                                             "finite and held at u(k-1), 3 u was limited"});
        order_ = w.order;
        coefficients_ = w.synthesis_outputs.size();
    }

    void start(std::span<const double> params) override {
        // The old run is gone before the new one is built. If building throws, run_ stays null and
        // outputs reports a controller that was not started.
        run_.reset();
        run_ = std::make_unique<Run>(scenario(params), path_);
        stepped_ = false;
    }
    // A changed value has no effect on the current run; parameters reach the controller only
    // through start.
    void tune(size_t, double) override {}

    // May be called repeatedly within a sample. The first call steps the controller and stores the
    // results in out_; later calls with the same inputs return that copy, so the estimator does
    // not advance twice.
    void outputs(std::span<const double> in, std::span<double> out) override {
        Run& r = running();
        if (stepped_) {
            if (!(same(in[0], w_) && same(in[1], y_)))
                throw std::runtime_error("the controller already ran this sample with w = " + number(w_) + ", y = " +
                                         number(y_) + "; its inputs cannot change before the next doStep");
        } else {
            w_ = in[0];
            y_ = in[1];
            // Taken before the step, so that a counter that has grown afterwards shows what
            // happened in this very sample. If limited goes from 4 to 5 while held stays the same,
            // the status is 3, even when the excitation was driving u; a held value takes
            // precedence over both.
            const long long held = r.controller.held_nonfinite(), limited = r.controller.limited();
            const double u = r.controller.step(y_, w_);
            const sim::StepRecord& rec = r.controller.record();
            size_t k = 0;
            out_.assign(layout_.outputs.size(), 0.0);
            out_[k++] = u;
            for (double t : rec.theta) out_[k++] = t;
            for (double c : rec.coef) out_[k++] = c;
            out_[k++] = rec.trace_p;
            out_[k] = r.controller.held_nonfinite() > held ? 2 : r.controller.limited() > limited ? 3 : rec.controlled ? 0 : 1;
            stepped_ = true;
        }
        std::copy(out_.begin(), out_.end(), out.begin());
    }
    void update() override {
        // The controller's step ran with the outputs; the next sample begins.
        stepped_ = false;
    }
    void terminate() override {
        if (!run_) return;
        // Ownership leaves run_ first, so even if a block's terminate throws, the run is destroyed
        // and a second call finds nothing to do.
        std::unique_ptr<Run> r = std::move(run_);
        r->blocks.terminate();
    }

private:
    // The order of the members is the order of construction: each is built from those above it,
    // and destruction runs the other way. Do not rearrange them.
    struct Run {
        Run(sim::Scenario sc, const SearchPath& path)
            : s(std::move(sc)), wiring(sim::resolve_wiring(s, sim::Setpoint(s.setpoint))), blocks(wiring, path),
              controller(s, wiring, blocks) {}
        const sim::Scenario s;
        const sim::Wiring wiring;
        sim::PluginBlocks blocks;
        sim::ControllerSide controller;
    };
    // Compares bits, not values: a NaN input equals itself on a repeated call, whereas 0.0 and
    // -0.0 count as different.
    static bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    Run& running() {
        if (!run_) throw std::runtime_error("the controller has not been started");
        return *run_;
    }
    // The outputs were laid out at construction for order_ and coefficients_, so a value that
    // alters either count is refused.
    void check_same_layout(const sim::Scenario& s, const std::string& key, double value) override {
        const sim::Wiring w = sim::resolve_wiring(s, sim::Setpoint(s.setpoint));
        if (w.order != order_ || w.synthesis_outputs.size() != coefficients_)
            throw std::runtime_error(key + " = " + number(value) +
                                     " changes the model order or the controller's coefficients, which this FMU "
                                     "fixed at export; export the controller again with the new value");
    }

    SearchPath path_;
    int order_ = 2;
    size_t coefficients_ = 0;
    std::unique_ptr<Run> run_;
    // True from the first outputs of a sample until update.
    bool stepped_ = false;
    double w_ = 0.0, y_ = 0.0;
    std::vector<double> out_;
};

class PlantModel final : public ScenarioModel {
public:
    PlantModel(std::string text, const std::vector<std::string>& names, const std::vector<double>& params)
        : ScenarioModel(LoopHalf::Plant, std::move(text), names, params) {
        const sim::Scenario s = scenario(params);
        layout_.model_name = "process";
        layout_.period = s.T0;
        layout_.inputs = {{"u", "actuator value u(k), held over the sample"}};
        layout_.outputs = {{"y", "measured process output y(k), with the measurement noise"}};
    }
    void start(std::span<const double> params) override {
        // The plant was built from *s_, so it goes first, here and in terminate.
        plant_.reset();
        s_.reset();
        s_ = std::make_unique<sim::Scenario>(scenario(params));
        plant_ = std::make_unique<sim::PlantSide>(*s_, 2);
    }
    void tune(size_t, double) override {}
    void outputs(std::span<const double> in, std::span<double> out) override {
        if (!plant_) throw std::runtime_error("the process has not been started");
        // Kept for update, which applies it after the measurement; outputs therefore has to come
        // before update in each sample.
        u_ = in[0];
        out[0] = plant_->measure();
    }
    void update() override { plant_->apply(u_); }
    bool feedthrough() const override { return false; } // y(k) is measured before u(k) is applied
    void terminate() override {
        plant_.reset();
        s_.reset();
    }

private:
    std::unique_ptr<sim::Scenario> s_;
    std::unique_ptr<sim::PlantSide> plant_;
    double u_ = 0.0;
};

} // namespace

// Only the controller loads plug-in blocks, so block_dir is not used for the plant.
std::unique_ptr<Model> make_scenario_model(LoopHalf half, const std::string& toml_text,
                                           const std::vector<std::string>& param_names,
                                           const std::vector<double>& params, const std::string& block_dir) {
    if (half == LoopHalf::Controller)
        return std::make_unique<ControllerModel>(toml_text, param_names, params, block_dir);
    return std::make_unique<PlantModel>(toml_text, param_names, params);
}

} // namespace selftune::fmi
