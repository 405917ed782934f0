// MatWriter and write_mat_file for the simulator: they load the module selftune_mat (libmatio, HDF5 and
// what they bring) at the first .mat file, found as the plot module is (next to the file that holds this
// code, or in the package folder), so that runs without a .mat file never load it.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "mat_file.hpp"
#include "mat_module.hpp"
#include "selftune/version.hpp"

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

// Where the module can be: next to this file (the build tree), in the package folder beside the library
// folder (installed library), or in it seen from the program folder (installed command).
std::vector<std::filesystem::path> module_candidates() {
    Dl_info info{};
    std::filesystem::path here = ".";
    if (dladdr(reinterpret_cast<void*>(&module_candidates), &info) != 0 && info.dli_fname) {
        std::error_code ec;
        const auto file = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) here = file.parent_path();
    }
    const char* name = "selftune_mat.so";
    return {here / name, here / "selftune" / name,
            (here / SELFTUNE_LIBDIR_FROM_BINDIR / "selftune" / name).lexically_normal()};
}

MatModule load_module() {
    MatModule m;
    std::string looked;
    for (const auto& path : module_candidates()) {
        std::error_code ec;
        looked += (looked.empty() ? "" : ", ") + path.string();
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            m.problem = "the .mat module " + path.string() + " cannot be loaded: " + (why ? why : "unknown reason");
            return m;
        }
        auto version = reinterpret_cast<SelftuneMatVersionFn>(dlsym(h, "selftune_mat_version"));
        m.write_file = reinterpret_cast<SelftuneMatWriteFileFn>(dlsym(h, "selftune_mat_write_file"));
        m.open = reinterpret_cast<SelftuneMatOpenFn>(dlsym(h, "selftune_mat_open"));
        m.append = reinterpret_cast<SelftuneMatAppendFn>(dlsym(h, "selftune_mat_append"));
        m.finish = reinterpret_cast<SelftuneMatFinishFn>(dlsym(h, "selftune_mat_finish"));
        m.close = reinterpret_cast<SelftuneMatCloseFn>(dlsym(h, "selftune_mat_close"));
        if (!version || !m.write_file || !m.open || !m.append || !m.finish || !m.close) {
            m.problem = "the .mat module " + path.string() + " is not selftune's .mat module";
        } else if (std::string(version()) != SELFTUNE_VERSION_STRING) {
            m.problem = "the .mat module " + path.string() + " belongs to selftune " + version() + ", not " +
                        SELFTUNE_VERSION_STRING;
        }
        if (!m.problem.empty()) m.open = nullptr;
        return m; // kept loaded for the life of the process
    }
    m.problem = "the .mat module selftune_mat.so is not installed (looked in " + looked + ")";
    return m;
}

// The module, or MatFileError naming the file that could not be written for want of it.
const MatModule& mat_module(const std::string& path) {
    static const MatModule m = load_module();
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
