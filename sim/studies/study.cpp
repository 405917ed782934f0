// What the studies share: a run summed up as one row, the base scenario with a run's overrides, the
// number and text formats of the study tables.
#include "studies/study.hpp"

#include <cmath>

#include "studies/study_format.hpp"

namespace selftune::sim {

RunSummary summarize(const PreparedRun&, const Metrics& m) {
    RunSummary s;
    s.iae = m.iae;
    s.ise = m.ise;
    s.effort = m.effort;
    s.max_abs_u = m.max_abs_u;
    if (!m.steps.empty()) {
        s.overshoot_first = m.steps.front().overshoot;
        s.settling_first = m.steps.front().settling_time;
    }
    if (m.steps_total > 0) {
        s.overshoot_last = m.last_step.overshoot;
        s.settling_last = m.last_step.settling_time;
    }
    s.limited = m.verdict.limited;
    s.held = m.verdict.held;
    s.final_error = m.in_class ? m.final_error : NAN;
    // The run's verdict: ok, or its findings in order of gravity (diverged;held, ...).
    const std::vector<std::string> findings = m.verdict.findings();
    for (const std::string& f : findings) s.verdict += (s.verdict.empty() ? "" : ";") + f;
    if (s.verdict.empty()) s.verdict = "ok";
    s.failed = m.verdict.failed();
    s.verdict_text = m.verdict.text();
    return s;
}

const std::vector<std::string>& summary_columns() {
    static const std::vector<std::string> columns = {
        "IAE",           "ISE",          "overshoot_first", "overshoot_last", "settling_first", "settling_last",
        "control_effort", "max_abs_u",   "limited_steps",   "nonfinite_u_held", "estimate_error"};
    return columns;
}

std::vector<double> summary_values(const RunSummary& s) {
    return {s.iae,    s.ise,       s.overshoot_first,
            s.overshoot_last, s.settling_first, s.settling_last,
            s.effort, s.max_abs_u, static_cast<double>(s.limited),
            static_cast<double>(s.held), s.final_error};
}

void StudyBase::parse() { parsed = std::make_shared<const ParsedScenario>(text, source, overrides, base_dir); }

Scenario StudyBase::scenario(const std::vector<std::string>& extra) const {
    Scenario s = parsed ? parsed->load(extra) : [&] {
        std::vector<std::string> all = overrides;
        all.insert(all.end(), extra.begin(), extra.end());
        return load_scenario(text, source, all, base_dir);
    }();
    if (adjust) adjust(s);
    return s;
}

namespace study_format {

std::string number(double v) {
    if (!std::isfinite(v)) return "";
    char b[32];
    auto res = std::to_chars(b, b + sizeof b, v);
    return std::string(b, res.ptr);
}

std::string cell(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json summary_json(const RunSummary& s) {
    nlohmann::json j = nlohmann::json::object();
    const std::vector<double> values = summary_values(s);
    const std::vector<std::string>& names = summary_columns();
    for (size_t i = 0; i < names.size(); ++i) j[names[i]] = json_number(values[i]);
    j["limited_steps"] = s.limited;
    j["nonfinite_u_held"] = s.held;
    j["verdict"] = s.verdict;
    j["verdict_text"] = s.verdict_text;
    return j;
}

RunSummary summary_from_json(const nlohmann::json& j) {
    auto num = [&](const char* name) {
        const nlohmann::json& v = j.at(name);
        return v.is_null() ? NAN : v.get<double>();
    };
    RunSummary s;
    s.iae = num("IAE");
    s.ise = num("ISE");
    s.overshoot_first = num("overshoot_first");
    s.overshoot_last = num("overshoot_last");
    s.settling_first = num("settling_first");
    s.settling_last = num("settling_last");
    s.effort = num("control_effort");
    s.max_abs_u = num("max_abs_u");
    s.limited = j.at("limited_steps").get<long long>();
    s.held = j.at("nonfinite_u_held").get<long long>();
    s.final_error = num("estimate_error");
    s.verdict = j.at("verdict").get<std::string>();
    s.verdict_text = j.at("verdict_text").get<std::string>();
    s.failed = s.verdict.rfind("diverged", 0) == 0;
    return s;
}

void append_summary_cells(std::string& line, const RunSummary& s) {
    const std::vector<double> values = summary_values(s);
    for (size_t i = 0; i < values.size(); ++i) {
        line += ',';
        line += (i == 8 || i == 9) ? std::to_string(i == 8 ? s.limited : s.held) : number(values[i]);
    }
    line += ',';
    line += cell(s.verdict);
}

} // namespace study_format

} // namespace selftune::sim
