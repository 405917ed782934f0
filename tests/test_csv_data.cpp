// Measured data from CSV: columns by name and number, the messages for every kind of bad file, and a replayed
// signal held or interpolated between its samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "scenario/csv_data.hpp"

using namespace selftune::sim;

namespace {

// Runs the stream overload on text held in memory, so no file is involved; "data.csv" is just the
// label that begins each expected message. With the default options a cell that is empty, NaN or
// infinite is refused.
CsvColumns read_text(const std::string& text, const std::vector<ColumnSelector>& sel, CsvOptions opt = {}) {
    std::istringstream in(text);
    return read_csv_columns(in, "data.csv", sel, opt);
}

TEST(CsvData, SelectsByNameAndNumberSkippingCommentsAndBlankLines) {
    const std::string text =
        "# measured on the rig\n"
        "\n"
        " time , \"u\",y,note\r\n"
        "0, 1.5, -2, first\r\n"
        "   # a comment between rows\n"
        "0.1,+0.25,1e-3,\n"
        "\n"
        "0.2,-0,  7 ,text, with no quotes\n"; // this last line has one field too many
    // Only y is asked for, and its cell in the last row is a valid 7, yet the row is refused: the
    // field count is held against the header whatever columns are selected.
    try {
        read_text(text, {std::string("y")});
        FAIL() << "a row with 5 fields was accepted";
    } catch (const CsvError& e) {
        EXPECT_STREQ(e.what(), "data.csv:8: 5 fields, the header has 4");
        EXPECT_EQ(e.kind(), CsvError::Kind::format);
    }
    // Cuts the text at its last "0.2," and puts a four-field row there. The "+0.25," further up
    // does not match, because a 5 follows its 0.2.
    const std::string good = text.substr(0, text.rfind("0.2,")) + "0.2,-0,  7 ,text\n";
    // Column numbers count from 1, so 2 is u. The results come in the order of the selectors, not
    // in the order of the file: columns[0] is y here, although y is the third column.
    const CsvColumns c = read_text(good, {std::string("y"), std::size_t{2}, std::string("time")});
    EXPECT_EQ(c.header, (std::vector<std::string>{"time", "u", "y", "note"}));
    EXPECT_EQ(c.names, (std::vector<std::string>{"y", "u", "time"}));
    ASSERT_EQ(c.rows(), 3u);
    EXPECT_EQ(c.lines, (std::vector<std::size_t>{4, 6, 8}));
    EXPECT_EQ(c.columns[0], (std::vector<double>{-2.0, 1e-3, 7.0}));
    EXPECT_EQ(c.columns[1], (std::vector<double>{1.5, 0.25, -0.0}));
    // -0.0 == 0.0 holds, so the vector comparison above would also pass with the sign lost; only
    // signbit tells the two zeros apart.
    EXPECT_TRUE(std::signbit(c.columns[1][2]));
    EXPECT_EQ(c.columns[2], (std::vector<double>{0.0, 0.1, 0.2}));
}

TEST(CsvData, ByteOrderMarkOfASpreadsheetExportIsDropped) {
    // The three bytes EF BB BF would otherwise become part of the first name, and the selector
    // "time" would find no column. In the literal the hex escape ends at the t, which is no hex
    // digit.
    const CsvColumns c = read_text("\xEF\xBB\xBFtime,y\r\n0,1\r\n", {std::string("time")});
    EXPECT_EQ(c.header[0], "time");
    EXPECT_EQ(c.columns[0], std::vector<double>{0.0});
}

// Text made of digits alone becomes a column number, anything else a name. "-1" has a sign and so
// stays a name. std::get throws on the wrong alternative, so each line checks the kind as well as
// the value.
TEST(CsvData, ColumnSelectorFromText) {
    EXPECT_EQ(std::get<std::size_t>(parse_column_selector("3")), 3u);
    EXPECT_EQ(std::get<std::size_t>(parse_column_selector("0")), 0u); // refused when reading: no column 0
    EXPECT_EQ(std::get<std::string>(parse_column_selector("y")), "y");
    EXPECT_EQ(std::get<std::string>(parse_column_selector("a1_true")), "a1_true");
    EXPECT_EQ(std::get<std::string>(parse_column_selector("-1")), "-1");
}

// One refused input and the exact message it must give. The label becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct BadCase {
    const char* label;
    std::string text;
    std::vector<ColumnSelector> selectors;
    std::string message;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter, in
// place of a dump of the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }


class CsvBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(CsvBad, MessageNamesFileLineAndColumn) {
    const BadCase& c = GetParam();
    try {
        read_text(c.text, c.selectors);
        FAIL() << "accepted";
    } catch (const CsvError& e) {
        EXPECT_EQ(e.kind(), CsvError::Kind::format);
        // what() ends at the first NUL, so a message that copied such a byte from the file would
        // come out short and fail this comparison.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const std::string kHead = "time,u,y\n0,1,2\n";

// Byte counts in the messages can be checked by hand: ESC ] 0 ; x BEL makes 6 bytes, and 2 NUL x
// makes 3. The literal with the NUL needs its explicit length of 8, since a string built from the
// bare pointer would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvBad,
    ::testing::Values(
        BadCase{"word", kHead + "1,2,abc\n", {std::string("y")}, "data.csv:3: column 3 (y): 'abc' is not a number"},
        BadCase{"trailing", kHead + "\n1,1.5x,2\n", {std::size_t{2}}, "data.csv:4: column 2 (u): '1.5x' is not a number"},
        BadCase{"two_signs", kHead + "1,+-1,2\n", {std::string("u")}, "data.csv:3: column 2 (u): '+-1' is not a number"},
        BadCase{"hex", kHead + "1,0x10,2\n", {std::string("u")}, "data.csv:3: column 2 (u): '0x10' is not a number"},
        BadCase{"empty", kHead + "1,,2\n", {std::string("u")}, "data.csv:3: column 2 (u): empty"},
        BadCase{"nan", kHead + "1,nan,2\n", {std::string("u")}, "data.csv:3: column 2 (u): 'nan' is not a finite number"},
        BadCase{"inf", kHead + "1,-inf,2\n", {std::string("u")}, "data.csv:3: column 2 (u): '-inf' is not a finite number"},
        BadCase{"overflow", kHead + "1,1e999,2\n", {std::string("u")},
                "data.csv:3: column 2 (u): '1e999' is out of the range of a double"},
        BadCase{"short_row", kHead + "1,2\n", {std::string("u")}, "data.csv:3: 2 fields, the header has 3"},
        BadCase{"no_name", kHead, {std::string("w")}, "data.csv: no column 'w'; the columns are: time, u, y"},
        BadCase{"no_number", kHead, {std::size_t{4}}, "data.csv: no column 4; the file has 3 columns: time, u, y"},
        BadCase{"number_zero", kHead, {std::size_t{0}}, "data.csv: no column 0; the file has 3 columns: time, u, y"},
        BadCase{"twice", "t,y,y\n1,2,3\n", {std::string("y")},
                "data.csv: column 'y' appears more than once in the header (columns 2 and 3); select it by number"},
        BadCase{"no_header", "# only a comment\n\n", {std::string("y")}, "data.csv: no header line (the file holds no data)"},
        BadCase{"long_line", "t,y\n" + std::string(kCsvMaxLineBytes + 1, '1') + "\n", {std::string("y")},
                "data.csv:2: line longer than 1048576 bytes"},
        // What the file holds beyond names and numbers is described, never shown: not a password file's
        // first line, not a terminal's escape sequence, and a NUL does not cut the message short.
        BadCase{"password_file", "root:$y$j9T$secret:19000:0:99999:7:::\n", {std::string("w")},
                "data.csv: no column 'w'; its first line is not a header of column names"},
        BadCase{"password_by_number", "root:$y$j9T$secret:19000:0:99999:7:::\n", {std::size_t{2}},
                "data.csv: no column 2; the file has 1 columns; its first line is not a header of column names"},
        BadCase{"escape_in_header", "t,\x1b]0;x\x07y\n1,2\n", {std::string("y")},
                "data.csv: no column 'y'; its first line is not a header of column names"},
        BadCase{"escape_in_cell", kHead + "1,\x1b]0;x\x07,2\n", {std::string("u")},
                "data.csv:3: column 2 (u): a field of 6 bytes is not a number"},
        BadCase{"nul_in_cell", kHead + std::string("1,2\0x,2\n", 8), {std::string("u")},
                "data.csv:3: column 2 (u): a field of 3 bytes is not a number"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CsvData, NonFiniteCellsWhenAllowed) {
    // result.csv leaves the true parameters empty while the process is outside the model class.
    const CsvColumns c = read_text("t,a1_true\n0,\n1,nan\n2,inf\n3,-inf\n4,0.5\n", {std::string("a1_true")},
                                   CsvOptions{.allow_nonfinite = true});
    // All five rows survive. The empty cell of the first becomes NaN just like the written nan of
    // the second, so a caller cannot tell the two apart afterwards.
    ASSERT_EQ(c.rows(), 5u);
    const auto& v = c.columns[0];
    // NaN compares unequal even to itself, so equality cannot be used for these two cells.
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], INFINITY);
    EXPECT_EQ(v[3], -INFINITY);
    EXPECT_EQ(v[4], 0.5);
}

TEST(CsvData, UnselectedColumnsAreNotRead) {
    // As cells of a selected column both "start" and the empty label would be refused; here they
    // only have to make up the three fields of their rows.
    const CsvColumns c = read_text("t,label,y\n0,start,1\n1,,2\n", {std::string("y")});
    EXPECT_EQ(c.columns[0], (std::vector<double>{1, 2}));
    // A header alone is a table of no rows.
    EXPECT_EQ(read_text("t,y\n# nothing measured\n", {std::string("t")}).rows(), 0u);
}

TEST(CsvData, UnreadableFileIsAnIoError) {
    try {
        // The overload that takes a path reports kind io, where bad content gives kind format. The
        // text after the last colon is the system's own description of the error.
        read_csv_columns("/nonexistent/dir/data.csv", {std::string("y")});
        FAIL();
    } catch (const CsvError& e) {
        EXPECT_EQ(e.kind(), CsvError::Kind::io);
        EXPECT_EQ(std::string(e.what()), "/nonexistent/dir/data.csv: cannot open: No such file or directory");
    }
    try {
        // On Linux a directory can be opened for reading and only the read fails, hence "cannot
        // read" here and "cannot open" above.
        read_csv_columns("/", {std::string("y")});
        FAIL();
    } catch (const CsvError& e) {
        EXPECT_EQ(e.kind(), CsvError::Kind::io);
        EXPECT_EQ(std::string(e.what()), "/: cannot read: Is a directory");
    }
}

// ---- replayed signals ----

struct HoldCase {
    double t;
    double zoh;
    double linear;
};

TEST(HeldSignal, HoldAndLinearBetweenSamples) {
    // Both signals share the samples. At 0.35, halfway from 0 to 0.7, the line gives 1 + 0.5 * 2 =
    // 2; at 1.35, halfway from 0.7 to 2, it gives 3 - 0.5 * 4 = 1.
    HeldSignal zoh({0.0, 0.7, 2.0}, {1.0, 3.0, -1.0}, Interpolation::zero_order_hold);
    HeldSignal lin({0.0, 0.7, 2.0}, {1.0, 3.0, -1.0}, Interpolation::linear);
    const HoldCase cases[] = {
        {-5.0, 1.0, 1.0},           // before the first sample: its value
        {0.0, 1.0, 1.0},
        {0.35, 1.0, 2.0},
        {7 * 0.1, 3.0, 3.0},        // 0.7000000000000001: the sample at 0.7 is in force
        {0.7 - 1e-10, 3.0, 3.0},    // a rounding short of the sample time counts as at it
        {0.7 - 1e-6, 1.0, 3.0 - 2.0 * (1e-6 / 0.7)},
        {1.35, 3.0, 1.0},
        {2.0, -1.0, -1.0},
        {1e9, -1.0, -1.0},          // after the last: held
    };
    for (const HoldCase& c : cases) {
        EXPECT_EQ(zoh.at(c.t), c.zoh) << "t = " << c.t;
        // At 0.7 - 1e-10 the plain line would give about 3 - 2.9e-10, outside this tolerance, so
        // the linear mode too must treat such a time as the sample's own.
        EXPECT_NEAR(lin.at(c.t), c.linear, 1e-12) << "t = " << c.t;
    }
}

// Samples and times near the largest double, whose differences overflow: between two samples the line
// still lies between their values, never at infinity or NaN.
TEST(HeldSignal, TheLineBetweenExtremeSamplesStaysBetweenThem) {
    struct Case {
        std::vector<double> t, v;
        double at, expected;
    };
    // The largest double is about 1.8e308, so each case has a difference of 3e308 that overflows,
    // in the values or in the times. The second case is a quarter of the way along: 1.5e308 - 0.25
    // * 3e308 = 0.75e308. The last is three quarters along: 0.75 * 4 = 3.
    const Case cases[] = {
        {{0.0, 2.0}, {-1.5e308, 1.5e308}, 1.0, 0.0},
        {{0.0, 2.0}, {1.5e308, -1.5e308}, 0.5, 0.75e308},
        {{-1.5e308, 1.5e308}, {0.0, 4.0}, 0.0, 2.0},
        {{-1.5e308, 1.5e308}, {0.0, 4.0}, 0.75e308, 3.0},
    };
    for (const Case& c : cases) {
        HeldSignal s(c.t, c.v, Interpolation::linear);
        EXPECT_DOUBLE_EQ(s.at(c.at), c.expected) << "t = " << c.at << " between " << c.v[0] << " and " << c.v[1];
    }
}

// One signal is read forwards, then in shuffled order, and must answer each time as a signal built
// for that single read would. Whatever it keeps between reads must not show in its values.
TEST(HeldSignal, AnyOrderOfReadsGivesTheValuesOfFreshReads) {
    std::vector<double> t, v;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(0.01, 2.0), val(-3.0, 3.0);
    double now = -1.0;
    // Steps of at least 0.01 keep the times strictly increasing, which the constructor demands.
    for (int i = 0; i < 200; ++i) {
        now += step(rng);
        t.push_back(now);
        v.push_back(val(rng));
    }
    std::vector<double> times;
    // Runs from -1.0, before the first sample, to 249.9, while the samples end near 200, so the
    // held values at both ends are read as well.
    for (int k = -10; k < 2500; ++k) times.push_back(k * 0.1);
    for (Interpolation mode : {Interpolation::zero_order_hold, Interpolation::linear}) {
        std::vector<double> forward;
        HeldSignal s(t, v, mode);
        for (double x : times) forward.push_back(s.at(x));
        std::vector<std::size_t> order(times.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i : order) {
            HeldSignal fresh(t, v, mode);
            ASSERT_EQ(s.at(times[i]), fresh.at(times[i])) << "t = " << times[i];
            // Checks against the forward pass too; equality is exact because the order of reads
            // must not change even the last bit.
            ASSERT_EQ(s.at(times[i]), forward[i]) << "t = " << times[i];
        }
    }
}

TEST(HeldSignal, RefusesSamplesItCannotReplay) {
    // Returns the refusal's text, or "accepted" when nothing is thrown, so one comparison checks
    // both that the samples are refused and why.
    auto message = [](std::vector<double> t, std::vector<double> v) {
        try {
            HeldSignal s(std::move(t), std::move(v), Interpolation::linear);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message({}, {}), "replayed signal: no samples");
    EXPECT_EQ(message({0, 1}, {1}), "replayed signal: 2 times but 1 values");
    // Samples are numbered from 0 in the messages. Equal times are refused as well as falling
    // ones, since two samples at one time leave no interval to interpolate over.
    EXPECT_EQ(message({0, 1, 1}, {1, 2, 3}), "replayed signal: times must increase, sample 2 at 1 follows 1");
    // NaN compares false with everything, so a test that looks only for a time not above the one
    // before would let it pass; finiteness needs its own test.
    EXPECT_EQ(message({0, NAN}, {1, 2}), "replayed signal: time of sample 1 is not finite: nan");
    EXPECT_EQ(message({0, 1}, {1, INFINITY}), "replayed signal: value of sample 1 is not finite: inf");
}

} // namespace
