// The studies of the compiled module: compare, sweep and identify over the public studies API, run with
// the interpreter's lock released, their tables handed to Python column by column (numbers as float64
// arrays, text as lists of str); python/selftune/studies.py turns them into the package's results.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module_shared.hpp"
#include "selftune/studies.hpp"

namespace py = pybind11;

namespace selftune::python {
namespace {

// The array gets no base object, so pybind11 copies the values into memory it owns: the result
// stays valid after the vector, often a field of a local result, is destroyed. An empty vector
// gives an array of length zero.
py::array_t<double> numbers(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// [(name, float64 array or list of str), ...] in the table's order.
py::list columns_of(const Table& t) {
    py::list out;
    // The flag alone picks which of a column's two vectors is sent; the other is not looked at.
    // Both branches are wrapped as py::object because a conditional expression needs one common
    // type, and the text branch relies on pybind11/stl.h to become a list.
    for (const TableColumn& c : t.columns)
        out.append(py::make_tuple(c.name, c.is_text ? py::object(py::cast(c.texts)) : py::object(numbers(c.numbers))));
    return out;
}

// Works in three steps: build the scenario and options with the lock held, run the study without
// it, then build the dict with it held again.
py::dict compare(const std::optional<std::string>& text, const std::string& source,
                 const std::optional<std::string>& file, const Changes& changes, const std::vector<std::string>& designs,
                 const std::string& sort, unsigned jobs, const std::optional<std::vector<std::string>>& block_path) {
    const Scenario s = scenario_of(text, source, file, changes);
    CompareOptions o;
    o.designs = designs;
    o.sort = sort;
    o.jobs = jobs;
    o.path = search_path(block_path);
    // Declared outside the unlocked block so that the result outlives it and can be converted once
    // the lock is back.
    CompareResult r;
    {
        // The destructor takes the lock again at the closing brace, also when the study throws, so
        // pybind11 translates the exception with the lock held. No Python object may be created or
        // touched inside this block.
        py::gil_scoped_release unlocked;
        r = selftune::compare(s, o);
    }
    py::dict d;
    d["columns"] = columns_of(r.table);
    d["x_best"] = numbers(r.x_best);
    d["json"] = r.json;
    d["report"] = r.report;
    return d;
}

// Shared by sweep and sweep_merge, so both return the same keys. It creates Python objects, so it
// must be called after the unlocked block has ended.
py::dict sweep_dict(const SweepResult& r, bool grouped) {
    py::dict d;
    d["columns"] = columns_of(r.table);
    // None says that no grouping was asked for, which keeps that case distinct from a grouped
    // summary with no columns.
    d["summary"] = grouped ? py::object(columns_of(r.summary)) : py::object(py::none());
    d["id"] = r.id;
    d["total_runs"] = r.total_runs;
    d["shard"] = py::make_tuple(r.shard_index, r.shard_count);
    d["runs"] = py::make_tuple(r.first_run, r.end_run);
    d["steps"] = r.steps;
    d["seconds"] = r.seconds;
    d["json"] = r.json;
    d["report"] = r.report;
    return d;
}

py::dict sweep(const std::optional<std::string>& text, const std::string& source,
               const std::optional<std::string>& file, const Changes& changes, const std::vector<std::string>& vary,
               const std::string& shard, const std::vector<std::string>& group_by, unsigned jobs,
               const std::optional<std::vector<std::string>>& block_path) {
    const Scenario s = scenario_of(text, source, file, changes);
    SweepOptions o;
    o.vary = vary;
    o.shard = shard;
    o.group_by = group_by;
    o.jobs = jobs;
    o.path = search_path(block_path);
    SweepResult r;
    {
        py::gil_scoped_release unlocked;
        r = selftune::sweep(s, o);
    }
    // Grouping is judged by the request, not by the result: with an empty group_by the summary is
    // None whatever r.summary holds.
    return sweep_dict(r, !group_by.empty());
}

// The whole sweep from its shards' folders, read and checked, nothing written.
py::dict sweep_merge(const std::vector<std::string>& folders, const std::vector<std::string>& group_by) {
    SweepResult r;
    {
        py::gil_scoped_release unlocked;
        r = selftune::sweep_merge(folders, {}, group_by, false);
    }
    return sweep_dict(r, !group_by.empty());
}

// A setting's value typed as Python gave it.
using KeyValue = decltype(KeySetting::value);

// An absent value becomes None rather than NaN or zero, so Python can tell it from a computed
// number.
py::object optional_number(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

py::dict identify(const std::string& data, const std::string& u, const std::string& y,
                  const std::optional<std::string>& time, int order, int delay, const std::optional<double>& T0,
                  bool recursive, const std::vector<std::pair<std::string, KeyValue>>& estimator,
                  const std::optional<std::string>& design,
                  const std::vector<ParamValue>& params, const std::map<std::string, double>& tuning,
                  const std::optional<std::vector<std::string>>& block_path) {
    IdentifyOptions o;
    o.data = data;
    o.u = u;
    o.y = y;
    o.time = time;
    o.order = order;
    o.delay = delay;
    o.T0 = T0;
    o.recursive = recursive;
    // A list of pairs keeps the caller's order and repeated keys: two pairs with the same key
    // become two settings. The tuning map, by contrast, is sorted and holds one value per key.
    for (const auto& [key, value] : estimator) o.estimator.push_back(KeySetting{key, value, {}});
    o.design = design;
    o.params = params;
    o.tuning = tuning;
    o.path = search_path(block_path);
    IdentifyResult r;
    {
        py::gil_scoped_release unlocked;
        r = selftune::identify(o);
    }
    py::dict d;
    d["samples"] = r.samples;
    d["columns"] = r.columns;
    d["has_time"] = r.has_time;
    d["names"] = r.names;
    d["theta"] = numbers(r.theta);
    d["regression_rows"] = r.regression_rows;
    d["residual_std"] = r.residual_std;
    d["fit_percent"] = r.fit_percent;
    d["simulated"] = numbers(r.simulated);
    d["T0"] = optional_number(r.T0);
    d["T0_source"] = r.T0_source;
    d["Ku"] = r.Ku;
    d["Tu_samples"] = r.Tu_samples;
    d["Tu"] = optional_number(r.Tu);
    d["ultimate_fallback"] = r.ultimate_fallback;
    // These keys exist only for a recursive run; otherwise indexing one from Python raises
    // KeyError, so the reader must check first.
    if (recursive) {
        d["forgetting"] = r.forgetting;
        d["directional"] = r.directional;
        d["p0"] = r.p0;
        d["trace_max"] = r.trace_max;
        d["final_trace_P"] = optional_number(r.final_trace_P);
    }
    // Unlike the recursive keys, this one is present in both cases, with None when the result
    // carries no design.
    if (r.design) {
        const IdentifyDesign& g = *r.design;
        py::dict dd;
        dd["block"] = g.block;
        // An empty law name is handed over as None.
        dd["law"] = g.law.empty() ? py::object(py::none()) : py::object(py::str(g.law));
        dd["input_names"] = g.input_names;
        dd["inputs"] = numbers(g.inputs);
        dd["output_names"] = g.output_names;
        dd["outputs"] = numbers(g.outputs);
        dd["derived"] = g.derived;
        d["design"] = dd;
    } else {
        d["design"] = py::none();
    }
    return d;
}

} // namespace

// pybind11 pairs the py::arg names with the C++ parameters by position, so they must follow the
// same order: swapping "u" and "y" in _identify would still compile but exchange the two signals'
// names. No argument has a default, so callers must pass each one, with None for an absent
// optional.
void bind_studies(py::module_& m) {
    m.def("_compare", &compare, py::arg("text"), py::arg("source"), py::arg("file"), py::arg("changes"),
          py::arg("designs"), py::arg("sort"), py::arg("jobs"), py::arg("block_path"));
    m.def("_sweep", &sweep, py::arg("text"), py::arg("source"), py::arg("file"), py::arg("changes"),
          py::arg("vary"), py::arg("shard"), py::arg("group_by"), py::arg("jobs"), py::arg("block_path"));
    m.def("_sweep_merge", &sweep_merge, py::arg("folders"), py::arg("group_by"));
    m.def("_identify", &identify, py::arg("data"), py::arg("u"), py::arg("y"), py::arg("time"), py::arg("order"),
          py::arg("delay"), py::arg("T0"), py::arg("recursive"), py::arg("estimator"), py::arg("design"),
          py::arg("params"), py::arg("tuning"), py::arg("block_path"));
    // Bound directly, without a wrapper, so it runs with the lock held.
    m.def("_study_metric_columns", &study_metric_columns);
}

} // namespace selftune::python
