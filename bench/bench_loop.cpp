// Nanoseconds per step of the simulator's self-tuning loop through the plug-ins, with and without
// result.csv, against the same loop written plainly by hand (plain_loop.hpp: no guard, no checks), beside
// the hand-written loop that makes the simulator's checks (handwritten_loop.hpp), and against the
// simulator calling the descriptors' design and law functions directly. The ratios to the plain loop are
// the figures of merit. `bench_loop --check` only confirms that both hand-written loops compute the
// simulator's numbers bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "catalogue.hpp"
#include "handwritten_loop.hpp"
#include "loop/loop.hpp"
#include "output/publisher.hpp"
#include "plain_loop.hpp"
#include "registry.hpp"
#include "results/prepared_run.hpp"
#include "results/results.hpp"
#include "results/verdict.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

// The simulator with the two blocks as plain function calls, the law's states held here.
class DirectBlocks final : public ControllerBlocks {
public:
    explicit DirectBlocks(const Wiring& w) : syn_(find_block(w.synthesis)), law_(find_block(w.law)) {
        for (size_t i = 0; i < w.synthesis_params.size(); ++i) sp_[i] = w.synthesis_params[i][0];
        for (size_t i = 0; i < w.law_params.size(); ++i) lp_[i] = w.law_params[i][0];
        sin_.resize(static_cast<size_t>(catalogue_input_width(*syn_, sp_)));
        sout_.resize(static_cast<size_t>(syn_->output_width));
        lin_.resize(static_cast<size_t>(catalogue_input_width(*law_, lp_)));
        x_.assign(static_cast<size_t>(std::max(1, catalogue_num_states(*law_, lp_))), 0.0);
    }
    std::span<double> synthesis_input() override { return sin_; }
    std::span<const double> design() override {
        syn_->design(sin_.data(), sout_.data(), sp_.data());
        return sout_;
    }
    std::span<double> law_input() override { return lin_; }
    double law_output() override { return law_->law_output(lin_.data(), x_.data(), lp_.data()); }
    void law_update() override { law_->law_update(lin_.data(), x_.data(), lp_.data()); }

private:
    const BlockDescriptor* syn_;
    const BlockDescriptor* law_;
    std::vector<double> sp_ = std::vector<double>(8, NAN), lp_ = std::vector<double>(8, NAN);
    std::vector<double> sin_, sout_, lin_, x_;
};

// The three loops measured: the Ziegler-Nichols example (the built-in scenario before it became a
// pole-placement loop), and the third-order and law_ahead examples.
struct Case {
    const char* label;
    const char* example; // file under examples/, or null for the built-in scenario
    int order;
    bool law_takes_w_y;
};
const Case kCases[] = {
    {"ziegler_nichols: ug2_back + law_coef", "ziegler_nichols.toml", 2, false},
    {"third_order: ug3_filt + law_coef", "third_order.toml", 3, false},
    {"dual_pole: pole2_dual + law_ahead", "dual_pole.toml", 2, true},
};

struct Setup {
    Scenario s;
    Wiring w;
    explicit Setup(const Case& c)
        : s(c.example ? load_scenario_file(std::string(SELFTUNE_SOURCE_DIR "/examples/") + c.example, {})
                      : load_scenario(default_scenario_toml(), "bench", {})),
          w(resolve_wiring(s, without_plot(s))) {}
    // The loop as `selftune simulate --no-plot` runs it: the output between the samples is the plot's.
    static Setpoint without_plot(Scenario& s) {
        s.output.plot = false;
        return Setpoint(s.setpoint);
    }
};

// The constant synthesis inputs after T0 (the tuning values), as the wiring resolved them.
std::vector<double> tuning(const Wiring& w) {
    std::vector<double> t;
    for (size_t i = 2 * static_cast<size_t>(w.order) + 1; i < w.synthesis_wires.size(); ++i)
        t.push_back(w.synthesis_wires[i].value);
    return t;
}

// The hand-written loop of either order behind one interface (called once per chunk of steps, not per step).
class Reference {
public:
    virtual ~Reference() = default;
    virtual double run(long long steps) = 0; // returns a sum of u, to keep the work
    virtual double y() const = 0;
    virtual double u() const = 0;
    virtual double w() const = 0;
    virtual double trace_p() const = 0;
    virtual const double* theta() const = 0;
    virtual const double* coef() const = 0;
};

