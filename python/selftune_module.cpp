// The compiled part of the Python module (selftune._selftune): the public C++ API bound with pybind11 —
// the catalogue, a block instance with one-step and whole-sequence runs, a scenario run collected into
// NumPy columns. python/selftune/__init__.py turns Python scenarios into TOML text and --set changes.
#include <system_error>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "module_shared.hpp"
#include "selftune/selftune.hpp"

namespace py = pybind11;

namespace selftune::python {
namespace {
// The plug-in folders used when a call names none and SELFTUNE_BLOCK_PATH is not set: empty, the host's
// own default (next to the program, then the installed folder); the build tree sets its plug-in folder.
std::vector<std::string> g_default_dirs;
} // namespace

SearchPath search_path(const std::optional<std::vector<std::string>>& dirs) {
    SearchPath p;
    if (dirs) {
        p.dirs = *dirs;
    } else {
        const char* env = std::getenv("SELFTUNE_BLOCK_PATH");
        if (!env || !*env) p.dirs = g_default_dirs;
    }
    return p;
}

Scenario scenario_of(const std::optional<std::string>& text, const std::string& source,
                     const std::optional<std::string>& file, const Changes& changes) {
    if (file) return Scenario::from_file(*file, changes);
    if (text) return Scenario::from_toml(*text, source, changes);
    Scenario s = Scenario::builtin();
    if (!changes.empty()) s.set(changes);
    return s;
}

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A dialog parameter from Python: a number, or a sequence of numbers ([] for an empty one).
ParamValue param_value(const py::handle& v, size_t index) {
    if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v))
        throw py::type_error("parameter " + std::to_string(index + 1) + ": expected a number or a sequence of "
                             "numbers, got a string");
    Array a = Array::ensure(v);
    if (!a) throw py::type_error("parameter " + std::to_string(index + 1) +
                                 ": expected a number or a sequence of numbers");
    return ParamValue(a.data(), a.data() + a.size());
}

std::vector<ParamValue> param_values(const std::optional<py::sequence>& params) {
    std::vector<ParamValue> out;
    if (!params) return out;
    if (py::isinstance<py::str>(*params)) throw py::type_error("params: expected a sequence of parameters");
    for (size_t i = 0; i < params->size(); ++i) out.push_back(param_value((*params)[i], i));
    return out;
}

py::object names_or_none(const std::optional<std::vector<std::string>>& names) {
    if (!names) return py::none();
    return py::cast(*names);
}

// One catalogue entry under the keys of `selftune blocks --json`, with parameter_names beside them.
py::dict entry_dict(const catalogue::Entry& e) {
    py::dict d;
    d["name"] = e.name;
    d["family"] = e.family;
    d["summary"] = e.summary;
    py::list params, param_names;
    for (const catalogue::Parameter& p : e.parameters) {
        py::dict pd;
        pd["name"] = p.name;
        pd["kind"] = catalogue::kind_name(p.kind);
        pd["tunable"] = p.tunable;
        if (p.kind == catalogue::ParameterKind::Count) {
            pd["min"] = p.min;
            pd["max"] = p.max;
        }
        pd["meaning"] = p.meaning;
        params.append(pd);
        param_names.append(p.name);
    }
    d["parameters"] = params;
    d["parameter_names"] = param_names;
    d["input_width"] = e.input_width ? py::object(py::int_(*e.input_width)) : py::object(py::none());
    d["input_width_rule"] = e.input_width_rule.empty() ? py::object(py::none()) : py::object(py::str(e.input_width_rule));
    d["output_width"] = e.output_width;
    d["discrete_states"] = e.discrete_states ? py::object(py::int_(*e.discrete_states)) : py::object(py::none());
    d["discrete_states_rule"] =
        e.discrete_states_rule.empty() ? py::object(py::none()) : py::object(py::str(e.discrete_states_rule));
    d["input_names"] = names_or_none(e.input_names);
    d["output_names"] = names_or_none(e.output_names);
    if (e.law) {
        py::dict law, degrees;
        law["name"] = e.law->law;
        for (const auto& [name, degree] : e.law->degrees) degrees[py::str(name)] = degree;
        law["degrees"] = degrees;
        d["law"] = law;
    } else {
        d["law"] = py::none();
    }
    return d;
}

py::list blocks() {
    py::list out;
    for (const catalogue::Entry& e : catalogue::entries()) out.append(entry_dict(e));
    return out;
}

