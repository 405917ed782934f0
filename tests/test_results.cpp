// The results of a run as the loop goes: result.csv's rows in the shortest form of every number, and the
// plot's copy of the signals bounded however long the run.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <unistd.h>

#include "results/results.hpp"
#include "sim_support.hpp"

using namespace selftune;
using namespace selftune::sim;
using namespace selftune::test;

// result.csv row by row as std::to_chars writes each number, across many chunks, with the numbers that
// test the formatting (signed zero, infinities, NaN, subnormals, the longest forms) and rows with and
// without the true parameters.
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
        for (long long k = 0; k < 7000; ++k) {
            double v[10];
            for (double& x : v) x = (rng() % 4 == 0) ? special[pick(rng)] : (rng() % 3 == 0 ? 1.25 : real(rng));
            const double theta[4] = {v[4], v[5], v[6], v[7]}, coef[2] = {v[8], v[9]};
            StepRecord r{k, static_cast<double>(k), v[0], v[1], v[2], theta, coef, v[3],
                         k % 1000 < 500 ? &truth : nullptr, true};
            csv.add(r);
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
