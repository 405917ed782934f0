// `selftune control`: the controller side of a scenario run against a plant at the scenario's T0, or in
// lockstep with it; the supervisor between the controller and the actuator; results drained from the loop's
// thread through a ring and published as a simulation's are.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control_setup.hpp"
#include "link.hpp"
#include "loop/controller_side.hpp"
#include "loop/setpoint.hpp"
#include "output/publisher.hpp"
#include "results/prepared_run.hpp"
#include "results/instability.hpp"
#include "results/results.hpp"
#include "results/verdict.hpp"
#include "ring.hpp"
#include "rt_clock.hpp"
#include "selftune/control.hpp"
#include "supervisor.hpp"
#include "timing.hpp"

namespace selftune::control {

using namespace selftune::sim;

namespace {

// Runs the controller against a live plant with two threads. The loop's thread takes a
// measurement, steps the controller, lets the supervisor decide the output, sends it, and leaves a
// PeriodRecord in the ring. The drain thread turns the records into metrics, CSV rows and log
// lines, and passes its instability finding back through an atomic flag. run() must finish before
// publish(): it joins the drain thread, after which the results can be read without locks.
volatile std::sig_atomic_t g_reset_requested = 0;
// A signal handler may do little more than set such a flag; period() picks it up and passes the
// request to the supervisor.
extern "C" void on_reset_signal(int) { g_reset_requested = 1; }

// SIGUSR1 clears a latched fault, for the lifetime of the run.
class ResetSignal {
public:
    ResetSignal() {
        struct sigaction sa {};
        sa.sa_handler = on_reset_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &saved_);
        // Drops a request left over from an earlier run in the same process.
        g_reset_requested = 0;
    }
    ~ResetSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
    // A copy would restore the saved handler a second time, possibly while the run still needs its
    // own.
    ResetSignal(const ResetSignal&) = delete;
    ResetSignal& operator=(const ResetSignal&) = delete;

private:
    struct sigaction saved_ {};
};

// Bounds the coefficient array of a record and the stored good design; the constructor refuses a
// synthesis block with more outputs.
constexpr std::size_t kMaxCoef = 16;
// 16384 records: at a period of 1 ms the drain thread may fall about 16 s behind before records
// are lost.
constexpr std::size_t kRingRecords = std::size_t{1} << 14;

// What one period leaves for the results, copied into the ring by the loop's thread.
struct PeriodRecord {
    long long k = 0;
    double t = 0, w = 0, y = 0, u = 0, trace_p = 0;
    bool controlled = false, fresh = false, latched = false, frozen = false, cleared = false, stop_miss = false;
    FaultCause latched_now = FaultCause::None;
    std::int64_t wake_ns = 0, compute_ns = 0, io_ns = 0;
    long long missed = 0; // deadlines skipped after this period
    std::uint8_t ntheta = 0, ncoef = 0;
    // Held by value, because the controller moves on to its next step while the drain thread may
    // still be reading this record.
    double theta[Estimator::kMaxParams] = {};
    double coef[kMaxCoef] = {};
};

// A change of the supervisor's state, for the log and summary.json.
struct Transition {
    long long k;
    double t;
    std::string event; // "fault" or "cleared"
    std::string cause;
};

// True for an empty span, so a step that has no design yet does not count as a non-finite one.
bool all_finite(std::span<const double> v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

} // namespace

class ControlRun {
public:
    // Members are built in the order of their declaration: the scenario feeds the wiring, the
    // wiring feeds the blocks, and the controller uses all three. Errors in the setup surface
    // here, before the loop starts.
    ControlRun(const ControlOptions& o)
        : opts_(o),
          scenario_(control_scenario(o)),
          address_(parse_link_address(o.io)),
          wiring_(resolve_wiring(scenario_, Setpoint(scenario_.setpoint))),
          blocks_(wiring_, search_path(o)),
          controller_(scenario_, wiring_, blocks_),
          setpoint_(scenario_.setpoint),
          supervisor_(scenario_.safety, scenario_.T0, scenario_.actuator.umin, scenario_.actuator.umax),
          metrics_(metrics_for(scenario_)),
          ring_(kRingRecords),
          good_coef_(kMaxCoef, 0.0) {
        for (const ParamValue& p : wiring_.law_params) law_params_.push_back(p.empty() ? NAN : p[0]);
        if (wiring_.synthesis_outputs.size() > kMaxCoef)
            throw ScenarioError("controller.synthesis: " + wiring_.synthesis + " has " +
                                std::to_string(wiring_.synthesis_outputs.size()) + " outputs, more than the " +
                                std::to_string(kMaxCoef) + " a real-time run records");
        if (address_.kind == LinkAddress::Udp) link_ = open_udp(address_, PacketKind::Measurement, false);
        else if (address_.kind == LinkAddress::Serial) link_ = open_serial(address_, PacketKind::Measurement);
        else link_ = open_stdio();
        // In lockstep each packet is a period of its own, so none may be replaced by a newer one.
        if (o.lockstep) link_->deliver_every_packet();
        // Over stdio the standard output carries the packets, so the summary text has to go to
        // standard error.
        summary_out_ = address_.kind == LinkAddress::Stdio ? stderr : stdout;
        files_.emplace(scenario_.output.dir);
        std::vector<std::string> names;
        if (scenario_.output.csv) names.push_back("result.csv");
        names.push_back("summary.json");
        // Done before the run, so that a problem with the targets shows up before the plant is
        // driven.
        files_->check_targets(names);
        if (scenario_.output.csv) {
            csv_file_ = &files_->create("result.csv", size_t{1} << 20);
            csv_.emplace(csv_file_->stream(), csv_header(wiring_, false));
        }
    }