// A block instance, ready to step: loaded, sized, negotiated, started and initialised.
class PyBlock {
public:
    PyBlock(const std::string& name, const std::optional<py::sequence>& params,
            const std::optional<std::vector<std::string>>& block_path)
        : b_(Block::open(name, param_values(params), search_path(block_path))) {
        if (catalogue::find(b_.info().name)) {
            in_names_ = catalogue::input_names(b_);
            out_names_ = catalogue::output_names(b_);
        }
    }

    // One step from the initial conditions, as `selftune eval`: outputs only.
    py::array_t<double> eval(const Array& x) {
        check_vector(x);
        std::lock_guard<std::mutex> lock(busy_);
        b_.restart();
        std::memcpy(b_.input().data(), x.data(), b_.input().size_bytes());
        b_.outputs();
        return output_copy();
    }

    // The next step of the current run: outputs, then the update of a block with state.
    py::array_t<double> step(const Array& x) {
        check_vector(x);
        std::lock_guard<std::mutex> lock(busy_);
        b_.step(std::span<const double>(x.data(), static_cast<size_t>(x.size())));
        return output_copy();
    }

    // A whole run from the initial conditions, one input row per step, as `selftune run`.
    py::array_t<double> run(const Array& X) {
        const size_t width = b_.input().size(), out_width = b_.output().size();
        if (X.ndim() != 2 || static_cast<size_t>(X.shape(1)) != width)
            throw HostError(b_.info().name + ": run expects a 2-D array of rows of " + std::to_string(width) +
                            " input values, got shape " + shape_text(X), ErrorSite{{}, b_.info().name, {}});
        const auto rows = static_cast<size_t>(X.shape(0));
        py::array_t<double> Y({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(out_width)});
        const double* in = X.data();
        double* out = Y.mutable_data();
        {
            // Without the interpreter's lock other threads run on; the block's own lock keeps them to one
            // call of this block at a time (its ports and states are one).
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(busy_);
            b_.restart();
            const bool stateful = b_.info().has_state;
            double* port_in = b_.input().data();
            const double* port_out = b_.output().data();
            for (size_t r = 0; r < rows; ++r, in += width, out += out_width) {
                for (size_t i = 0; i < width; ++i) port_in[i] = in[i];
                b_.outputs();
                for (size_t i = 0; i < out_width; ++i) out[i] = port_out[i];
                if (stateful) b_.update();
            }
        }
        return Y;
    }

    void restart() {
        std::lock_guard<std::mutex> lock(busy_);
        b_.restart();
    }
    void set_param(int index, const py::handle& value) {
        ParamValue v = param_value(value, static_cast<size_t>(index));
        // Not while another thread's run() steps the block on the old value.
        std::lock_guard<std::mutex> lock(busy_);
        b_.set_param(index, std::move(v));
    }
    py::list params() const {
        py::list out;
        for (int i = 0; i < b_.num_params(); ++i) {
            const auto p = b_.param(i);
            out.append(py::cast(std::vector<double>(p.begin(), p.end())));
        }
        return out;
    }

    // What the block declared, under the keys of `selftune info`.
    py::dict info() const {
        py::dict d;
        catalogue::describe(b_, [&](const char* key, const auto& value) { d[key] = value; });
        return d;
    }

    const std::string& name() const { return b_.info().name; }
    const std::vector<std::string>& input_names() const { return in_names_; }
    const std::vector<std::string>& output_names() const { return out_names_; }
    int input_width() const { return b_.info().input_width; }
    int output_width() const { return b_.info().output_width; }
    bool has_state() const { return b_.info().has_state; }
    py::array_t<double> states() const {
        const auto s = b_.states();
        return py::array_t<double>(static_cast<py::ssize_t>(s.size()), s.data());
    }

private:
    void check_vector(const Array& x) const {
        const auto width = static_cast<size_t>(b_.info().input_width);
        if (x.ndim() > 1) throw HostError(b_.info().name + ": expects a vector of " + std::to_string(width) +
                                          " input values, got shape " + shape_text(x), ErrorSite{{}, b_.info().name, {}});
        // The message `selftune eval` gives.
        if (static_cast<size_t>(x.size()) != width)
            throw HostError(b_.info().name + ": expects " + std::to_string(width) + " input values, got " +
                            std::to_string(x.size()), ErrorSite{{}, b_.info().name, {}});
    }
    static std::string shape_text(const Array& a) {
        std::string s = "(";
        for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
        return s + (a.ndim() == 1 ? ",)" : ")");
    }
    py::array_t<double> output_copy() const {
        const auto o = b_.output();
        return py::array_t<double>(static_cast<py::ssize_t>(o.size()), o.data());
    }

