// The results of a run as the loop goes: result.csv's rows in the shortest form of every number, and the
// plot's copy of the signals bounded however long the run.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <unistd.h>

#include "results/results.hpp"
#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

// result.csv row by row as std::to_chars writes each number, across many chunks, with the numbers that
// test the formatting (signed zero, infinities, NaN, subnormals, the longest forms) and rows with and
// without the true parameters. Stretches of new numbers alternate with stretches of rows equal to the one
// above (their text copied): chunks that take very different times to format, which the formatting
// threads finish out of their order, so the file shows whether they are written in it.
TEST(SimResults, CsvRowsAreEveryNumberInItsShortestForm) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("selftune-test-csv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "result.csv").string();
    const std::vector<std::string> header = {"time", "w", "y", "u", "a1", "b1", "a2", "b2", "q0", "q1",
                                             "trace_P", "a1_true", "b1_true", "a2_true", "b2_true"};
    const double special[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 5e-324, -2.2250738585072014e-308,
                              1.7976931348623157e308, 0.1, 1e21, 123456789012345680.0, 1e-7, 100000.0, 1.5};
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> pick(0, 13);
    std::uniform_real_distribution<double> real(-1e3, 1e3);
    std::string expected;
    for (size_t i = 0; i < header.size(); ++i) expected += (i ? "," : "") + header[i];
    expected += "\n";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        CsvWriter csv(file, header);
        const std::vector<double> truth = {-1.5, 0.1, 0.6, 0.05};
        // The rows made first, so that they reach the writer faster than its threads format them.
        std::vector<std::array<double, 10>> rows(40000);
        std::array<double, 10> v{};
        for (size_t k = 0; k < rows.size(); ++k) {
            if ((k / 2048) % 2 == 0) // about a chunk of new numbers, then about a chunk of repeated rows
                for (double& x : v) x = (rng() % 4 == 0) ? special[pick(rng)] : (rng() % 3 == 0 ? 1.25 : real(rng));
            rows[k] = v;
        }
        auto record = [&](size_t k, std::span<const double> theta, std::span<const double> coef) {
            const auto& x = rows[k];
            return StepRecord{static_cast<long long>(k), static_cast<double>(k), x[0], x[1], x[2], theta, coef, x[3],
                              k % 1000 < 500 ? &truth : nullptr, true};
        };
        for (size_t k = 0; k < rows.size(); ++k) {
            const double theta[4] = {rows[k][4], rows[k][5], rows[k][6], rows[k][7]}, coef[2] = {rows[k][8], rows[k][9]};
            csv.add(record(k, theta, coef));
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            const double theta[4] = {rows[k][4], rows[k][5], rows[k][6], rows[k][7]}, coef[2] = {rows[k][8], rows[k][9]};
            const StepRecord r = record(k, theta, coef);
            auto num = [&](double x) {
                char b[32];
                expected.append(b, std::to_chars(b, b + sizeof b, x).ptr);
            };
            num(r.t);
            for (double x : {r.w, r.y, r.u, theta[0], theta[1], theta[2], theta[3], coef[0], coef[1], r.trace_p}) {
                expected += ',';
                num(x);
            }
            for (double x : truth) {
                expected += ',';
                if (r.true_theta) num(x);
            }
            expected += '\n';
        }
        csv.flush();
        EXPECT_EQ(std::fclose(file), 0);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == expected) << "result.csv differs from the number-by-number form";
    std::filesystem::remove_all(dir);
}

TEST(SimResults, PlotBufferStaysBoundedOverALongRun) {
    PlotBuffer buf(100, 4 + 4 + 4 + 2);
    std::vector<double> theta(4, 0.0), coef(2, 0.0);
    for (long long k = 0; k < 100000; ++k) {
        StepRecord r{k, static_cast<double>(k), 0.0, 0.0, 0.0, theta, coef, 0.0, nullptr, true, {}};
        buf.add(r);
        ASSERT_LE(buf.rows(), 100u);
    }
    EXPECT_GE(buf.rows(), 50u);
    EXPECT_EQ(buf.time(0), 0.0);
    EXPECT_GT(buf.time(buf.rows() - 1), 90000.0); // it still covers the whole run
}
