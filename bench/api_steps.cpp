// The public API's cost per step, for bench/python_vs_cpp.py to set beside the Python module's: a block run
// over N input rows (Block::step, outputs collected), and a simulation of N steps with every column kept
// (simulate_collect). Prints one line "ns_per_step <value>" (the best of the repeats).
//   api_steps block NAME N [PARAM]...     rows as bench/python_vs_cpp.py makes them
//   api_steps simulate N
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "selftune/selftune.hpp"

namespace {

constexpr int kRepeats = 5;

// The input rows, the same as the Python script builds (exact in binary, whatever the libm): row r,
// column i holds ((7 r + 3 i) mod 17) / 8 - 1.
std::vector<double> rows(size_t n, size_t width) {
    std::vector<double> X(n * width);
    for (size_t r = 0; r < n; ++r)
        for (size_t i = 0; i < width; ++i) X[r * width + i] = static_cast<double>((7 * r + 3 * i) % 17) / 8.0 - 1.0;
    return X;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        double best = INFINITY;
        size_t n = 0;
        double check = 0;
        if (mode == "block" && argc >= 4) {
            n = std::strtoull(argv[3], nullptr, 10);
            std::vector<selftune::ParamValue> params;
            for (int k = 4; k < argc; ++k) params.push_back({std::strtod(argv[k], nullptr)});
            selftune::Block b = selftune::Block::open(argv[2], params);
            const size_t width = b.input().size(), out_width = b.output().size();
            const std::vector<double> X = rows(n, width);
            std::vector<double> Y(n * out_width);
            for (int rep = 0; rep < kRepeats; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                b.restart();
                for (size_t r = 0; r < n; ++r) {
                    const auto out = b.step(std::span<const double>(X.data() + r * width, width));
                    std::copy(out.begin(), out.end(), Y.begin() + static_cast<std::ptrdiff_t>(r * out_width));
                }
                best = std::min(best, seconds_since(t0));
            }
            check = Y.back();
        } else if (mode == "simulate" && argc == 3) {
            n = std::strtoull(argv[2], nullptr, 10);
            selftune::Scenario s;
            s.set("steps", static_cast<long long>(n));
            for (int rep = 0; rep < kRepeats; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                const selftune::Results r = selftune::simulate_collect(s);
                best = std::min(best, seconds_since(t0));
                check = r.column("y").back();
            }
        } else {
            std::fprintf(stderr, "usage: api_steps block NAME N [PARAM]... | api_steps simulate N\n");
            return 2;
        }
        std::printf("ns_per_step %.3f\nlast %.17g\n", best * 1e9 / static_cast<double>(n), check);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "api_steps: %s\n", e.what());
        return 2;
    }
    return 0;
}