template <int N, bool Guard>
class ReferenceOf final : public Reference {
public:
    ReferenceOf(const Setup& su, const Case& c)
        : loop_(su.s, *find_block(su.w.synthesis), *find_block(su.w.law), tuning(su.w), law_params(su.w),
                c.law_takes_w_y) {}
    double run(long long steps) override {
        double sum = 0.0;
        for (long long k = 0; k < steps; ++k) {
            loop_.step();
            sum += loop_.u;
            if (loop_.diverged) [[unlikely]]
                break;
        }
        return sum;
    }
    double y() const override { return loop_.y; }
    double u() const override { return loop_.u; }
    double w() const override { return loop_.w; }
    double trace_p() const override { return loop_.trace_p; }
    const double* theta() const override { return loop_.theta; }
    const double* coef() const override { return loop_.coef; }

private:
    static std::vector<double> law_params(const Wiring& w) {
        std::vector<double> p;
        for (const ParamValue& v : w.law_params) p.push_back(v[0]);
        return p;
    }
    bench::HandwrittenLoop<N, Guard> loop_;
};

std::unique_ptr<Reference> make_reference(const Setup& su, const Case& c, bool guard = true) {
    if (c.order == 3)
        return guard ? std::unique_ptr<Reference>(std::make_unique<ReferenceOf<3, true>>(su, c))
                     : std::make_unique<ReferenceOf<3, false>>(su, c);
    return guard ? std::unique_ptr<Reference>(std::make_unique<ReferenceOf<2, true>>(su, c))
                 : std::make_unique<ReferenceOf<2, false>>(su, c);
}

// The plain loop of each case, behind the same interface.
template <int N, class Design, class Law>
class PlainOf final : public Reference {
public:
    explicit PlainOf(const Setup& su) : loop_(su.s, tuning(su.w)) {}
    double run(long long steps) override {
        double sum = 0.0;
        for (long long k = 0; k < steps; ++k) {
            loop_.step();
            sum += loop_.u;
        }
        return sum;
    }
    double y() const override { return loop_.y; }
    double u() const override { return loop_.u; }
    double w() const override { return loop_.w; }
    double trace_p() const override { return loop_.trace_p(); }
    const double* theta() const override { return loop_.theta; }
    const double* coef() const override { return loop_.coef; }

private:
    bench::PlainLoop<N, Design, Law> loop_;
};