    // Runs the loop; returns the signal that stopped it (0 if none).
    int run() {
        // The link is open (a serial line in raw mode): whoever feeds it may start.
        if (address_.kind == LinkAddress::Udp)
            std::fprintf(stderr, "selftune: control: listening on udp:%s\n", link_->local_address().c_str());
        else if (address_.kind == LinkAddress::Serial)
            std::fprintf(stderr, "selftune: control: listening on %s\n", address_.text.c_str());
        drain_thread_ = std::thread([this] { drain(); });
        struct JoinDrain {
            ControlRun& r;
            // Runs on every way out of run(), exceptions included. Destroying a std::thread that
            // is still joinable would terminate the process.
            ~JoinDrain() {
                // Pairs with the acquire load in drain(): once the flag is seen, every record
                // committed before it is visible too.
                r.finished_.store(true, std::memory_order_release);
                if (r.drain_thread_.joinable()) r.drain_thread_.join();
            }
        } join{*this};
        const ResetSignal reset_signal;
        if (opts_.lockstep) run_lockstep();
        else run_real_time();
        // On exit the actuator gets the safe value, flagged as the last packet.
        send_u(supervisor_.exit_u(), kFlagEnd | kFlagSafe);
        // Read before the next statement clears it; the caller gets the number as the return
        // value.
        const int sig = interrupt_signal();
        // The signal is acted on here: the results are published, then the caller ends by it.
        interrupt_detail::received = 0;
        return sig;
    }