    Block b_;
    std::mutex busy_; // one call into the block at a time, from whichever thread
    std::vector<std::string> in_names_, out_names_;
};

// A run's summary, worked out when Python first asks for it (Result.summary): the end-of-run analyses and
// summary.json's text cost more than the steps of a short run, and a loop of many runs may never look.
// Once it is made the run itself (its blocks, its loop) is let go.
class PendingSummary {
public:
    explicit PendingSummary(Simulation sim) : sim_(std::move(sim)) {}
    std::string json() {
        py::gil_scoped_release unlocked;
        const std::lock_guard lock(busy_);
        if (sim_) {
            json_ = sim_->summary().json;
            sim_.reset();
        }
        return json_;
    }

private:
    std::mutex busy_;
    std::optional<Simulation> sim_;
    std::string json_;
};

// Resolves the scenario, runs it with the GIL released and returns (column names, columns as arrays,
// the summary to come, synthesis, law).
py::tuple simulate(const std::optional<std::string>& text, const std::string& source,
                   const std::optional<std::string>& file, const Changes& changes,
                   const std::optional<std::vector<std::string>>& block_path) {
    const Scenario s = scenario_of(text, source, file, changes);
    Simulation sim(s, search_path(block_path));
    const std::vector<std::string> names = sim.columns();
    const auto steps = static_cast<size_t>(sim.steps());
    std::vector<py::array_t<double>> arrays;
    std::vector<double*> cols;
    for (size_t i = 0; i < names.size(); ++i) {
        arrays.emplace_back(static_cast<py::ssize_t>(steps));
        cols.push_back(arrays.back().mutable_data());
    }
    size_t k = 0;
    {
        py::gil_scoped_release unlocked;
        sim.run_steps([&](const Step& st) {
            if (k >= steps) throw std::logic_error("simulate: the loop ran more steps than the scenario has");
            for (size_t i = 0; i < st.row.size(); ++i) cols[i][k] = st.row[i];
            ++k;
        });
    }
    // A loop that diverged stopped after the step that crossed its bound: its columns end there, as
    // result.csv does, and the summary's verdict says so.
    if (k < steps)
        for (py::array_t<double>& a : arrays) a = py::array_t<double>(static_cast<py::ssize_t>(k), a.data());
    std::string synthesis = sim.synthesis(), law = sim.law();
    auto pending = std::make_unique<PendingSummary>(std::move(sim));
    return py::make_tuple(names, arrays, std::move(pending), synthesis, law);
}

} // namespace
} // namespace selftune::python