std::unique_ptr<Reference> make_plain(const Setup& su, const Case& c) {
    const std::string syn = su.w.synthesis, law = su.w.law;
    if (syn == "ug2_back" && law == "law_coef") return std::make_unique<PlainOf<2, bench::Ug2Back, bench::CoefLaw>>(su);
    if (syn == "ug3_filt" && law == "law_coef") return std::make_unique<PlainOf<3, bench::Ug3Filt, bench::CoefLaw>>(su);
    if (syn == "pole2_dual" && law == "law_ahead") return std::make_unique<PlainOf<2, bench::Pole2Dual, bench::AheadLaw022>>(su);
    throw std::runtime_error(std::string(c.label) + ": no plain loop for these blocks");
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs the simulator through the plug-ins and a hand-written loop side by side; empty when they agree.
std::string compare(const Case& c, long long steps, bool plain) {
    Setup su(c);
    PluginBlocks blocks(su.w, SearchPath{});
    Loop loop(su.s, su.w, blocks);
    auto ref = plain ? make_plain(su, c) : make_reference(su, c);
    for (long long k = 0; k < steps; ++k) {
        const StepRecord& r = loop.step();
        ref->run(1);
        bool same = same_bits(r.y, ref->y()) && same_bits(r.u, ref->u()) && same_bits(r.w, ref->w()) &&
                    same_bits(r.trace_p, ref->trace_p());
        for (size_t i = 0; i < r.theta.size(); ++i) same = same && same_bits(r.theta[i], ref->theta()[i]);
        for (size_t i = 0; i < r.coef.size(); ++i) same = same && same_bits(r.coef[i], ref->coef()[i]);
        if (!same)
            return std::string(c.label) + (plain ? ": the plain loop" : ": the hand-written loop") + " departs from the simulator at step " +
                   std::to_string(k) + " (u " + std::to_string(r.u) + " vs " + std::to_string(ref->u()) + ")";
    }
    // The plain loop has no guard: it is a yardstick only where the guard never acted.
    if (plain && loop.estimator().covariance_resets() + loop.estimator().estimate_failures() > 0)
        return std::string(c.label) + ": the covariance guard acted; the plain loop does not stand for this run";
    return "";
}

void BM_Handwritten(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    auto ref = make_reference(su, c);
    for (auto _ : state) benchmark::DoNotOptimize(ref->run(1));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(c.label);
}

void BM_Plain(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    auto plain = make_plain(su, c);
    for (auto _ : state) benchmark::DoNotOptimize(plain->run(1));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(c.label);
}

// A step as run_loop makes it: the loop's step and the watch on the divergence bounds.
double checked_step(Loop& loop, const DivergenceWatch& watch, Verdict& v) {
    const StepRecord& r = loop.step();
    watch.check(r, v);
    return r.u;
}

void BM_LoopThroughPlugins(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    PluginBlocks blocks(su.w, SearchPath{});
    Loop loop(su.s, su.w, blocks);
    const DivergenceWatch watch(su.s);
    Verdict v;
    for (auto _ : state) benchmark::DoNotOptimize(checked_step(loop, watch, v));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(c.label);
}

// The same with the metrics as a run gathers them (metrics_for), with their performance figures or without.
void BM_LoopWithMetrics(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    su.s.metrics.performance = state.range(1) != 0;
    PluginBlocks blocks(su.w, SearchPath{});
    Loop loop(su.s, su.w, blocks);
    const DivergenceWatch watch(su.s);
    Metrics m = metrics_for(su.s);
    for (auto _ : state) {
        const StepRecord& r = loop.step();
        watch.check(r, m.verdict);
        m.add(r);
        benchmark::DoNotOptimize(r.u);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(c.label) + (state.range(1) ? ", metrics" : ", verdict only"));
}

// The simulator's machinery with the blocks called directly (no plug-ins, no host).
void BM_LoopDirectBlocks(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    DirectBlocks blocks(su.w);
    Loop loop(su.s, su.w, blocks);
    const DivergenceWatch watch(su.s);
    Verdict v;
    for (auto _ : state) benchmark::DoNotOptimize(checked_step(loop, watch, v));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(c.label);
}

using Clock = std::chrono::steady_clock;
constexpr long long kChunk = 20000;

template <class F>
double ns_per_step(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(kChunk);
}

// All variants of one loop in alternating chunks of steps, each figure the fastest chunk: the hand-written
// loop (and the same without the covariance guard); the simulator through the plug-ins with the divergence
// watch, with metrics.performance = false ("plugins": what a sweep that wants only the verdict runs) and with
// the metrics as `selftune simulate` keeps them with result.csv off ("plugins_metrics"); the same writing
// result.csv (a longer stretch, ended by the writer's flush: all its rows formatted and written); the
// simulator calling the blocks directly.
void BM_LoopRatios(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    Setup su(c);
    auto ref = make_reference(su, c);
    auto unguarded = make_reference(su, c, false);
    auto plain = make_plain(su, c);
    PluginBlocks pb(su.w, SearchPath{});
    DirectBlocks db(su.w);
    const DivergenceWatch watch(su.s);
    Verdict vd;
    Loop lp(su.s, su.w, pb), lm(su.s, su.w, pb), lc(su.s, su.w, pb), ld(su.s, su.w, db);
    // The metrics as a run gathers them (metrics_for: the step responses, the tracking window, the
    // envelope the verdict reads), and the same with metrics.performance = false: only what the verdict needs.
    Metrics mm = metrics_for(su.s), mc = metrics_for(su.s);
    Scenario verdict_only = su.s;
    verdict_only.metrics.performance = false;
    Metrics mo = metrics_for(verdict_only);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("selftune-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<std::string> header = csv_header(su.w, lc.true_theta() != nullptr);
    // result.csv: a stretch of kCsvSteps steps into a file of its own (the publisher's temporary file, as a
    // run writes it; never published), timed up to the writer's flush, so that the text of every row of the
    // stretch has been formatted and handed to the file.
    constexpr long long kCsvSteps = 100000;
    auto csv_stretch = [&] {
        Publisher files(dir);
        CsvWriter writer(files.create("result.csv", size_t{1} << 20).stream(), header);
        const auto t0 = Clock::now();
        for (long long k = 0; k < kCsvSteps; ++k) {
            const StepRecord& r = lc.step();
            watch.check(r, mc.verdict);
            mc.add(r);
            writer.add(r);
        }
        writer.flush();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(kCsvSteps);
    };
    double plain_ns = INFINITY, hand = INFINITY, hand_unguarded = INFINITY, plug = INFINITY, plug_metrics = INFINITY, csv = INFINITY, direct = INFINITY;
    double sink = 0.0;
    for (auto _ : state) {
        plain_ns = std::min(plain_ns, ns_per_step([&] { sink += plain->run(kChunk); }));
        hand = std::min(hand, ns_per_step([&] { sink += ref->run(kChunk); }));
        hand_unguarded = std::min(hand_unguarded, ns_per_step([&] { sink += unguarded->run(kChunk); }));
        plug = std::min(plug, ns_per_step([&] {
                            for (long long k = 0; k < kChunk; ++k) {
                                const StepRecord& r = lp.step();
                                watch.check(r, mo.verdict);
                                mo.add(r);
                                sink += r.u;
                            }
                        }));
        plug_metrics = std::min(plug_metrics, ns_per_step([&] {
                                    for (long long k = 0; k < kChunk; ++k) {
                                        const StepRecord& r = lm.step();
                                        watch.check(r, mm.verdict);
                                        mm.add(r);
                                    }
                                }));
        csv = std::min(csv, csv_stretch());
        direct = std::min(direct, ns_per_step([&] {
                              for (long long k = 0; k < kChunk; ++k) sink += checked_step(ld, watch, vd);
                          }));
    }
    benchmark::DoNotOptimize(sink);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["ns_plain"] = plain_ns;
    state.counters["plugins/plain"] = plug / plain_ns;
    state.counters["plugins_metrics/plain"] = plug_metrics / plain_ns;
    state.counters["csv/plain"] = csv / plain_ns;
    state.counters["direct_blocks/plain"] = direct / plain_ns;
    state.counters["handwritten/plain"] = hand / plain_ns;
    state.counters["ns_handwritten"] = hand;
    state.counters["ns_handwritten_unguarded"] = hand_unguarded;
    state.counters["plugins/handwritten_unguarded"] = plug / hand_unguarded;
    state.counters["ns_plugins"] = plug;
    state.counters["ns_plugins_metrics"] = plug_metrics;
    state.counters["ns_csv"] = csv;
    state.counters["ns_direct_blocks"] = direct;
    state.counters["plugins/handwritten"] = plug / hand;
    state.counters["plugins_metrics/handwritten"] = plug_metrics / hand;
    state.counters["csv/handwritten"] = csv / hand;
    state.counters["direct_blocks/handwritten"] = direct / hand;
    state.SetLabel(c.label);
}

} // namespace

BENCHMARK(BM_Plain)->DenseRange(0, 2);
BENCHMARK(BM_Handwritten)->DenseRange(0, 2);
BENCHMARK(BM_LoopThroughPlugins)->DenseRange(0, 2);
BENCHMARK(BM_LoopWithMetrics)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_LoopDirectBlocks)->DenseRange(0, 2);
BENCHMARK(BM_LoopRatios)->DenseRange(0, 2)->Iterations(40);

int main(int argc, char** argv) {
    bool check_only = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check") == 0) check_only = true;
    // The reference is only a reference if it computes what the simulator computes.
    for (const Case& c : kCases)
        for (const bool plain : {false, true}) {
            const std::string problem = compare(c, 5000, plain);
            if (!problem.empty()) {
                std::fprintf(stderr, "bench_loop: %s\n", problem.c_str());
                return 1;
            }
        }
    if (check_only) {
        std::printf("bench_loop: the hand-written and the plain loops equal the simulator bit for bit over 5000 steps\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
