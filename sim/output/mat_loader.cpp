// MatWriter and write_mat_file for the simulator: they load the module selftune_mat (libmatio, HDF5 and
// what they bring) at the first .mat file, found as the plot module is (next to the file that holds this
// code, or in the package folder), so that runs without a .mat file never load it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/mat_file.hpp"
#include "output/mat_module.hpp"
#include "output/module_loader.hpp"
#include "scenario/scenario.hpp"

namespace selftune::sim {

namespace {

struct MatModule {
    SelftuneMatWriteFileFn write_file = nullptr;
    SelftuneMatOpenFn open = nullptr;
    SelftuneMatAppendFn append = nullptr;
    SelftuneMatFinishFn finish = nullptr;
    SelftuneMatCloseFn close = nullptr;
    std::string problem; // why it could not be loaded
};

MatModule load_mat_module() {
    MatModule m;
    const LoadedModule lib = load_module("selftune_mat.so", ".mat", "selftune_mat_version");
    m.problem = lib.problem;
    if (!m.problem.empty()) return m;
    m.write_file = reinterpret_cast<SelftuneMatWriteFileFn>(lib.symbol("selftune_mat_write_file"));
    m.open = reinterpret_cast<SelftuneMatOpenFn>(lib.symbol("selftune_mat_open"));
    m.append = reinterpret_cast<SelftuneMatAppendFn>(lib.symbol("selftune_mat_append"));
    m.finish = reinterpret_cast<SelftuneMatFinishFn>(lib.symbol("selftune_mat_finish"));
    m.close = reinterpret_cast<SelftuneMatCloseFn>(lib.symbol("selftune_mat_close"));
    if (!m.write_file || !m.open || !m.append || !m.finish || !m.close) {
        m.problem = "the .mat module " + lib.path + " is not selftune's .mat module";
        m.open = nullptr;
    }
    return m;
}

// The module, or MatFileError naming the file that could not be written for want of it.
const MatModule& mat_module_loaded() {
    static const MatModule m = load_mat_module();
    return m;
}

const MatModule& mat_module(const std::string& path) {
    const MatModule& m = mat_module_loaded();
    if (!m.open) throw MatFileError(path + ": cannot write: " + m.problem);
    return m;
}

void raise(int status, const std::string& msg) {
    switch (status) {
    case 0: return;
    case 1: throw MatFileError(msg);
    case 2: throw std::invalid_argument(msg);
    case 3: throw std::logic_error(msg);
    default: throw std::runtime_error(msg);
    }
}

} // namespace

void check_mat_output() {
    static const MatModule& m = mat_module_loaded();
    if (!m.open) throw ScenarioError("output.mat: " + m.problem + "; run without it (--set output.mat=false)");
}

void write_mat_file(const std::string& path, const std::vector<std::string>& names,
                    const std::vector<std::vector<double>>& columns, const std::vector<MatScalar>& summary,
                    const MatOptions& options) {
    std::string msg;
    raise(mat_module(path).write_file(&path, &names, &columns, &summary, &options, &msg), msg);
}

MatWriter::MatWriter(const std::string& path, std::vector<std::string> names, const MatOptions& options)
    : vars_(mat_variable_names(names, mat_reserved_names())) {
    std::string msg;
    raise(mat_module(path).open(&path, &names, &options, &writer_, &msg), msg);
}

MatWriter::~MatWriter() {
    if (writer_) mat_module("").close(writer_);
}

std::size_t MatWriter::rows() const { return rows_; }

const std::vector<std::string>& MatWriter::variables() const { return vars_; }

void MatWriter::append(std::span<const double> row) {
    std::string msg;
    raise(mat_module("").append(writer_, row.data(), row.size(), &msg), msg);
    ++rows_;
}

void MatWriter::finish(const std::vector<MatScalar>& summary) {
    std::string msg;
    raise(mat_module("").finish(writer_, &summary, &msg), msg);
}

} // namespace selftune::sim
