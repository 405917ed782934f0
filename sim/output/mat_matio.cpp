// Writing results as a MATLAB level-5 .mat file through libmatio, whole or streamed row by row: the part of
// the .mat writer inside the module selftune_mat (mat_module.cpp).
#include "output/mat_matio.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <matio.h>
#include <unistd.h>

namespace selftune::sim {

namespace {

// Writes tables of doubles through matio, either from complete columns in one call or from rows
// that arrive one at a time. Both ways open the target through MatHandle, write one variable per
// column, and end in write_trailer, which adds the names and the summary and closes the file.
// Streamed rows collect in memory; each full chunk is turned column by column and moved to a
// scratch file, from which finish() rebuilds one column after another. matio's log messages are
// kept per thread, so that a failed call can be reported with its cause.
constexpr const char* kHeader = "MATLAB 5.0 MAT-file, Platform: selftune, Created by: selftune";

// matio reports its own failures through a log function; keep the last message for ours.
thread_local std::string matio_message;

// The text is copied, and a null message becomes an empty string because a std::string must not be
// built from null.
void log_to_message(int level, char* message) {
    (void)level;
    matio_message = message ? message : "";
}

// The log function is one setting for the whole process, so it is registered once, however many
// files are opened or threads write.
void init_matio_log() {
    static std::once_flag once;
    std::call_once(once, [] { Mat_LogInitFunc("selftune", log_to_message); });
}

// Joins the system's text and matio's message with "; " when both exist. An err of 0 means no
// system cause, and the fixed sentence keeps the result from being empty.
std::string reason(int err) {
    std::string r;
    if (err) r = std::strerror(err);
    if (!matio_message.empty()) r += (r.empty() ? "" : "; ") + ("matio: " + matio_message);
    return r.empty() ? "matio reported a failure" : r;
}

struct VarDeleter {
    void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using VarPtr = std::unique_ptr<matvar_t, VarDeleter>;

// Owns the open matio file. Callers use close() to learn whether closing worked; the destructor
// closes only what an exception left open, and drops the result.
class MatHandle {
public:
    MatHandle(const std::string& path) : path_(path) {
        init_matio_log();
        matio_message.clear();
        // Cleared because matio can fail without setting errno, and an old value would then be
        // reported as the cause.
        errno = 0;
        mat_ = Mat_CreateVer(path.c_str(), kHeader, MAT_FT_MAT5);
        if (!mat_) throw MatFileError(path + ": cannot create: " + reason(errno));
    }
    ~MatHandle() {
        if (mat_) Mat_Close(mat_);
    }
    MatHandle(const MatHandle&) = delete;
    MatHandle& operator=(const MatHandle&) = delete;

    void write(matvar_t* v, const std::string& what, bool compress) {
        // The builders below return null on failure, so this one check covers them all. It comes
        // before the message is cleared, so that what matio logged while building v still reaches
        // the error.
        if (!v) throw MatFileError(path_ + ": cannot form " + what + ": " + reason(0));
        matio_message.clear();
        errno = 0;
        if (Mat_VarWrite(mat_, v, compress ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE) != 0)
            throw MatFileError(path_ + ": cannot write " + what + ": " + reason(errno));
    }
    void close() {
        mat_t* m = mat_;
        // Given up before the call, so that the destructor does not close the same handle again
        // when the throw below unwinds.
        mat_ = nullptr;
        matio_message.clear();
        errno = 0;
        if (Mat_Close(m) != 0) throw MatFileError(path_ + ": cannot close: " + reason(errno));
    }

private:
    std::string path_;
    mat_t* mat_ = nullptr;
};

// The result points into data, so the vector must neither be resized nor destroyed until the
// variable has been written and freed.
VarPtr column_var(const std::string& name, std::vector<double>& data) {
    std::array<std::size_t, 2> dims{data.size(), 1};
    // The data stay ours (the variable only points at them while it is written).
    return VarPtr(Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims.data(), data.data(),
                                MAT_F_DONT_COPY_DATA));
}

VarPtr text_cell(const std::string& name, const std::vector<std::string>& texts) {
    std::array<std::size_t, 2> dims{1, texts.size()};
    VarPtr cell(Mat_VarCreate(name.c_str(), MAT_C_CELL, MAT_T_CELL, 2, dims.data(), nullptr, 0));
    if (!cell) return cell;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::array<std::size_t, 2> d{1, texts[i].size()};
        matvar_t* s = Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UTF8, 2, d.data(),
                                    const_cast<char*>(texts[i].data()), 0);
        // Returning here also frees the cell with the texts already set in it, through VarPtr.
        if (!s) return nullptr;
        Mat_VarSetCell(cell.get(), static_cast<int>(i), s); // the cell owns it from here
    }
    return cell;
}

