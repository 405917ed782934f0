// Results as a MATLAB level-5 .mat file (libmatio): one double column vector per result column, the
// original column names, and a struct of scalar metrics. libmatio (with HDF5 and the many libraries behind
// it) lives in the module selftune_mat, loaded (mat_loader.cpp) at the first .mat file a process writes,
// so that every other run starts without it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "selftune/errors.hpp"

namespace selftune::sim {

// A .mat file that could not be created or written; the message names the file, what failed, and the
// system's reason (or matio's message) where there is one. A command maps it to exit status 1.
class MatFileError : public OutputError {
public:
    using OutputError::OutputError;
};

// File layout (every variable a MATLAB double unless said otherwise):
//   <variable>   N x 1 column per result column, in column order, named by mat_variable_names;
//   columns      1 x C cell of char: the original column names ("theta.a1", "a1_true", ...);
//   variables    1 x C cell of char: the variable name of each column (columns{i} is stored in variables{i});
//   summary      1 x 1 struct, one scalar field per metric, field names made valid as the variables are.
// The 116-byte header text is fixed (no date), so the same data give the same bytes.
using MatScalar = std::pair<std::string, double>;

// Valid MATLAB names for the given ones, deterministically and one for one: every character other than a
// letter, digit or '_' becomes '_'; a name that does not start with a letter, or is a MATLAB keyword, gets
// the prefix 'x'; at most 63 characters; a name already taken (by an earlier one or by a name in reserved)
// gets the suffix _2, _3, ... Valid names that are free stay as they are ("a1", "trace_P").
std::vector<std::string> mat_variable_names(const std::vector<std::string>& names,
                                            const std::vector<std::string>& reserved = {});
// The names of the variables after the columns: columns, variables, summary.
const std::vector<std::string>& mat_reserved_names();

// The most rows a column can have: a level-5 variable records its size in 32 bits, so a column of
// doubles stays below 4 GiB with its header (a longer one would be written with a wrong size).
constexpr std::size_t kMatMaxRows = (std::size_t{1} << 29) - 64;

struct MatOptions {
    bool compress = false; // zlib-compressed variables (smaller files; MATLAB 7 and later read them)
    // Rows kept in memory before they move to the scratch file (see MatWriter).
    std::size_t chunk_rows = 8192;
    // The folder of the scratch file (see MatWriter); empty: the file's own folder.
    std::string scratch_dir;
};

// Writes a whole table at once: columns[i] (all of one length) under names[i].
// Refuses a run that asks for result.mat (ScenarioError naming output.mat) when the .mat module cannot be
// loaded, before anything is written.
void check_mat_output();

void write_mat_file(const std::string& path, const std::vector<std::string>& names,
                    const std::vector<std::vector<double>>& columns, const std::vector<MatScalar>& summary,
                    const MatOptions& options = {});

// Streams rows into a .mat file. A level-5 file stores each variable as one contiguous element whose
// size comes first, and matio can append only to HDF5-based files, so the columns cannot grow in the file
// as the run goes. Rows are therefore gathered in chunks of chunk_rows rows (at most 2·C·chunk_rows
// doubles in memory, growing with the rows actually appended); each full chunk moves to an anonymous scratch file next to the target (O_TMPFILE, else the
// system's temporary folder), removed by the system when the writer is gone. finish() then writes each
// column in turn, holding one column (8·N bytes) in memory at a time: the memory of a long run stays at one
// column plus one chunk, and the scratch file takes as much disk as the data.
// The file at path is created (replaced) by the constructor, so a path that cannot be written is refused
// before the run; it is complete only once finish() returns. Publishing under the final name (and removing
// it after a failure) is the caller's. Every failure throws MatFileError.
class MatWriter {
public:
    MatWriter(const std::string& path, std::vector<std::string> names, const MatOptions& options = {});
    ~MatWriter();
    MatWriter(const MatWriter&) = delete;
    MatWriter& operator=(const MatWriter&) = delete;

    // One row: one value per column, in column order.
    void append(std::span<const double> row);
    // Writes the columns, the names and the summary, and closes the file.
    void finish(const std::vector<MatScalar>& summary);

    std::size_t rows() const;
    const std::vector<std::string>& variables() const;

private:
    void* writer_ = nullptr; // the module's
    std::vector<std::string> vars_;
    std::size_t rows_ = 0;
};

} // namespace selftune::sim
