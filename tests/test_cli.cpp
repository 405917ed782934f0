// The selftune command line: number parsing and printing, and the subcommands' output, files and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "numbers.hpp"
#include "simulate_command.hpp"
#include "support.hpp"

namespace {

using selftune::app::run_simulate_command;
using selftune::app::SimulateOptions;
using selftune::cli::format_vector;
using selftune::cli::parse_line;
using selftune::cli::parse_param;

// What one finished run of the program left behind. Both texts are complete, and status is the
// exit status, or -1 when the shell did not end by exiting, a value that no expected status in
// these tests can equal.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs selftune with `args` (shell words) and `input` on standard input.
Result run(const std::string& args, const std::string& input = "") {
    // ctest runs tests in parallel processes: each call gets files of its own.
    static int calls = 0;
    // A name prefix rather than a folder. The process id keeps parallel test processes apart and
    // the counter keeps apart the calls within one process, so no run reads another's files.
    const std::string dir = ::testing::TempDir() + "/selftune_cli_" + std::to_string(::getpid()) + "_" +
                            std::to_string(++calls);
    const std::string in = dir + "_in.txt", out = dir + "_out.txt", err = dir + "_err.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the shell opens it for reading.
    std::ofstream(in) << input;
    // The arguments are pasted in unquoted, so a caller must quote whatever the shell would split
    // or expand. Standard input always comes from the file, empty by default, so a command that
    // reads it meets the end of input instead of waiting on a terminal.
    const std::string cmd = std::string(SELFTUNE_EXE) + " " + args + " <" + in + " >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // A braced initializer is evaluated from left to right, and both files are read into strings
    // here, before the loop below removes them.
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    for (const std::string& f : {in, out, err}) std::remove(f.c_str());
    return r;
}

// The parser returns its error text, so an empty string means success. Blanks, tabs and a comma
// with blanks around it each count as one separator, and the second call shows that the vector is
// replaced, not appended to: it holds 4 values afterwards, not 9.
TEST(Numbers, LinesOfNumbers) {
    std::vector<double> v;
    EXPECT_EQ(parse_line("1 2,3 , 4\t5", v), "");
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(parse_line("nan inf -inf 1e-3", v), "");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], INFINITY);
    EXPECT_EQ(v[2], -INFINITY);
    // The first three have an empty field in the middle, at the start and at the end. The others
    // hold a word that is not a number as a whole: "0x" and "1..2" start like numbers but must not
    // be taken up to the point where they stop making sense.
    for (const char* bad : {"1,,2", ",1", "1,", "1 x 2", "0x", "1..2"}) EXPECT_NE(parse_line(bad, v), "") << bad;
    // Two kinds of "nothing" are kept apart: "[]" is a valid parameter with no values, while text
    // that is neither a number nor exactly "[]" gives no result at all, as "[1]" does.
    EXPECT_EQ(parse_param("[]"), std::vector<double>{});
    EXPECT_EQ(parse_param("-2.5"), std::vector<double>{-2.5});
    EXPECT_FALSE(parse_param("[1]").has_value());
}

TEST(Numbers, PrintedAsPercent17g) {
    // Seventeen significant digits are enough to read back the same double, which is why 0.1 shows
    // its rounding tail while -1 and 0 stay short. The infinities and NaN are printed as words
    // that parse_line accepts again.
    const double v[] = {0.1, -1.0, 1e300, INFINITY, -INFINITY, NAN, 0.0};
    EXPECT_EQ(format_vector(v), "0.10000000000000001 -1 1.0000000000000001e+300 inf -inf nan 0");
}

// The line of a block in `selftune blocks`, empty when it is missing.
std::string line_of(const std::string& list, const std::string& block) {
    // The newline before the name and the space after it tie the match to a whole first column, so
    // a name that begins or ends another name, or that occurs as a law or in a summary, does not
    // match.
    const size_t at = list.find("\n" + block + " ");
    // The first line has no newline before it and is tested separately by a prefix match at
    // position 0. Otherwise the start is one past the newline found, or npos when the block is
    // absent.
    const size_t from = list.rfind(block + " ", 0) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (from == std::string::npos) return "";
    return list.substr(from, list.find('\n', from) - from);
}