VarPtr summary_struct(const std::vector<MatScalar>& summary) {
    std::vector<std::string> raw;
    for (const auto& [n, v] : summary) raw.push_back(n);
    // The fields are set by name further down, so the converted names must be distinct. No
    // reserved names are passed, since fields do not share a namespace with the file's variables.
    const std::vector<std::string> fields = mat_variable_names(raw);
    // These pointers lead into the strings of fields, which therefore has to outlive the struct's
    // creation and stay unchanged.
    std::vector<const char*> names;
    for (const std::string& f : fields) names.push_back(f.c_str());
    names.push_back(nullptr); // the field list ends with a null name
    std::array<std::size_t, 2> dims{1, 1};
    VarPtr s(Mat_VarCreateStruct2("summary", 2, dims.data(), names.data()));
    if (!s) return s;
    for (std::size_t i = 0; i < summary.size(); ++i) {
        std::array<std::size_t, 2> d{1, 1};
        double value = summary[i].second;
        matvar_t* f = Mat_VarCreate(fields[i].c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d.data(), &value, 0);
        if (!f) return nullptr;
        Mat_VarSetStructFieldByName(s.get(), fields[i].c_str(), 0, f);
    }
    return s;
}


// The variables after the columns, written the same way by both forms.
void write_trailer(MatHandle& mat, const std::vector<std::string>& names, const std::vector<std::string>& vars,
                   const std::vector<MatScalar>& summary, bool compress) {
    // The temporary variable lives until the end of the full statement, so the raw pointer stays
    // valid during the write.
    mat.write(text_cell("columns", names).get(), "the variable 'columns'", compress);
    mat.write(text_cell("variables", vars).get(), "the variable 'variables'", compress);
    mat.write(summary_struct(summary).get(), "the struct 'summary'", compress);
    mat.close();
}

// An anonymous scratch file for the chunks of a streamed table.
class Scratch {
public:
    explicit Scratch(const std::string& target) : target_(target) {}
    ~Scratch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Offset and count are in doubles, not bytes. pwrite may store only part of the data, so the
    // loop goes on from where it stopped and repeats a call interrupted by a signal. A result of 0
    // sets no errno; it is reported as EIO instead of looping forever.
    void write_at(const double* data, std::size_t count, std::size_t offset) {
        open();
        const char* p = reinterpret_cast<const char*>(data);
        std::size_t left = count * sizeof(double);
        off_t at = static_cast<off_t>(offset * sizeof(double));
        while (left > 0) {
            const ssize_t n = ::pwrite(fd_, p, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw MatFileError(target_ + ": cannot write the scratch file of the rows: " + std::strerror(n < 0 ? errno : EIO));
            p += n;
            left -= static_cast<std::size_t>(n);
            at += n;
        }
    }
    // Does not open the file, so it may be called only for ranges that write_at has stored. A read
    // of 0 bytes means the file ends too early and counts as an error.
    void read_at(double* data, std::size_t count, std::size_t offset) const {
        char* p = reinterpret_cast<char*>(data);
        std::size_t left = count * sizeof(double);
        off_t at = static_cast<off_t>(offset * sizeof(double));
        while (left > 0) {
            const ssize_t n = ::pread(fd_, p, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw MatFileError(target_ + ": cannot read back the scratch file of the rows: " + std::strerror(n < 0 ? errno : EIO));
            p += n;
            left -= static_cast<std::size_t>(n);
            at += n;
        }
    }

private:
    void open() {
        // Opened at the first spill, so a run that never fills a chunk creates no scratch file.
        if (fd_ >= 0) return;
        std::filesystem::path dir = std::filesystem::path(target_).parent_path();
        // A bare name such as "run.mat" has an empty parent path, which open() would refuse.
        if (dir.empty()) dir = ".";
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without anonymous files: the system's temporary folder, unlinked at once.
            std::string tmpl = (std::filesystem::temp_directory_path() / "selftune-mat-XXXXXX").string();
            // Replaces the X characters inside tmpl, so the unlink that follows sees the real
            // name.
            fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd_ < 0) throw MatFileError(target_ + ": cannot create a scratch file for the rows: " + std::strerror(errno));
            ::unlink(tmpl.c_str());
        }
    }
    std::string target_;
    int fd_ = -1;
};

} // namespace

