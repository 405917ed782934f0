// Results as .mat files: read back through matio bit for bit, streamed and whole forms giving the same
// bytes, valid variable names, refused paths, and (where SciPy is installed) read by scipy.io.loadmat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <unistd.h>

#include <matio.h>

#include "output/mat_file.hpp"

using namespace selftune::sim;
namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test processes running side by side out of each other's files.
// Tests in one process share the directory, and creating it again when it exists is no error, so a
// test can remove it at its end and the next one gets a new one.
fs::path scratch_dir() {
    const fs::path d = fs::temp_directory_path() / ("selftune_test_mat_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

std::string bytes_of(const fs::path& p) {
    // Stream buffer iterators read raw characters and skip no white space, which a byte-for-byte
    // comparison of binary files needs.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Columns with the awkward values: signed zero, NaN, infinities, subnormals, extremes.
std::vector<std::vector<double>> table(std::size_t rows) {
    std::vector<std::vector<double>> cols(4, std::vector<double>(rows));
    for (std::size_t k = 0; k < rows; ++k) {
        // Tenths and thirds have no exact binary form, so their last mantissa bits are in use and
        // a value rounded on the way through the file would show.
        cols[0][k] = static_cast<double>(k) * 0.1;
        cols[1][k] = std::sin(static_cast<double>(k)) / 3.0;
        // The kind of value repeats every five rows: row 0 is -0.0, row 1 NaN, row 2 minus
        // infinity, row 3 the smallest subnormal, row 4 the largest finite double. A table needs
        // at least five rows to hold them all.
        cols[2][k] = k % 5 == 0 ? -0.0 : k % 5 == 1 ? std::numeric_limits<double>::quiet_NaN()
                                : k % 5 == 2 ? -std::numeric_limits<double>::infinity()
                                : k % 5 == 3 ? std::numeric_limits<double>::denorm_min()
                                             : std::numeric_limits<double>::max();
        cols[3][k] = 1.0 / (1.0 + static_cast<double>(k));
    }
    return cols;
}

// One name for each column of table(), in the same order. "theta.a1" and "end" cannot be MATLAB
// variable names as they stand, so the writer has to change them, while the other two must come
// through untouched.
const std::vector<std::string> kNames = {"time", "theta.a1", "a1_true", "end"};
// The space in the second name must be replaced to make a struct field, and the NaN must survive
// as a value.
const std::vector<MatScalar> kSummary = {{"IAE", 12.5}, {"overshoot percent", 0.1}, {"final_error", NAN}};

// Comparing memory lets NaN match itself and tells -0.0 from 0.0, where == would do neither. With
// n = 0 the pointers are not touched, as an empty vector or an empty variable may have a null one.
bool same_bits(const double* a, const double* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0; }

std::string cell_text(matvar_t* cell, int i) {
    // The element still belongs to the cell array and is released with it, so it is not freed
    // here.
    matvar_t* s = Mat_VarGetCell(cell, i);
    if (!s || s->class_type != MAT_C_CHAR) return "(not text)";
    // The text is taken by its byte count, since character data in a variable need not end in a
    // zero byte. This reads one byte per character, enough for the ASCII names used here.
    return std::string(static_cast<const char*>(s->data), s->nbytes);
}

// Reads the file back with matio and compares every number bit for bit.
void expect_file_holds(const fs::path& path, const std::vector<std::vector<double>>& cols) {
    // The ASSERT macros return from this function only, so after a fatal failure here the calling
    // test still runs on to its own later checks and its clean-up.
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    ASSERT_NE(mat, nullptr);
    EXPECT_EQ(Mat_GetVersion(mat), MAT_FT_MAT5);
    const std::vector<std::string> vars = {"time", "theta_a1", "a1_true", "xend"};
    for (std::size_t c = 0; c < cols.size(); ++c) {
        matvar_t* v = Mat_VarRead(mat, vars[c].c_str());
        ASSERT_NE(v, nullptr) << vars[c];
        EXPECT_EQ(v->class_type, MAT_C_DOUBLE);
        ASSERT_EQ(v->rank, 2);
        EXPECT_EQ(v->dims[0], cols[c].size());
        EXPECT_EQ(v->dims[1], 1u);
        EXPECT_TRUE(same_bits(static_cast<const double*>(v->data), cols[c].data(), cols[c].size())) << vars[c];
        Mat_VarFree(v);
    }
    // "columns" keeps the headings as the caller gave them and "variables" the names they were
    // stored under, position by position, so a reader can get from "xend" back to "end".
    for (const char* name : {"columns", "variables"}) {
        matvar_t* cell = Mat_VarRead(mat, name);
        ASSERT_NE(cell, nullptr) << name;
        ASSERT_EQ(cell->class_type, MAT_C_CELL);
        EXPECT_EQ(cell->dims[0], 1u);
        ASSERT_EQ(cell->dims[1], kNames.size());
        for (std::size_t i = 0; i < kNames.size(); ++i)
            EXPECT_EQ(cell_text(cell, static_cast<int>(i)), std::string(name) == "columns" ? kNames[i] : vars[i]);
        Mat_VarFree(cell);
    }
    matvar_t* s = Mat_VarRead(mat, "summary");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->class_type, MAT_C_STRUCT);
    ASSERT_EQ(Mat_VarGetNumberOfFields(s), 3u);
    const char* fields[] = {"IAE", "overshoot_percent", "final_error"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Index 0 is the only element of the 1 by 1 struct. The field is owned by the struct, so
        // freeing s below releases it too.
        matvar_t* f = Mat_VarGetStructFieldByName(s, fields[i], 0);
        ASSERT_NE(f, nullptr) << fields[i];
        EXPECT_TRUE(same_bits(static_cast<const double*>(f->data), &kSummary[i].second, 1)) << fields[i];
    }
    Mat_VarFree(s);
    Mat_Close(mat);
}

MatOptions options(bool compress, std::size_t chunk_rows) {
    MatOptions o;
    o.compress = compress;
    o.chunk_rows = chunk_rows;
    return o;
}

// The label becomes both the test's name and part of its file names, so it must be unique and hold
// only letters, digits and underscores.
struct StreamCase {
    const char* label;
    std::size_t rows;
    std::size_t chunk_rows;
    bool compress;
};
// GoogleTest finds this overload through the type's namespace; without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }


class MatStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MatStream, ReadsBackBitForBitAndMatchesTheWholeForm) {
    const StreamCase& c = GetParam();
    const fs::path dir = scratch_dir();
    const auto cols = table(c.rows);
    const fs::path streamed = dir / (std::string(c.label) + "_streamed.mat");
    const fs::path whole = dir / (std::string(c.label) + "_whole.mat");
    {
        // The inner block destroys the writer before the file is read back, so nothing can still
        // be waiting in it.
        MatWriter w(streamed.string(), kNames, options(c.compress, c.chunk_rows));
        EXPECT_EQ(w.variables(), (std::vector<std::string>{"time", "theta_a1", "a1_true", "xend"}));
        std::vector<double> row(cols.size());
        for (std::size_t k = 0; k < c.rows; ++k) {
            // The table is stored by column but the writer takes one row at a time, so row k is
            // gathered across the columns.
            for (std::size_t j = 0; j < cols.size(); ++j) row[j] = cols[j][k];
            w.append(row);
        }
        EXPECT_EQ(w.rows(), c.rows);
        w.finish(kSummary);
    }
    // The whole form uses the default chunk size whatever the case streams with, so equal bytes
    // also show that the chunk size leaves no trace in the file. Only the streamed file is read
    // through matio; the comparison carries the result over to this one.
    write_mat_file(whole.string(), kNames, cols, kSummary, options(c.compress, MatOptions{}.chunk_rows));
    expect_file_holds(streamed, cols);
    EXPECT_EQ(bytes_of(streamed), bytes_of(whole)) << "the two forms wrote different files";
    fs::remove_all(dir);
}

// The row counts sit on the edges of chunking: 1000 rows fit in one chunk of 8192, 21 rows are
// three chunks of 7 with nothing left over, 1000 rows in chunks of 64 leave 40 after 15 full ones,
// and zero rows must still give a readable file with empty columns.
INSTANTIATE_TEST_SUITE_P(Cases, MatStream,
                         ::testing::Values(StreamCase{"in_memory", 1000, 8192, false},
                                           StreamCase{"spilled", 1000, 7, false}, // 142 full chunks and a part
                                           StreamCase{"spilled_exact", 21, 7, false},
                                           StreamCase{"compressed", 1000, 64, true},
                                           StreamCase{"no_rows", 0, 7, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MatFile, VariableNamesAreValidAndDeterministic) {
    const std::string longname(70, 'a');
    const std::vector<std::string> in = {"theta.a1", "a1", "1st", "_x", "", "end", "a b", "a_b", "summary",
                                         longname, longname + "b", "trace_P", "w(k-1)"};
    // The result depends on order: the first name to claim a form keeps it and a later one gets a
    // suffix, so "a b" becomes a_b and the real "a_b" becomes a_b_2. The names in the second
    // argument count as taken from the start, hence summary_2.
    const std::vector<std::string> out = mat_variable_names(in, {"columns", "variables", "summary"});
    // Names end at 63 characters, suffix included. Both long names cut to the same 63 letters, so
    // the second gives up two more to make room for "_2": 61 + 2 = 63.
    const std::vector<std::string> want = {"theta_a1", "a1", "x1st", "x_x", "x", "xend", "a_b", "a_b_2", "summary_2",
                                           std::string(63, 'a'), std::string(61, 'a') + "_2", "trace_P", "w_k_1_"};
    EXPECT_EQ(out, want);
    for (const std::string& v : out) {
        EXPECT_LE(v.size(), 63u);
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(v[0]))) << v;
    }
}

TEST(MatFile, ACheckedFailureNamesThePathAndTheReason) {
    try {
        MatWriter w("/nonexistent/dir/result.mat", kNames);
        FAIL() << "created";
    } catch (const MatFileError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/dir/result.mat: cannot create: No such file or directory");
    }
    EXPECT_THROW(write_mat_file("/nonexistent/dir/result.mat", kNames, table(3), {}), MatFileError);
    // A row of the wrong width, or columns of different lengths, are the caller's mistakes.
    const fs::path dir = scratch_dir();
    MatWriter w((dir / "w.mat").string(), kNames);
    // Three values against the four names the writer was opened with.
    const double row[3] = {1, 2, 3};
    EXPECT_THROW(w.append(row), std::invalid_argument);
    auto cols = table(3);
    // The third column now has two rows where the others have three.
    cols[2].pop_back();
    EXPECT_THROW(write_mat_file((dir / "x.mat").string(), kNames, cols, {}), std::invalid_argument);
    fs::remove_all(dir);
}

TEST(MatFile, SciPyReadsIt) {
    // Debian's interpreter first: another python3 earlier on PATH may lack Debian's SciPy.
    std::string python = "/usr/bin/python3";
    if (std::system((python + " -c 'import scipy.io' >/dev/null 2>&1").c_str()) != 0) python = "python3";
    // The probe runs again on whichever interpreter was chosen, so the test is skipped only when
    // neither can import scipy.io.
    if (std::system((python + " -c 'import scipy.io' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 with SciPy (Debian package python3-scipy) is not installed; the .mat file was "
                        "checked through matio only";
    const fs::path dir = scratch_dir();
    const auto cols = table(50);
    write_mat_file((dir / "r.mat").string(), kNames, cols, kSummary);
    // The script prints every number as float.hex(), so the comparison is exact.
    const fs::path script = dir / "read.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the interpreter starts. A failed assert in it gives a non-zero exit status,
    // which the check on the command catches.
    std::ofstream(script) << "import sys, scipy.io\n"
                             "m = scipy.io.loadmat(sys.argv[1])\n"
                             "out = open(sys.argv[2], 'w')\n"
                             "for n in ['time', 'theta_a1', 'a1_true', 'xend']:\n"
                             "    v = m[n]\n"
                             "    assert v.shape == (50, 1), v.shape\n"
                             "    out.write(n + ' ' + ' '.join(float(x).hex() for x in v[:, 0]) + '\\n')\n"
                             "out.write('columns ' + ' '.join(str(c[0]) for c in m['columns'][0]) + '\\n')\n"
                             "s = m['summary'][0, 0]\n"
                             "out.write('summary ' + ' '.join(float(s[f][0, 0]).hex() for f in ['IAE', 'overshoot_percent', 'final_error']) + '\\n')\n";
    const std::string cmd = python + " " + script.string() + " " + (dir / "r.mat").string() + " " + (dir / "out.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Python's float.hex() text reads back exactly with strtod; NaN is compared as NaN.
    auto same = [](const std::string& word, double want) {
        // Hexadecimal text keeps the sign of zero, as in -0x0.0p+0, and strtod also reads "inf"
        // and "nan", so the awkward column passes through this form as well.
        const double got = std::strtod(word.c_str(), nullptr);
        return std::isnan(want) ? std::isnan(got) : same_bits(&got, &want, 1);
    };
    std::ifstream in(dir / "out.txt");
    const std::vector<std::string> vars = {"time", "theta_a1", "a1_true", "xend"};
    std::string line;
    // The lines are read in the order the script writes them: four variables, then the headings,
    // then the summary.
    for (std::size_t c = 0; c < vars.size(); ++c) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream ls(line);
        std::string name, word;
        ls >> name;
        EXPECT_EQ(name, vars[c]);
        for (std::size_t k = 0; k < 50; ++k) {
            ASSERT_TRUE(ls >> word);
            EXPECT_TRUE(same(word, cols[c][k])) << name << "[" << k << "] read as " << word;
        }
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "columns time theta.a1 a1_true end");
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    EXPECT_EQ(word, "summary");
    // The script lists the summary fields in the order of kSummary, and the values are matched by
    // position, so a change to one list must be made in the other.
    for (const MatScalar& m : kSummary) {
        ASSERT_TRUE(ls >> word);
        EXPECT_TRUE(same(word, m.second)) << m.first << " read as " << word;
    }
    fs::remove_all(dir);
}

} // namespace
