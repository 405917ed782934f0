// A user's program on the installed selftune API: one step of a block in its own loop, the catalogue, and a
// short simulation collected in memory. The consumer test compares what it writes with `selftune eval`
// and `selftune simulate` on the same input.
//
//   consumer OUT_DIR STEPS   writes OUT_DIR/eval.txt, OUT_DIR/result.csv, OUT_DIR/summary.json, OUT_DIR/metrics.txt
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <selftune/selftune.hpp>

namespace {

std::string number17(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string shortest(double v) {
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer OUT_DIR STEPS\n");
        return 2;
    }
    const std::string out = argv[1];
    try {
        // A block in the user's loop: ug2_back on an identified model, as `selftune eval ug2_back -- ...`.
        selftune::Block b = selftune::Block::open("ug2_back");
        const std::vector<double> model = {-1.25, 0.25, 0.5, 0.125, 1};
        std::span<const double> y = b.step(model);
        std::ofstream eval(out + "/eval.txt");
        for (size_t i = 0; i < y.size(); ++i) eval << (i ? " " : "") << number17(y[i]);
        eval << "\n";

        // The catalogue agrees with what the loaded block declared.
        const selftune::catalogue::Entry* e = selftune::catalogue::find("ug2_back");
        if (!e || !e->output_names || *e->output_names != selftune::catalogue::output_names(b) ||
            e->output_width != b.info().output_width || !e->law || e->law->law != "law_coef") {
            std::fprintf(stderr, "consumer: the catalogue's ug2_back does not match the loaded block\n");
            return 1;
        }

        // A short simulation of the built-in scenario, every column in memory.
        selftune::Scenario s = selftune::Scenario::builtin();
        s.set("steps", std::stoll(argv[2])).set("output.dir", "sim"); // the command line's --steps and --out
        selftune::Results r = selftune::simulate_collect(s);
        std::ofstream csv(out + "/result.csv");
        for (size_t i = 0; i < r.names.size(); ++i) csv << (i ? "," : "") << r.names[i];
        csv << "\n";
        for (size_t k = 0; k < r.rows(); ++k) {
            for (size_t i = 0; i < r.names.size(); ++i) {
                const double v = r.columns[i][k];
                const bool empty = std::isnan(v) && r.names[i].ends_with("_true");
                csv << (i ? "," : "") << (empty ? std::string() : shortest(v));
            }
            csv << "\n";
        }
        std::ofstream(out + "/summary.json") << r.summary.json << "\n";
        const selftune::Metrics& m = r.summary.metrics;
        std::ofstream metrics(out + "/metrics.txt");
        metrics << "IAE " << number17(m.IAE) << "\nISE " << number17(m.ISE) << "\ncontrol_effort "
                << number17(m.control_effort) << "\nrows " << r.rows() << "\ny_last "
                << number17(r.column("y").back()) << "\n";
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "consumer: %s\n", ex.what());
        return 1;
    }
    return 0;
}