void matio_write_file(const std::string& path, const std::vector<std::string>& names,
                    const std::vector<std::vector<double>>& columns, const std::vector<MatScalar>& summary,
                    const MatOptions& options) {
    // Lengths are checked before MatHandle creates the file, so a call with mismatched columns
    // leaves an existing file at path untouched.
    if (names.size() != columns.size())
        throw std::invalid_argument(path + ": " + std::to_string(names.size()) + " names for " +
                                    std::to_string(columns.size()) + " columns");
    for (std::size_t i = 1; i < columns.size(); ++i)
        if (columns[i].size() != columns[0].size())
            throw std::invalid_argument(path + ": column '" + names[i] + "' has " + std::to_string(columns[i].size()) +
                                        " rows, column '" + names[0] + "' " + std::to_string(columns[0].size()));
    const std::vector<std::string> vars = mat_variable_names(names, mat_reserved_names());
    MatHandle mat(path);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // matio only reads the data it is given to write.
        auto& data = const_cast<std::vector<double>&>(columns[i]);
        mat.write(column_var(vars[i], data).get(), "column '" + names[i] + "'", options.compress);
    }
    write_trailer(mat, names, vars, summary, options.compress);
}

struct MatioWriter::Impl {
    Impl(const std::string& p, std::vector<std::string> n, const MatOptions& o)
        : path(p), names(std::move(n)), vars(mat_variable_names(names, mat_reserved_names())), options(o), mat(p), scratch(p) {
        // With 0, the row count in append(), already 1 after the first row, would never equal the
        // chunk size and nothing would be spilled.
        if (options.chunk_rows == 0) options.chunk_rows = 1;
    }
    std::string path;
    // The order matters: vars is computed from names, and members are initialized in the order
    // they are declared.
    std::vector<std::string> names, vars;
    MatOptions options;
    MatHandle mat;
    Scratch scratch;
    std::vector<double> chunk;      // the rows not yet spilled, row by row (grows with the data)
    std::vector<double> transposed; // a full chunk column by column, as it goes to the scratch file
    std::size_t in_chunk = 0;       // rows in chunk
    std::size_t spilled = 0;        // full chunks in the scratch file, each chunk_rows values per column
    bool finished = false;
};

MatioWriter::MatioWriter(const std::string& path, std::vector<std::string> names, const MatOptions& options)
    : impl_(std::make_unique<Impl>(path, std::move(names), options)) {}

MatioWriter::~MatioWriter() = default;

// With chunks of 8192 rows, 2 spilled and 5 rows waiting give 16389.
std::size_t MatioWriter::rows() const { return impl_->spilled * impl_->options.chunk_rows + impl_->in_chunk; }

const std::vector<std::string>& MatioWriter::variables() const { return impl_->vars; }

void MatioWriter::append(std::span<const double> row) {
    Impl& m = *impl_;
    if (m.finished) throw std::logic_error(m.path + ": row appended after finish()");
    if (row.size() != m.names.size())
        throw std::invalid_argument(m.path + ": a row of " + std::to_string(row.size()) + " values for " +
                                    std::to_string(m.names.size()) + " columns");
    m.chunk.insert(m.chunk.end(), row.begin(), row.end());
    const std::size_t R = m.options.chunk_rows, C = m.names.size();
    if (++m.in_chunk == R) {
        m.transposed.resize(R * C);
        // Turns rows into columns, so that finish() can fetch a column's part of a chunk in one
        // read. With R = 3 and C = 2, the rows (1,10), (2,20), (3,30) become 1, 2, 3, 10, 20, 30.
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t c = 0; c < C; ++c) m.transposed[c * R + r] = m.chunk[r * C + c];
        m.scratch.write_at(m.transposed.data(), m.transposed.size(), m.spilled * R * C);
        ++m.spilled;
        m.in_chunk = 0;
        m.chunk.clear();
    }
}

void MatioWriter::finish(const std::vector<MatScalar>& summary) {
    Impl& m = *impl_;
    if (m.finished) throw std::logic_error(m.path + ": finish() called twice");
    // Set before any writing, so a finish() that throws cannot be repeated and no more rows are
    // accepted.
    m.finished = true;
    const std::size_t R = m.options.chunk_rows, C = m.names.size();
    m.transposed = {};
    std::vector<double> column;
    for (std::size_t c = 0; c < C; ++c) {
        column.resize(rows());
        // Chunk k starts at k·R·C and column c lies c·R further on. With R = 4 and C = 3, column 1
        // of chunk 2 starts at (2·3 + 1)·4 = 28.
        for (std::size_t k = 0; k < m.spilled; ++k) m.scratch.read_at(column.data() + k * R, R, (k * C + c) * R);
        // The rows of the last, partly filled chunk were never transposed or spilled, so they are
        // picked from memory with a stride of C.
        for (std::size_t r = 0; r < m.in_chunk; ++r) column[m.spilled * R + r] = m.chunk[r * C + c];
        // The variable points into column, and it is written and freed within this statement,
        // before the next pass refills the buffer.
        m.mat.write(column_var(m.vars[c], column).get(), "column '" + m.names[c] + "'", m.options.compress);
    }
    write_trailer(m.mat, m.names, m.vars, summary, m.options.compress);
}

} // namespace selftune::sim