TEST(Cli, BlocksListsOneLinePerBlockWithItsLawAndSummary) {
    const Result r = run("blocks");
    ASSERT_EQ(r.status, 0) << r.err;
    // One newline per catalogue entry, so the list has no heading and no closing line. A block
    // added to the catalogue changes this number and the one in the JSON test below.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 36);
    struct Case {
        const char* block;
        const char* columns; // the original columns, unchanged
        const char* law;
        // Null where the summary's wording is not checked.
        const char* summary;
    };
    const Case cases[] = {
        {"ug2_back", "ug2_back       UG    in=5                                 out=5  params=-", "law_coef",
         "Ziegler-Nichols PID, integral by backward rectangles"},
        {"law_coef", "law_coef       LAW   in=7                                 out=1  params=T0", "-",
         "u = Q/P * e with Q = q0 + q1 z^-1 + q2 z^-2, P = 1 + p1 z^-1 + p2 z^-2"},
        {"ug3_kmod", "ug3_kmod       UG    in=7                                 out=6  params=-", "law_threepoly", nullptr},
        {"ug2_four", "ug2_four       UG    in=5                                 out=5  params=-", "law_four", nullptr},
        {"ug2_params", "ug2_params     UG    in=5                                 out=3  params=-", "law_params", nullptr},
        {"pole2_dual", "pole2_dual     2DOF  in=7                                 out=7  params=-",
         "law_ahead(nR=0,nQ=2,nP=2)", nullptr},
        {"pole3_r", "pole3_r        PP    in=trunc(nD+10)                      out=8  params=nD",
         "law_ahead(nR=1,nQ=2,nP=2)", nullptr},
        {"pole2_s", "pole2_s        PP    in=8                                 out=6  params=-",
         "law_ahead(nR=1,nQ=1,nP=1)", nullptr},
    };
    // Taken from the first case whose law is found, then required of the cases after it. The
    // alignment is thus checked without fixing the column's number here.
    size_t law_column = std::string::npos;
    for (const Case& c : cases) {
        const std::string line = line_of(r.out, c.block);
        EXPECT_EQ(line.rfind(c.columns, 0), 0u) << line;
        // The blank after the law is part of the search, so the name must end there: "law_four"
        // would not be satisfied by a longer name, and a law with degrees must show them in full.
        const size_t law = line.find("  law=" + std::string(c.law) + " ");
        EXPECT_NE(law, std::string::npos) << line;
        if (law_column == std::string::npos) law_column = law;
        EXPECT_EQ(law, law_column) << "the law column lines up: " << line;
        if (c.summary) {
            // The summary is the last thing on the line, so its tail is compared and nothing may
            // follow it, not even trailing blanks.
            EXPECT_EQ(line.substr(line.size() - std::strlen(c.summary)), c.summary) << line;
        }
    }
}

TEST(Cli, BlocksJsonIsTheWholeCatalogue) {
    const Result r = run("blocks --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json all = nlohmann::json::parse(r.out);
    ASSERT_EQ(all.size(), 36u);
    // The text list is fetched once and serves as the reference for every JSON entry, so the two
    // forms of the command cannot drift apart unnoticed.
    const Result text = run("blocks");
    for (const nlohmann::json& b : all) {
        const std::string name = b.at("name");
        // The same law as the text list names, and element names that fill the declared widths.
        const std::string line = line_of(text.out, name);
        // A null law in the JSON corresponds to "-" in the text. The search leaves out a closing
        // blank because the JSON name carries no degrees: "law_ahead" has to match
        // "law_ahead(nR=1,nQ=1,nP=1)".
        const std::string law = b.at("law").is_null() ? "-" : b.at("law").at("name").get<std::string>();
        EXPECT_NE(line.find("  law=" + law), std::string::npos) << name;
        // The family starts at column 15 of the text line and ends at the next blank: "ug2_back"
        // is 8 characters followed by 7 blanks, then "UG". Widening the name column breaks this
        // check.
        EXPECT_EQ(b.at("family").get<std::string>(), line.substr(15, line.find(' ', 15) - 15)) << name;
        EXPECT_FALSE(b.at("summary").get<std::string>().empty()) << name;
        // A width that depends on the dialog parameters has no single number. It is null then, and
        // a rule in text has to be there instead, as for law_ahead below.
        if (!b.at("input_width").is_null()) {
            EXPECT_EQ(b.at("input_names").size(), b.at("input_width").get<size_t>()) << name;
        } else {
            EXPECT_FALSE(b.at("input_width_rule").is_null()) << name;
        }
        EXPECT_EQ(b.at("output_names").size(), b.at("output_width").get<size_t>()) << name;
        // Both sides are truth values, so this holds in both directions: a block of the LAW family
        // names no law to run with, and a block of another family must name one.
        EXPECT_EQ(b.at("family") == "LAW", b.at("law").is_null()) << name;
        for (const nlohmann::json& p : b.at("parameters")) EXPECT_TRUE(p.at("meaning").is_string()) << name;
    }
    // Returns a copy of the entry. The name must be one the catalogue has, since the search result
    // is dereferenced directly.
    const auto find = [&](const std::string& n) {
        return *std::find_if(all.begin(), all.end(), [&](const nlohmann::json& b) { return b.at("name") == n; });
    };
    EXPECT_EQ(find("ug2_filt").at("input_names"), nlohmann::json({"a1", "b1", "a2", "b2", "T0", "N"}));
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string, and into an array otherwise. That makes this expected value an object with a
    // nested object, and the list of input names above an array.
    EXPECT_EQ(find("pole2_r").at("law"), nlohmann::json({{"name", "law_ahead"}, {"degrees", {{"nR", 1}, {"nQ", 1}, {"nP", 1}}}}));
    const nlohmann::json ahead = find("law_ahead");
    // The rule is checked as text. With the degrees 1, 1 and 1 that pole2_r asks for, it comes to
    // 1+1+1+6 = 9 inputs.
    EXPECT_EQ(ahead.at("input_width_rule"), "trunc(nR)+trunc(nQ)+trunc(nP)+6");
    std::vector<std::string> names;
    for (const nlohmann::json& p : ahead.at("parameters")) names.push_back(p.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"T0", "nR", "nQ", "nP"}));
    // The parameters keep their declared order, so index 3 is nP, the last of the four names just
    // compared.
    EXPECT_EQ(ahead.at("parameters")[3].at("min"), 1);
}