PYBIND11_MODULE(_selftune, m) {
    using namespace selftune;
    using namespace selftune::python;
    m.doc() = "selftune's blocks, catalogue and simulator (the compiled part; use the selftune package)";

    // Errors: the messages are those the command line prints after "selftune: " (or "selftune: simulate: ").
    static py::exception<std::runtime_error> error(m, "Error", PyExc_Exception);
    PyObject* bases_block = PyTuple_Pack(2, error.ptr(), PyExc_ValueError);
    static py::handle block_error(PyErr_NewExceptionWithDoc(
        "selftune.BlockError", "A block refused: no such plug-in, a refused dialog parameter, a wrong input width",
        bases_block, nullptr));
    Py_DECREF(bases_block);
    PyObject* bases_scenario = PyTuple_Pack(2, error.ptr(), PyExc_ValueError);
    static py::handle scenario_error(PyErr_NewExceptionWithDoc(
        "selftune.ScenarioError", "A scenario, a change to it or a study's request refused: the message names the key "
        "and the value", bases_scenario, nullptr));
    Py_DECREF(bases_scenario);
    PyObject* bases_data = PyTuple_Pack(2, error.ptr(), PyExc_ValueError);
    static py::handle data_error(PyErr_NewExceptionWithDoc(
        "selftune.DataError", "Measured data that cannot be used as asked: a column missing, samples too few or not "
        "finite, an input too poor to identify a model from", bases_data, nullptr));
    Py_DECREF(bases_data);
    error.attr("__module__") = "selftune";
    error.attr("__doc__") = "What selftune refuses (BlockError, ScenarioError, DataError), with the message the command "
                            "line prints; key, block and call say where it was raised (the scenario key or option, the "
                            "block, the host's operation on it; None where not known)";
    m.attr("BlockError") = block_error;
    m.attr("ScenarioError") = scenario_error;
    m.attr("DataError") = data_error;
    py::register_exception_translator([](std::exception_ptr p) {
        // The exception with the message, and where the error was raised as its attributes key, block and
        // call (None where not known).
        auto raise = [](py::handle type, const selftune::Error& e) {
            PyObject* value = PyObject_CallFunction(type.ptr(), "s", e.what());
            if (!value) return; // the call has set its own error
            auto text_or_none = [](const std::string& t) { return t.empty() ? py::object(py::none()) : py::object(py::str(t)); };
            py::handle v(value);
            v.attr("key") = text_or_none(e.key());
            v.attr("block") = text_or_none(e.block());
            v.attr("call") = text_or_none(e.call());
            PyErr_SetObject(type.ptr(), value);
            Py_DECREF(value);
        };
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HostError& e) {
            raise(block_error, e);
        } catch (const ScenarioError& e) {
            raise(scenario_error, e);
        } catch (const DataError& e) {
            raise(data_error, e);
        } catch (const OutputError& e) {
            // A file that could not be read or written: what Python's own file functions raise.
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const std::system_error& e) {
            // A file that could not be read: what Python's own file functions raise.
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });

    m.def("blocks", &blocks, "Every block of the catalogue, as `selftune blocks --json` lists them");
    m.def("version", [] { return std::string(library_version()); }, "The library's version");
    m.def("_set_default_block_path", [](std::vector<std::string> dirs) { g_default_dirs = std::move(dirs); });
    m.def("scenario_keys", [] {
        py::list out;
        for (const ScenarioKey& k : Scenario::keys()) {
            py::dict d;
            d["key"] = k.key;
            d["type"] = k.type;
            d["default"] = k.default_value;
            d["range"] = k.range;
            d["meaning"] = k.meaning;
            out.append(d);
        }
        return out;
    }, "Every scenario key: key, type, default, range, meaning (as docs/scenario.md lists them)");

    py::class_<PyBlock>(m, "Block", R"(One instance of a block plug-in, loaded, sized and started.

Block(name, params=None, block_path=None): params gives the dialog parameters in order, each a number
or a sequence of numbers; block_path the folders to load the plug-in from (default: SELFTUNE_BLOCK_PATH,
else the installed plug-ins).)")
        .def(py::init<const std::string&, const std::optional<py::sequence>&, const std::optional<std::vector<std::string>>&>(),
             py::arg("name"), py::arg("params") = py::none(), py::arg("block_path") = py::none())
        .def("eval", &PyBlock::eval, py::arg("x"),
             "One step from the initial conditions (outputs only, as `selftune eval`); returns the output vector")
        .def("run", &PyBlock::run, py::arg("X"),
             "A run from the initial conditions over the rows of X (one input vector per step, as `selftune run`: "
             "outputs, then the update of a block with state); returns one output row per step")
        .def("step", &PyBlock::step, py::arg("x"),
             "The next step of the current run: outputs, then the update of a block with state")
        .def("restart", &PyBlock::restart, "Back to the initial conditions")
        .def("set_param", &PyBlock::set_param, py::arg("index"), py::arg("value"),
             "A new value for dialog parameter `index` (from 0), read by the next step")
        .def_property_readonly("params", &PyBlock::params, "The dialog parameters in order, each a list of numbers")
        .def_property_readonly("info", &PyBlock::info, "What the block declared, as `selftune info` prints it")
        .def_property_readonly("name", &PyBlock::name, "The block's name, as the catalogue lists it")
        .def_property_readonly("input_names", &PyBlock::input_names, "The element names of the input vector, in order")
        .def_property_readonly("output_names", &PyBlock::output_names, "The element names of the output vector, in order")
        .def_property_readonly("input_width", &PyBlock::input_width, "The number of input values a step takes")
        .def_property_readonly("output_width", &PyBlock::output_width, "The number of output values a step gives")
        .def_property_readonly("has_state", &PyBlock::has_state,
                               "Whether the block has discrete states (a control law): a step updates them after its outputs")
        .def_property_readonly("states", &PyBlock::states, "The discrete states now, as a float64 array (empty without state)")
        .def("__repr__", [](const PyBlock& b) { return "selftune.Block('" + b.name() + "')"; });

    py::class_<PendingSummary>(m, "_PendingSummary").def("json", &PendingSummary::json);
    m.def("_simulate", &selftune::python::simulate, py::arg("text"), py::arg("source"), py::arg("file"),
          py::arg("changes"), py::arg("block_path"));
    bind_studies(m);
}