    // Publishes result.csv and summary.json and prints the summary; returns the exit status.
    int publish() {
        // run() has joined the drain thread, so its exception can be read here without a lock;
        // nothing is published in that case.
        if (drain_error_) std::rethrow_exception(drain_error_);
        // An error either block reports at its end fails the run, as in a simulation.
        blocks_.terminate();
        metrics_.finish(controller_, nullptr);
        std::vector<std::string> files;
        if (csv_) {
            csv_->flush();
            files_->finish(*csv_file_);
            files.push_back(files_->path_of("result.csv"));
        }
        files.push_back(files_->path_of("summary.json"));
        // The summary starts as the one a simulation writes; the section of this command is added
        // under its own key.
        nlohmann::json j = nlohmann::json::parse(summary_json(scenario_, wiring_, metrics_, files));
        j["control"] = control_json();
        OutputFile& summary = files_->create("summary.json");
        files_->write(summary, j.dump(2) + "\n");
        files_->finish(summary);
        files_->publish(scenario_.output.csv ? std::vector<std::string>{} : std::vector<std::string>{"result.csv"});
        if (!opts_.quiet) report(files);
        // The results are already published at this point: a failed run gives status 3 but keeps
        // its files.
        const bool failed = supervisor_.latched() || metrics_.verdict.failed();
        if (failed) {
            // Puts the buffered summary ahead of the error text when both go to the same terminal.
            std::fflush(summary_out_);
            if (supervisor_.latched())
                std::fprintf(stderr, "selftune: control: a fault was latched at the end: %s\n",
                             fault_cause_name(supervisor_.cause()));
            else
                std::fprintf(stderr, "selftune: control: the loop failed: %s\n", metrics_.verdict.text().c_str());
        }
        return failed ? 3 : 0;
    }

private:
    void run_lockstep() {
        Packet p;
        long long out_of_order = 0;
        // The packets set the pace: each accepted one runs exactly one period. The wait below has
        // a limit, so a stop request is noticed while the plant is silent.
        while (k_ < scenario_.steps && !stop_requested()) {
            if (!link_->wait(p, 100)) {
                // Asked after a wait that brought nothing, so packets still to be delivered are
                // handled first.
                if (link_->end_of_input()) break;
                // The plant sent its measurement again: the answer was lost; send it again.
                if (link_->stats().out_of_order != out_of_order && have_answer_) link_->send(answer_);
                // Remembers the count seen so far, so the same repeated packet does not trigger
                // another answer at the next timeout. The controller is not stepped for a repeat
                // and k_ stays as it is.
                out_of_order = link_->stats().out_of_order;
                continue;
            }
            if (p.flags & kFlagEnd) break;
            // Without a clock there is time to let the results thread catch up: what it judges (the
            // instability evidence) then reaches the supervisor at the same period on every run.
            while (!ring_.drained() && !drain_failed_.load(std::memory_order_relaxed)) {
                // A pause of 20 µs per look. The loop around it also ends when the drain thread
                // has failed, since nobody would empty the ring any more.
                const timespec pause{0, 20'000};
                nanosleep(&pause, nullptr);
            }
            const std::int64_t t0 = monotonic_ns();
            // No deadline exists here, so the wake-up latency is 0. Equal start times leave the
            // sending as the whole I/O time.
            period(&p, 0, t0, t0);
        }
    }

    void run_real_time() {
        const std::string missing = enter_real_time(50);
        // Missing real-time privileges cause a warning, not an end of the run.
        if (!missing.empty())
            std::fprintf(stderr, "selftune: control: running without %s: deadlines may be missed under load\n",
                         missing.c_str());
        const bool stop_on_miss = scenario_.safety.on_miss == "stop";
        // The clock and the watchdog start with the first measurement, so that the controller may be started
        // before its plant.
        Packet p;
        std::fprintf(stderr, "selftune: control: waiting for the first measurement on %s\n", address_.text.c_str());
        // The limited wait lets a signal end the run even if the plant never answers.
        while (!stop_requested() && !link_->wait(p, 100))
            if (link_->end_of_input()) return;
        if (stop_requested() || (p.flags & kFlagEnd)) return;
        // Seconds to whole nanoseconds: 0.01 s becomes 10000000. Rounding avoids losing a
        // nanosecond when the product falls just below an integer.
        PeriodicClock clock(std::llround(scenario_.T0 * 1e9));
        clock.start();
        // The first packet was already taken by the wait above; polling in the first period would
        // miss it.
        bool first = true;
        while (k_ < scenario_.steps && !stop_requested()) {
            const std::int64_t wake = clock.wait();
            // A signal may have arrived during the sleep; without this test one more period would
            // run.
            if (stop_requested()) break;
            const std::int64_t t0 = monotonic_ns();
            const bool got = first || link_->poll(p);
            first = false;
            // The plant's last packet, or the end of standard input: no more measurements will come.
            if ((got && (p.flags & kFlagEnd)) || (!got && link_->end_of_input())) break;
            // The period also runs without a packet, with a null pointer, so the supervisor sees
            // the measurement grow old and an output is still sent.
            PeriodRecord* r = period(got ? &p : nullptr, wake, t0, monotonic_ns());
            const long long missed = clock.advance();
            if (missed) {
                // One late period counts as one miss however many deadlines it skipped: missed = 3
                // adds 1 to misses_ and 3 to skipped_.
                misses_ += 1;
                skipped_ += missed;
                if (r) r->missed = missed;
            }
            // Committed after the deadline count is written, because from then on the record
            // belongs to the drain thread. The pointer is null when the ring was full.
            if (r) ring_.commit();
            // misses_ is a total over the run and is not reset by periods that are on time.
            if (stop_on_miss && misses_ >= scenario_.safety.max_misses) {
                stopped_by_misses_ = true;
                break;
            }
        }
    }

    // An error on the drain thread, for instance while writing result.csv, also ends the loop;
    // publish() then rethrows it.
    bool stop_requested() const { return interrupt_signal() != 0 || drain_failed_.load(std::memory_order_relaxed); }

    // One period: the measurement (if one came), the controller, the supervisor, the output. In real time the
    // record is committed by the caller once the deadline bookkeeping is in it; in lockstep here.
    PeriodRecord* period(const Packet* p, std::int64_t wake_ns, std::int64_t t0, std::int64_t t_in) {
        if (g_reset_requested) {
            g_reset_requested = 0;
            supervisor_.request_reset();
        }
        if (p && (p->flags & kFlagReset)) supervisor_.request_reset();
        // Computed from the period number, so rounding errors do not add up: k = 1000 at T0 = 0.01
        // s gives 10 s.
        const double t = static_cast<double>(k_) * scenario_.T0;
        const bool fresh = p && p->count >= 1;
        if (fresh) {
            age_ = 0;
            // The last value is y; with two or more values the first is w. The values 1.0, 0.8
            // mean w = 1.0 and y = 0.8, while a lone 0.8 takes w from the scenario's setpoint.
            y_ = p->values[p->count - 1];
            w_ = p->count >= 2 ? p->values[0] : setpoint_.at(t);
        } else {
            // Periods since the last measurement, 0 in a period that has one. y_ keeps its old
            // value meanwhile.
            ++age_;
            w_ = setpoint_.at(t);
        }
        Observation o;
        o.age = age_;
        o.y = y_;
        // Still the output of the previous period; it is what the supervisor sees when the
        // controller is not stepped below.
        o.u = u_;
        bool stepped = false;
        // A non-finite y does not reach the controller, where it could spoil the estimator's
        // state; the supervisor still gets it in the observation.
        if (fresh && std::isfinite(y_)) {
            stepped = true;
            if (frozen_) {
                // Steps with the last good coefficients in place of a new design. frozen_ comes
                // from the supervisor's decision one period earlier.
                o.u_frozen = o.u = controller_.step_frozen(y_, w_, std::span<const double>(good_coef_.data(), ncoef_));
            } else {
                o.u = controller_.step(y_, w_);
                o.design_finite = all_finite(controller_.record().coef);
            }
            o.controlled = controller_.record().controlled;
        }
        o.covariance_resets = controller_.estimator().covariance_resets();
        // Relaxed order is enough, as no other data is read on the strength of this flag.
        o.unstable = unstable_.load(std::memory_order_relaxed);
        const Decision d = supervisor_.step(o);
        frozen_ = d.frozen;
        // The actuator's value is u(k-1) for the law and the estimator next period, whatever decided it.
        if (stepped && d.u != o.u) controller_.applied(d.u);
        // Coefficients are kept for a later freeze just when the controller was stepped and in
        // control, the design was finite and no fault is latched. Dropping a condition could make
        // a freeze fall back on a bad design.
        if (stepped && !d.latched && o.design_finite && o.controlled) {
            const std::span<const double> coef = controller_.record().coef;
            std::copy(coef.begin(), coef.end(), good_coef_.begin());
            ncoef_ = coef.size();
        }
        const std::int64_t t_out = monotonic_ns();
        send_u(d.u, d.latched ? kFlagSafe : 0);
        const std::int64_t t_end = monotonic_ns();
        // Set after the supervisor's step, so that the next observation carries the value actually
        // sent.
        u_ = d.u;

        PeriodRecord* r = ring_.claim();
        // With a full ring the record is dropped and counted; the loop does not wait for the drain
        // thread, as that would cost it its deadline.
        if (!r) {
            ++lost_;
        } else {
            r->k = k_;
            r->t = t;
            r->w = w_;
            r->y = y_;
            r->u = d.u;
            // Without a step there is no answer from the controller, so the phase follows from the
            // period number: with 50 excitation steps, periods 0 to 49 count as not controlled.
            r->controlled = stepped ? o.controlled : k_ >= scenario_.excitation.steps;
            r->fresh = fresh;
            r->latched = d.latched;
            r->frozen = d.frozen;
            r->cleared = d.cleared;
            r->latched_now = d.latched_now;
            r->wake_ns = wake_ns;
            // Receiving plus sending; the time between the two, controller and supervisor, is
            // compute_ns.
            r->io_ns = (t_in - t0) + (t_end - t_out);
            r->compute_ns = t_out - t_in;
            r->missed = 0;
            const StepRecord& rec = controller_.record();
            r->trace_p = controller_.estimator().trace();
            r->ntheta = static_cast<std::uint8_t>(controller_.estimator().size());
            std::copy_n(controller_.estimator().theta(), r->ntheta, r->theta);
            // Every row has the synthesis block's width: before the first design its cells are empty.
            r->ncoef = static_cast<std::uint8_t>(wiring_.synthesis_outputs.size());
            std::fill_n(r->coef, r->ncoef, NAN);
            std::copy_n(rec.coef.data(), std::min<size_t>(rec.coef.size(), r->ncoef), r->coef);
        }
        // Advanced after the output is sent, because send_u() numbers the packet with k_. After
        // 100 periods, numbered 0 to 99, the exit packet carries 100.
        ++k_;
        if (opts_.lockstep && r) ring_.commit();
        return r;
    }

    void send_u(double u, std::uint16_t flags) {
        // Kept as a member so that lockstep can send the same answer again, with its sequence
        // number and timestamp unchanged.
        answer_ = Packet{};
        answer_.kind = PacketKind::Actuation;
        answer_.flags = flags;
        answer_.sequence = static_cast<std::uint64_t>(k_);
        answer_.timestamp_ns = static_cast<std::uint64_t>(monotonic_ns());
        answer_.count = 1;
        answer_.values[0] = u;
        have_answer_ = true;
        link_->send(answer_);
    }

    // The other thread: records into the metrics, result.csv, the log and the timing figures.
    void drain() {
        // An exception that left the thread's function would terminate the process, so it is
        // stored for publish() to rethrow.
        try {
            while (true) {
                // Read before the ring is emptied. The other way round, records committed between
                // the last look at the ring and the flag would be lost.
                const bool done = finished_.load(std::memory_order_acquire);
                while (const PeriodRecord* r = ring_.front()) {
                    consume(*r);
                    // Freed after consume() returns, since the record is read in place and the
                    // slot may be overwritten from then on.
                    ring_.release();
                }
                if (done) break;
                // 20 µs in lockstep, where the loop waits for the ring to empty; 2 ms in real
                // time, where a delay costs nothing but space in the ring.
                const timespec pause{0, opts_.lockstep ? 20'000 : 2'000'000};
                nanosleep(&pause, nullptr);
            }
        } catch (...) {
            drain_error_ = std::current_exception();
            drain_failed_.store(true);
        }
    }

    void consume(const PeriodRecord& r) {
        StepRecord rec{};
        rec.k = r.k;
        rec.t = r.t;
        rec.w = r.w;
        rec.y = r.y;
        rec.u = r.u;
        // The spans point into the ring's slot and hold until it is released.
        rec.theta = std::span<const double>(r.theta, r.ntheta);
        rec.coef = std::span<const double>(r.coef, r.ncoef);
        rec.trace_p = r.trace_p;
        // The plant is outside this process, so there are no true parameters to compare the
        // estimates with.
        rec.true_theta = nullptr;
        rec.controlled = r.controlled;
        metrics_.add(rec);
        // At each closed window of the error envelope the instability evidence is judged afresh; the loop's
        // thread reads the finding at its next period.
        if (metrics_.envelope.windows().size() != windows_seen_) {
            // Remembered so that the evidence is judged once per change in the number of windows,
            // not for each record.
            windows_seen_ = metrics_.envelope.windows().size();
            const Instability in = assess_instability(metrics_.envelope.windows(), metrics_.envelope.steps_per_window(),
                                                      scenario_.verdict, setpoint_scale(scenario_), wiring_.law,
                                                      law_params_, scenario_.T0);
            unstable_.store(in.found, std::memory_order_relaxed);
        }
        // Thins the CSV rows alone: every = 10 keeps periods 0, 10, 20, while the metrics receive
        // each record that reaches the ring.
        if (csv_ && (scenario_.output.every == 1 || r.k % scenario_.output.every == 0)) {
            if (csv_file_->error()) files_->check(*csv_file_);
            csv_->add(rec);
        }
        // Skipped in lockstep, where the value is a constant 0; the empty histogram then shows as
        // null in the JSON and as "-" in the report.
        if (!opts_.lockstep) wake_.add(r.wake_ns);
        compute_.add(r.compute_ns);
        io_.add(r.io_ns);
        if (r.fresh) {
            ++fresh_periods_;
            last_fresh_ = r.k;
        }
        if (r.latched) ++latched_periods_;
        // Logged ahead of a new fault, so that a period with both reads as cleared first, then
        // latched again.
        if (r.cleared) log_transition(r, "cleared", "");
        if (r.latched_now != FaultCause::None) log_transition(r, "fault", fault_cause_name(r.latched_now));
    }

    void log_transition(const PeriodRecord& r, const std::string& event, const std::string& cause) {
        transitions_.push_back({r.k, r.t, event, cause});
        if (event == "fault")
            std::fprintf(stderr, "selftune: control: fault at %g s (period %lld): %s; the output follows safety.action = %s\n",
                         r.t, r.k, cause.c_str(), scenario_.safety.action.c_str());
        else
            std::fprintf(stderr, "selftune: control: fault cleared at %g s (period %lld)\n", r.t, r.k);
    }

    nlohmann::json control_json() const {
        using nlohmann::json;
        auto figures = [](const TimingHistogram& h) -> json {
            // Quantiles of an empty histogram mean nothing, hence null. The figures are converted
            // from nanoseconds: 2500 becomes 2.5 µs.
            if (h.count() == 0) return nullptr;
            return {{"median_us", static_cast<double>(h.quantile(0.5)) / 1e3},
                    {"p99_us", static_cast<double>(h.quantile(0.99)) / 1e3},
                    {"max_us", static_cast<double>(h.max()) / 1e3}};
        };
        const LinkStats& ls = link_->stats();
        json transitions = json::array();
        for (const Transition& t : transitions_) {
            json e = {{"period", t.k}, {"time", t.t}, {"event", t.event}};
            if (!t.cause.empty()) e["cause"] = t.cause;
            transitions.push_back(e);
        }
        json j;
        j["io"] = address_.text;
        j["lockstep"] = opts_.lockstep;
        j["periods"] = k_;
        j["periods_with_measurement"] = fresh_periods_;
        // last_fresh_ starts at -1, which marks a run whose records held no measurement and
        // becomes null here.
        j["last_measurement_period"] = last_fresh_ >= 0 ? json(last_fresh_) : json(nullptr);
        j["records_lost"] = lost_;
        j["link"] = {{"received", ls.received},         {"accepted", ls.accepted},
                     {"superseded", ls.superseded},     {"out_of_order", ls.out_of_order},
                     {"malformed", ls.malformed},       {"send_failures", ls.send_failures}};
        j["timing"] = {{"wake_up_latency", figures(wake_)},
                       {"compute", figures(compute_)},
                       {"io", figures(io_)},
                       {"missed_deadlines", misses_},
                       {"periods_skipped", skipped_},
                       {"on_miss", scenario_.safety.on_miss},
                       {"stopped_by_misses", stopped_by_misses_}};
        j["safety"] = {{"faults", supervisor_.faults()},
                       {"latched_at_end", supervisor_.latched()},
                       {"cause_at_end", supervisor_.latched() ? json(fault_cause_name(supervisor_.cause())) : json(nullptr)},
                       {"periods_latched", latched_periods_},
                       {"transitions", transitions},
                       {"exit_u", supervisor_.exit_u()}};
        return j;
    }

    void report(const std::vector<std::string>& files) const {
        std::FILE* out = summary_out_;
        auto us = [](const TimingHistogram& h) {
            char b[96];
            if (h.count() == 0) return std::string("-");
            std::snprintf(b, sizeof b, "%.1f/%.1f/%.1f us", static_cast<double>(h.quantile(0.5)) / 1e3,
                          static_cast<double>(h.quantile(0.99)) / 1e3, static_cast<double>(h.max()) / 1e3);
            return std::string(b);
        };
        std::fprintf(out, "%s: %s + %s against %s%s, %lld periods of %g s\n", scenario_.name.c_str(),
                     wiring_.synthesis.c_str(), wiring_.law.c_str(), address_.text.c_str(),
                     opts_.lockstep ? " in lockstep" : "", k_, scenario_.T0);
        std::fprintf(out, "  IAE %.4g  ISE %.4g  control effort %.4g\n", metrics_.iae, metrics_.ise, metrics_.effort);
        const LinkStats& ls = link_->stats();
        std::fprintf(out,
                     "  link: %lld received, %lld taken, %lld superseded, %lld out of order, %lld malformed, %lld "
                     "not sent\n",
                     ls.received, ls.accepted, ls.superseded, ls.out_of_order, ls.malformed, ls.send_failures);
        std::fprintf(out, "  timing (median/p99/max): wake-up %s, compute %s, I/O %s; missed deadlines %lld (%s)\n",
                     us(wake_).c_str(), us(compute_).c_str(), us(io_).c_str(), misses_,
                     scenario_.safety.on_miss.c_str());
        if (supervisor_.faults() == 0) std::fprintf(out, "  safety: no fault\n");
        else
            std::fprintf(out, "  safety: %lld fault(s), %s at the end; exit u = %g\n", supervisor_.faults(),
                         supervisor_.latched() ? fault_cause_name(supervisor_.cause()) : "none latched",
                         supervisor_.exit_u());
        if (lost_) std::fprintf(out, "  %lld periods not recorded (the results ring was full)\n", lost_);
        std::fprintf(out, "  verdict: %s\n", metrics_.verdict.text().c_str());
        std::fprintf(out, "  results in %s:", files_->dir().string().c_str());
        for (const std::string& f : files) std::fprintf(out, " %s", std::filesystem::path(f).filename().string().c_str());
        std::fprintf(out, "\n");
    }

    ControlOptions opts_;
    Scenario scenario_;
    LinkAddress address_;
    Wiring wiring_;
    PluginBlocks blocks_;
    ControllerSide controller_;
    Setpoint setpoint_;
    Supervisor supervisor_;
    Metrics metrics_;
    std::unique_ptr<Link> link_;
    std::FILE* summary_out_ = stdout;
    std::optional<Publisher> files_;
    OutputFile* csv_file_ = nullptr;
    std::optional<CsvWriter> csv_;

    SpscRing<PeriodRecord> ring_;
    std::thread drain_thread_;
    std::atomic<bool> finished_{false}, drain_failed_{false};
    std::exception_ptr drain_error_;

    // The loop's state.
    long long k_ = 0, age_ = 0;
    double y_ = 0.0, w_ = 0.0, u_ = 0.0;
    bool frozen_ = false;
    // Allocated once at kMaxCoef elements, so storing a design during the loop allocates nothing;
    // ncoef_ tells how many of them are in use.
    std::vector<double> good_coef_;
    size_t ncoef_ = 0;
    Packet answer_;
    bool have_answer_ = false;
    long long lost_ = 0, misses_ = 0, skipped_ = 0;
    bool stopped_by_misses_ = false;

    // The drain thread's.
    TimingHistogram wake_, compute_, io_;
    // Written by the drain thread without a lock; the other thread reads these after the join.
    long long fresh_periods_ = 0, latched_periods_ = 0, last_fresh_ = -1;
    size_t windows_seen_ = 0;
    std::vector<double> law_params_;
    std::atomic<bool> unstable_{false};
    std::vector<Transition> transitions_;
};

} // namespace selftune::control

namespace selftune {

int run_control(const ControlOptions& o) {
    // Installed before the run is set up and kept until after publishing, so a signal stops the
    // loop in an orderly way.
    sim::InterruptHandlers handlers;
    // A reader of standard output or a peer that went away is a send that failed, counted; it must not end
    // the run before the safe output and the results.
    struct sigaction ignore {}, saved_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe);
    struct RestorePipe {
        struct sigaction saved;
        // Puts the previous SIGPIPE handling back on every way out, exceptions included.
        ~RestorePipe() { sigaction(SIGPIPE, &saved, nullptr); }
    } restore{saved_pipe};
    control::ControlRun run(o);
    const int sig = run.run();
    const int status = run.publish();
    // run() cleared the signal so that publishing was not interrupted by it; here it is put back.
    if (sig) sim::interrupt_detail::received = sig; // the caller ends by it
    return status;
}

} // namespace selftune