TEST(Cli, InfoWithoutParametersNamesThemAndWhatTheyAre) {
    struct Case {
        const char* block;
        const char* message;
    };
    // Each text is searched for anywhere in the error output, so a case may start or stop in the
    // middle of a message. The cases for law_params and law_ahead check that several parameters
    // are listed in order, separated by commas.
    const Case cases[] = {
        {"pole2_r", "pole2_r: expects 1 dialog parameter, got 0: nD (number of coefficients of D after d0"},
        {"law_coef", "law_coef: expects 1 dialog parameter, got 0: T0 (sample period in seconds)"},
        {"law_params", "got 0: T0 (sample period in seconds), N (derivative filter"},
        {"law_ahead", "nR (degree of the set-point polynomial R), nQ (degree of the feedback polynomial Q), nP (degree"},
    };
    for (const Case& c : cases) {
        const Result r = run(std::string("info ") + c.block);
        EXPECT_EQ(r.status, 2) << c.block;
        EXPECT_EQ(r.out, "") << c.block;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A plug-in that cannot be loaded still says so first.
    const Result missing = run("info pole2_r --block-path /nonexistent");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no pole2_r.so in /nonexistent"), std::string::npos) << missing.err;
}

TEST(Cli, UsageLinesNameTheProgramWhateverItWasStartedAs) {
    const std::string link = ::testing::TempDir() + "/selftune_cli_renamed_" + std::to_string(::getpid());
    // Creating a symbolic link fails when the path already exists, so a leftover from an
    // interrupted run that had the same process id is cleared first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(SELFTUNE_EXE, link);
    struct Case {
        const char* args;
        const char* usage;
    };
    const Case cases[] = {
        {"--help", "Usage: selftune [OPTIONS] COMMAND\n"},
        {"info --help", "Usage: selftune info [OPTIONS] block\n"},
        {"simulate --help", "Usage: selftune simulate [OPTIONS] [scenario]\n"},
    };
    for (const Case& c : cases)
        for (const std::string& exe : {std::string(SELFTUNE_EXE), link}) {
            const std::string cmd = exe + " " + c.args;
            // The pipe carries standard output alone, so the help text must go there. Help that
            // was printed on standard error would leave the string empty and fail the search
            // below.
            FILE* p = ::popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            char buf[4096];
            // The condition does the reading: n is set by each fread, and the loop ends at the
            // first read that returns nothing. The buffer has no terminating zero, hence the
            // append with a length.
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            EXPECT_EQ(::pclose(p), 0) << cmd;
            EXPECT_NE(out.find(c.usage), std::string::npos) << cmd << "\n" << out;
        }
    std::filesystem::remove(link);
}

// What eval and run print for one step of a parameterless block: its design routine's outputs, each as
// C's %.17g prints it.
std::string printed_design(const std::string& block, const std::vector<double>& in) {
    std::string line;
    for (double v : selftune::test::design(block, in)) {
        // The longest %.17g text of a double takes 24 characters (sign, first digit, point, 16
        // digits and an exponent such as e-308) plus the terminating zero, so 40 is ample.
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v);
        line += (line.empty() ? "" : " ") + std::string(b);
    }
    return line + "\n";
}

TEST(Cli, EvalPrintsTheOutputVector) {
    // The "--" ends the options. Without it, a value such as -1.25 would look like one.
    const Result r = run("eval ug2_back -- -1.25 0.25 0.5 0.125 1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, printed_design("ug2_back", {-1.25, 0.25, 0.5, 0.125, 1}));
    const Result nan = run("eval ug2_back -- -1.25 0.25 0.5 0.125 0");
    // 0/0 gives a NaN whose sign printf shows as the hardware made it: nan or -nan.
    std::vector<double> v;
    // Reading the output back through the parser accepts either sign of NaN, which a comparison of
    // text could not do without fixing the sign.
    EXPECT_EQ(parse_line(nan.out, v), "");
    ASSERT_EQ(v.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(v[i])) << nan.out;
    // The last two outputs do not come from 0/0 and stay exact: six characters, counting the
    // leading blank and the newline.
    EXPECT_EQ(nan.out.substr(nan.out.size() - 6), " -1 0\n");
    // Worked by hand in the order of the law's inputs: 2*1.5 for the present error, nothing from
    // the two zero coefficients, and -(-1)*0.5 for the previous output, which gives 3.5.
    const Result law = run("eval law_coef -p 0.1 -- 2 1.5 0 0 -1 0 0.5");
    EXPECT_EQ(law.out, "3.5\n");
}

TEST(Cli, EvalErrorsExitWithTwo) {
    struct Case {
        const char* args;
        const char* message;
    };
    // Messages count input values from 0 but parameters from 1: the 'x' that stands third is
    // "input 2", while the first parameter is "parameter 1". A parameter given as [] parses, and
    // is refused later because this block needs a value for it.
    const Case cases[] = {
        {"eval ug2_back -- 1 2", "ug2_back: expects 5 input values, got 2"},
        {"eval ug2_back -- 1 2 x 4 5", "ug2_back: input 2: 'x' is not a number"},
        {"eval ug2_back -p 1 -- 1 2 3 4 5", "ug2_back: expects 0 dialog parameters, got 1"},
        {"eval law_coef -p [] -- 1 2 3 4 5 6 7", "law_coef: parameter 1 (T0) is empty"},
        {"eval law_coef -p abc -- 1 2 3 4 5 6 7", "law_coef: parameter 1: 'abc' is neither a number nor []"},
        {"eval no_block -- 1", "no such block: 'no_block'"},
        {"info ug2_back -p 2", "ug2_back: expects 0 dialog parameters, got 1"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        // A refused command prints nothing on standard output, so a script reading it never
        // mistakes part of a message for a result.
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// --steps, --out and --no-plot are the scenario keys steps, output.dir and output.plot: the key table checks
// them, in every command that takes them, and the message names the option.
TEST(Cli, ScenarioOptionsAreCheckedByTheirKeyRows) {
    struct Case {
        const char* args;
        const char* message;
    };
    // The range is tested one step outside each end, 0 and 1000000001. The quoted '' reaches the
    // program as an empty argument, which is a different case from leaving the option out.
    const Case cases[] = {
        {"simulate --steps 0", "selftune: simulate: --steps: must be a whole number from 1 to 1000000000, got 0\n"},
        {"simulate --steps 1000000001", "--steps: must be a whole number from 1 to 1000000000, got 1000000001\n"},
        {"compare --designs ug2_back --steps 0", "selftune: compare: --steps: must be a whole number from 1 to"},
        {"sweep --vary seed=1..2 --steps 0", "selftune: sweep: --steps: must be a whole number from 1 to"},
        {"simulate --out ''", "selftune: simulate: --out: must not be empty\n"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

TEST(Cli, RunStepsThroughLinesAndStopsAtABadOne) {
    const std::string lines = "# e q0 q1 q2 p1 p2 u_prev\n"
                              "1 1.5 -1 0.25 -1 0 0\n"
                              "\n"
                              "  # indented comment\n"
                              "0.5,1.5,-1,0.25,-1,0,1.5\n"
                              "1 2 3\n"
                              "1 1.5 -1 0.25 -1 0 0\n";
    const Result r = run("run law_coef -p 0.1", lines);
    EXPECT_EQ(r.status, 2);
    // The last input column repeats the previous output, so the second step is 1.5*0.5 - 1*1 +
    // 1*1.5 = 1.25. The middle term uses the error of the step before, which the block has to
    // remember between lines. Results printed before the bad line are kept.
    EXPECT_EQ(r.out, "1.5\n1.25\n"); // u(1) = u(0) + 1.5*0.5 - 1*1
    EXPECT_NE(r.err.find("law_coef: line 6: expects 7 values, got 3"), std::string::npos) << r.err;

    // A stateless block: every line is one more output call of the same instance.
    const Result s = run("run ug2_fore", "-1.25 0.25 0.5 0.125 1\n0.3 0 -0.2 0 1\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, printed_design("ug2_fore", {-1.25, 0.25, 0.5, 0.125, 1}) +
                         printed_design("ug2_fore", {0.3, 0, -0.2, 0, 1}));
}

// Text from outside (an input line, a scenario's name) reaches the terminal with its control characters
// written as \xNN: no escape sequence retitles or clears it, and a NUL does not cut a message short.
TEST(Cli, OutsideTextReachesTheTerminalWithoutItsControls) {
    struct Case {
        // These are std::string so that one input can carry a NUL. A plain character pointer would
        // end at it, and the case would no longer test what it is there for.
        std::string args, input, shown;
    };
    const std::string out = ::testing::TempDir() + "/selftune_cli_name_" + std::to_string(::getpid());
    const Case cases[] = {
        {"run law_coef -p 1", "\x1b]0;owned\x07 1 2 3 4 5 6 7\n", "'\\x1B]0;owned\\x07' is not a number"},
        {"run law_coef -p 1", std::string("1 2\0x 3\n", 9), "'2\\x00x' is not a number"},
        {"simulate --steps 5 --no-plot --out " + out + " --set 'name=\"\\u001b]0;owned\\u0007\"'", "",
         "\\x1B]0;owned\\x07"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args, c.input);
        // Both streams are searched together, because the text comes back in an error message in
        // some cases and in the ordinary report in another.
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << c.args;
        EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << c.args << "\n" << r.out << r.err;
    }
    std::filesystem::remove_all(out);
}

TEST(Cli, RunTakesCrlfLinesAndALastLineWithoutNewline) {
    // The carriage return must be dropped before the last number is read, or "1\r" would not be a
    // number. The second line ends at the end of the input and still has to produce its row.
    const Result r = run("run ug2_params", "-1.25 0.25 0.5 0.125 1\r\n0.3 0 -0.2 0 1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2.3999999999999999 2.1734079041462837 0.54335197603657093\n0.59999999999999998 1 0.25\n");
}

TEST(Cli, UnwritableOutputAndStrayValuesAreErrors) {
    // /dev/full accepts being opened but fails each write for lack of space. The shell is called
    // directly here because the helper redirects standard output to a file of its own. Failed
    // output gives status 1, whereas a wrong command line, as below, gives 2.
    const int full = std::system((std::string(SELFTUNE_EXE) + " blocks >/dev/full 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 1);
    const Result r = run("info ug2_back -- 1 2");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("only eval takes values after --"), std::string::npos) << r.err;
}

// simulate, compare and sweep produce files; what they print only reports them. With standard output on
// a full device the files are all published and the status is the command's own (0), the failed report
// said on standard error.
TEST(Cli, ResultCommandsPublishWhenOnlyTheReportCannotBeWritten) {
    const std::string exe = SELFTUNE_EXE;
    const std::string out = ::testing::TempDir() + "/selftune_cli_report_" + std::to_string(::getpid());
    struct Case {
        std::string args;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"simulate --steps 20 --no-plot", {"result.csv", "summary.json"}},
        {"compare --steps 20 --designs ug2_back,pole2_m_v1", {"compare.csv", "compare.json", "compare.svg"}},
        {"sweep --steps 20 --vary seed=1..2", {"sweep.csv", "sweep.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The folder is emptied for each case, so a file found afterwards was published by this
        // command and not by the one before.
        std::filesystem::remove_all(out);
        // Kept beside the results folder, not inside it: the shell opens this file before the
        // program starts, when the folder does not exist yet.
        const std::string err = out + ".err";
        const int raw = std::system((exe + " " + c.args + " --out " + out + " > /dev/full 2>" + err).c_str());
        std::ifstream f(err);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
        EXPECT_EQ(text, "selftune: cannot write the report to standard output: No space left on device; the status "
                        "is the command's own\n");
        for (const std::string& name : c.files) EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
        std::filesystem::remove(err);
    }
    std::filesystem::remove_all(out);
}

// Every refusal reads as the others do: "selftune: COMMAND: " and what is wrong, naming the key, the
// option, the file and the field, with the exit status of its kind; never a library's own text.
TEST(Cli, RefusalsNameTheCommandAndWhatIsWrong) {
    const std::string exe = SELFTUNE_EXE;
    const std::string dir = ::testing::TempDir() + "/selftune_cli_refusals_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // A shard of a real sweep, and copies of it cut short or edited.
    const std::string shard = dir + "/shard", other = dir + "/other";
    // Two real shards of a four-run sweep. The "&&" makes the status cover both, and the test
    // stops here if either fails, since the merge cases below are built from their files.
    ASSERT_EQ(std::system((exe + " sweep -q --steps 20 --vary seed=1..4 --shard 0/2 --out " + shard + " && " + exe +
                           " sweep -q --steps 20 --vary seed=1..4 --shard 1/2 --out " + other)
                              .c_str()),
              0);
    // Makes the folder at once but only returns the shell command; the loop below runs it. That
    // command writes an altered copy of the first shard's sweep.json and merges it with the intact
    // second shard. As the merge comes last, its status is the one the case sees.
    auto edited = [&](const std::string& name, const std::string& sed) {
        const std::string d = dir + "/" + name;
        std::filesystem::create_directories(d);
        return "sed -e '" + sed + "' " + shard + "/sweep.json > " + d + "/sweep.json; " + exe + " sweep merge " + d +
               " " + other + " --out " + dir + "/merged";
    };
    // Bytes are counted from 1: in "x" followed by 0xFF the bad byte is number 2. For the folder
    // option below, the folder's name and a slash come first, which puts it at the name's length
    // plus 2.
    const std::string not_utf8 = "is not UTF-8 text: byte 0xFF at byte 2 starts no character\n";
    struct Case {
        std::string command; // a shell command line
        int status;
        std::string message;
    };
    // Status 2 stands for a wrong command line, scenario or file content, status 1 for a file the
    // system cannot read. /proc/self/mem opens but fails on reading at its start, so it reaches
    // the read error and not the open error. In the last edit, sed's address "0," limits the
    // change to the first IAE, which is why the message names rows[0].
    const Case cases[] = {
        {exe + " simulate --nosuch", 2,
         "selftune: simulate: The following argument was not expected: --nosuch\nRun 'selftune simulate --help' for "
         "more information.\n"},
        {exe + " sweep merge", 2,
         "selftune: sweep merge: dirs is required\nRun 'selftune sweep merge --help' for more information.\n"},
        {exe + " nosuchcmd", 2,
         "selftune: 'nosuchcmd' is not a command; the commands are blocks, info, eval, run, simulate, compare, sweep, "
         "identify, control, plant, fmu\nRun 'selftune --help' for more information.\n"},
        {exe + " simulate --steps 20 --out " + dir + "/o --set $'description=x\\xff'", 2,
         "selftune: simulate: description: " + not_utf8},
        {exe + " simulate --steps 20 --out $'" + dir + "/\\xff'", 2,
         "selftune: simulate: --out: is not UTF-8 text: byte 0xFF at byte " + std::to_string(dir.size() + 2) +
             " starts no character\n"},
        {exe + " compare --steps 20 --designs ug2_back --out " + dir + "/o --set $'name=x\\xff'", 2,
         "selftune: compare: name: " + not_utf8},
        {exe + " sweep --steps 20 --vary $'name=x\\xff,b' --out " + dir + "/o", 2, "selftune: sweep: name: " + not_utf8},
        {exe + " simulate --out " + dir + "/o --set steps=100000000000000000000000000000", 2,
         "selftune: simulate: steps: must be a whole number from 1 to 1000000000, got 1e29\n"},
        {exe + " simulate --steps 20 --out " + dir + "/o --set setpoint.kind=file --set setpoint.column=w "
                   "--set setpoint.file=/proc/self/mem",
         1, "selftune: simulate: setpoint.file: /proc/self/mem: cannot read: Input/output error\n"},
        {exe + " identify /proc/self/mem --u u --y y", 1,
         "selftune: identify: /proc/self/mem: cannot read: Input/output error\n"},
        {edited("cut", "20q"), 2,
         "selftune: sweep merge: " + dir + "/cut/sweep.json: not a sweep table: the JSON text ends after"},
        {edited("garbled", "3s/.*/  xx/"), 2,
         "selftune: sweep merge: " + dir + "/garbled/sweep.json: not a sweep table: the text is not JSON at line 3, "
                                           "column 3\n"},
        {edited("runs", "s/\"runs\": 4/\"runs\": \"four\"/"), 2,
         "selftune: sweep merge: " + dir + "/runs/sweep.json: runs: must be a whole number of at least 0, got a "
                                           "string\n"},
        {edited("metric", "0,/\"IAE\": [^,]*/s//\"IAE\": \"x\"/"), 2,
         "selftune: sweep merge: " + dir + "/metric/sweep.json: rows[0].metrics.IAE: must be a number or null, "
                                           "got a string\n"},
        {exe + " sweep merge " + dir + "/nosuch " + other + " --out " + dir + "/merged", 1,
         "selftune: sweep merge: " + dir + "/nosuch/sweep.json: cannot read: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const std::string err = dir + "/err", script = dir + "/command.sh";
        // Some commands use the $'...' quoting, which the shell behind std::system need not know,
        // so bash runs them. Putting the command in a file spares it another layer of quoting.
        std::ofstream(script) << c.command << "\n";
        const int raw = std::system(("bash " + script + " 2>" + err).c_str());
        std::ifstream f(err);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status) << c.command << ": " << raw << "\n" << text;
        // Compared from the first character on, for the length of the expected message. A case
        // that gives only the beginning of a message therefore passes whatever follows.
        EXPECT_EQ(text.substr(0, c.message.size()), c.message) << c.command;
        std::filesystem::remove(err);
    }
    // Checked once after the whole table: none of the refused commands that name these folders may
    // have created them.
    EXPECT_FALSE(std::filesystem::exists(dir + "/o"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/merged"));
    std::filesystem::remove_all(dir);
}

// Standard input that cannot be read and standard output that cannot be written, for every kind of
// command: status 1 and the system's reason, never a silent success.
TEST(Cli, StandardStreamsThatFailAreErrors) {
    const std::string exe = SELFTUNE_EXE;
    const std::string out = ::testing::TempDir() + "/selftune_cli_streams_" + std::to_string(::getpid());
    struct Case {
        std::string command; // a shell command line
        std::string message;
    };
    // A directory as standard input can be opened but not read, and "<&-" or ">&-" starts the
    // program with the stream closed. In the piped case the redirection is applied after the pipe,
    // so the directory replaces the printed line. Output is often buffered, so a full device may
    // show only when the stream is flushed. --print-scenario fails with 1 here because its output
    // is the result itself, not a report on files.
    const Case cases[] = {
        {exe + " run law_coef -p 1 < /", "selftune: run: law_coef: cannot read standard input: Is a directory\n"},
        {exe + " run law_coef -p 1 <&-", "selftune: run: law_coef: cannot read standard input: Bad file descriptor\n"},
        {"printf '1 1.5 -1 0.25 -1 0 0\\n' | " + exe + " run law_coef -p 1 < /",
         "selftune: run: law_coef: cannot read standard input: Is a directory\n"},
        {exe + " simulate - -q --no-plot --out " + out + " < /",
         "selftune: simulate: (standard input): cannot read the scenario: Is a directory\n"},
        {exe + " --help > /dev/full", "selftune: cannot write standard output: No space left on device\n"},
        {exe + " simulate --help > /dev/full", "selftune: cannot write standard output: No space left on device\n"},
        {exe + " blocks --json > /dev/full", "selftune: cannot write standard output: No space left on device\n"},
        {exe + " info law_four -p 0.25 >&-", "selftune: cannot write standard output: Bad file descriptor\n"},
        {exe + " eval ug2_params -- -1.25 0.25 0.5 0.125 1 > /dev/full",
         "selftune: cannot write standard output: No space left on device\n"},
        {"printf '1 1.5 -1 0.25 -1 0 0\\n' | " + exe + " run law_coef -p 1 > /dev/full",
         "selftune: cannot write standard output: No space left on device\n"},
        {exe + " simulate --steps 20 --no-plot --out " + out + " --print-scenario > /dev/full",
         "selftune: cannot write standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        const std::string err = out + ".err";
        // The parentheses gather standard error from the whole pipeline, whose status is that of
        // its last command, the program under test in each piped case.
        const int raw = std::system(("(" + c.command + ") 2>" + err).c_str());
        std::ifstream f(err);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << c.command << ": " << raw;
        EXPECT_EQ(text, c.message) << c.command;
        std::filesystem::remove(err);
    }
    std::filesystem::remove_all(out);
}

TEST(Cli, InfoPrintsTheDeclaredSizesAsJson) {
    const Result r = run("info law_four -p 0.25");
    EXPECT_EQ(r.status, 0) << r.err;
    // Each field is looked for as a piece of text, with its key and value together. The order of
    // the fields is left open, but the spacing after the colon is fixed.
    for (const char* field :
         {"\"block\": \"law_four\"", "\"dialog_parameters\": 1", "\"continuous_states\": 0", "\"discrete_states\": 4",
          "\"input_width\": 7", "\"output_width\": 1", "\"direct_feedthrough\": true", "\"port_form\": \"width\"",
          "\"options\": 0", "\"sample_period\": 0.25", "\"sample_offset\": 0"})
        EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;
    const Result d = run("info ug2_bilin");
    EXPECT_NE(d.out.find("\"port_form\": \"dimensions\""), std::string::npos);
    EXPECT_NE(d.out.find("\"options\": 524290"), std::string::npos);
    EXPECT_NE(d.out.find("\"sample_period\": -1"), std::string::npos);
}

TEST(SimCommand, AScenarioErrorExitsWithStatus2AndWritesNothing) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("selftune_test_sim_error_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    struct Case {
        std::vector<std::string> set;
        long long steps;
        const char* message;
    };
    // Both cases must be refused before any step is computed. In the second the step count is
    // itself allowed, being the upper limit, but one column would take 8*10^9 bytes, and 32 bits
    // count to about 4.3*10^9.
    const Case cases[] = {
        {{"estimator.forgetting=2"}, 100, "estimator.forgetting"},
        // A .mat column of 10^9 doubles is beyond the 32-bit size of a level-5 variable: refused before the run.
        {{"output.mat=true"}, 1'000'000'000, "output.mat: 1000000000 rows"},
    };
    for (const Case& c : cases) {
        SimulateOptions o;
        o.out = dir.string();
        o.quiet = true;
        o.set = c.set;
        o.steps = c.steps;
        // The command runs inside the test process here, so its messages are captured by the test
        // library. Each capture must be fetched before the next one begins, which the loop does in
        // every round.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_simulate_command(o), 2) << c.message;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(dir)) << c.message;
    }
}

TEST(SimCommand, ARunLeavesOnlyItsOwnResultsInTheFolder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("selftune_test_sim_stale_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    SimulateOptions o;
    o.out = dir.string();
    o.quiet = true;
    o.no_plot = true;
    o.steps = 50;
    ASSERT_EQ(run_simulate_command(o), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "result.csv"));
    // The same options are used again with one key added, so both runs write to the same folder
    // and differ just in whether the CSV is asked for.
    o.set = {"output.csv=false"};
    ASSERT_EQ(run_simulate_command(o), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "result.csv")); // the earlier run's file would not match the summary
    EXPECT_TRUE(std::filesystem::exists(dir / "summary.json"));
    // No temporary file with the .part extension may remain once a run has ended.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    std::filesystem::remove_all(dir);
}

TEST(SimCommand, AScenarioOnStandardInputRunsAsFromItsFile) {
    const std::string base = ::testing::TempDir() + "/selftune_cli_stdin_" + std::to_string(::getpid());
    const std::string toml = "name = \"piped\"\nsteps = 60\n[setpoint]\nkind = \"steps\"\ntimes = [10]\nvalues = [1]\n";
    std::ofstream(base + ".toml") << toml;
    const Result file = run("simulate " + base + ".toml -q --no-plot --out " + base + "_file");
    const Result piped = run("simulate - -q --no-plot --out " + base + "_stdin", toml);
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_EQ(piped.status, 0) << piped.err;
    auto slurp = [](const std::string& p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    const std::string csv = slurp(base + "_file/result.csv");
    // Without this check, two missing files would both read as empty text and pass the comparison
    // below.
    EXPECT_FALSE(csv.empty());
    EXPECT_EQ(slurp(base + "_stdin/result.csv"), csv);
    const Result bad = run("simulate - -q --out " + base + "_bad", "steps = [\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("selftune: simulate: (standard input):1:", 0), 0u) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(base + "_bad"));
    for (const char* d : {"_file", "_stdin"}) std::filesystem::remove_all(base + d);
    std::filesystem::remove(base + ".toml");
}

TEST(SimCommand, RunsAreDeterministicForASeed) {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("selftune_test_sim_seed_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    // Runs one simulation in a folder of its own and returns the CSV as text. The name also
    // decides on the plot: only "a" draws one, so the equality of a and b shows as well that
    // plotting leaves the numbers alone.
    auto csv = [&](const std::string& name, const std::string& seed) {
        SimulateOptions o;
        o.out = (base / name).string();
        o.quiet = true;
        o.no_plot = name != "a";
        // The noise is set here and not left to the default, because the last comparison needs two
        // seeds to give different rows.
        o.set = {"seed=" + seed, "process.noise=0.01"};
        EXPECT_EQ(run_simulate_command(o), 0);
        std::ifstream in(base / name / "result.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string a = csv("a", "5"), b = csv("b", "5"), c = csv("c", "6");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(std::filesystem::exists(base / "a" / "summary.json"));
    EXPECT_TRUE(std::filesystem::exists(base / "a" / "plot.svg"));
    EXPECT_FALSE(std::filesystem::exists(base / "b" / "plot.svg"));
    // The header is fixed in full, names and order, since readers of the file may find columns by
    // either. It starts with the loop's signals, then come the estimates, the controller's
    // coefficients and trace_P, and the true parameters close it.
    EXPECT_EQ(a.substr(0, a.find('\n')), "time,w,y,u,a1,b1,a2,b2,r0,q0,q1,q2,p1,p2,trace_P,a1_true,b1_true,a2_true,b2_true");
    std::filesystem::remove_all(base);
}

} // namespace
