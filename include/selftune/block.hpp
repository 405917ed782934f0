// The one C++ handle over a block plug-in: load by name, size, negotiate ports, start, run, terminate,
// with the call order enforced and every host or block error turned into a HostError. Part of the public
// API (library selftune_host, CMake target selftune::host); docs/api.md shows it in a user's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "selftune/errors.hpp"
#include "selftune/export.hpp"

// The plug-in interface's opaque instance record, array and per-step view (include/selftune/sfunction.h).
struct SimStruct;
struct mxArray;
struct StStepView;

namespace selftune {

// Where plug-ins are looked for, first match wins. With dirs given: those folders only. Otherwise the
// folders listed in the environment variable SELFTUNE_BLOCK_PATH (colon-separated) when it is set;
// otherwise the folder of the running executable (the build tree keeps the plug-ins next to selftune),
// then the installed plug-in folder found relative to the host library itself
// (<folder of libselftune_host.so>/selftune/blocks), so an installation works wherever it is moved.
struct SELFTUNE_API SearchPath {
    std::vector<std::string> dirs;
    std::vector<std::string> resolved() const;
};

// The file of the plug-in that a Block of that name would load, found through the search path and opened to
// check that it is one; throws HostError as Block does (no such block in the path, not a plug-in).
SELFTUNE_API std::string locate_block(const std::string& name, const SearchPath& path = {});

// The installed plug-in folder relative to the loaded host library; empty when it cannot be located.
SELFTUNE_API std::string installed_block_dir();

// How the host drives a block.
struct HostSettings {
    bool entry_point_only = false; // outputs and update through the entry point even when the plug-in
                                   // gives per-step functions
};

enum class DeclaredForm { Width, Dimensions, DimensionsDouble };
SELFTUNE_API const char* port_form_name(DeclaredForm f);

struct PortInfo {
    int width = 0;
    int num_dims = -1;
    std::vector<int> dims;
    int frame = -1;
    int data_type = -1;
    int complexity = -1;
};

// What the block declared at sizing (and, after start, its sample time).
struct BlockInfo {
    std::string name;
    std::string path;
    int dialog_parameters = 0;
    int continuous_states = 0;
    int discrete_states = 0;
    int input_width = 0;
    int output_width = 0;
    bool direct_feedthrough = false;
    bool contiguous_input = false;
    DeclaredForm port_form = DeclaredForm::Width;
    PortInfo input, output;
    uint32_t options = 0;
    int sample_times = 0;
    double sample_period = 0.0;
    double sample_offset = 0.0;
    bool negotiates_ports = false;
    bool has_state = false; // defines initial conditions and update
    std::vector<bool> tunable;
};

enum class Phase { Sized, Negotiated, Started, Running, Terminated };

// A dialog parameter: an array of doubles (empty allowed, and rejected by the block at sizing).
using ParamValue = std::vector<double>;

// One instance of a block. The calls come in the order the plug-in interface specifies; a call out of order
// throws HostError and leaves the instance as it was:
//   Block b(name, params);       sizing (registration)
//   b.negotiate();               port negotiation (or the propose_* calls); may be left out
//   b.start();                   sample times, once
//   b.initialize();              initial conditions; again (restart) to begin a new run
//   per step: write b.input(), b.outputs(), read b.output(), then b.update() for a block with state
//   b.terminate();               once (the destructor does it when not done)
// Block::open does the first four; step() does one step. Neither allocates nor makes a virtual call per
// step: input() and output() are views of the port buffers, outputs() and update() one call into the plug-in.
// An instance is used from one thread at a time; instances are independent of each other.
class SELFTUNE_API Block {
public:
    // Loads the plug-in `name` from the search path, checks its name and sizes it with `params`
    // (flag 0). Throws HostError with a message of its own for each failure.
    Block(const std::string& name, std::vector<ParamValue> params, const SearchPath& path = {},
          const HostSettings& settings = {});
    // A block loaded, sized, negotiated, started and initialised: ready for its first step.
    static Block open(const std::string& name, std::vector<ParamValue> params = {}, const SearchPath& path = {});
    Block(Block&&) noexcept;
    Block& operator=(Block&&) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    // Port negotiation, for blocks that define it, between sizing and start. Each proposal must keep
    // the declared width; the host supports double data only.
    void propose_input_dims(const std::vector<int>& dims);
    void propose_output_dims(const std::vector<int>& dims);
    void propose_input_frame(int frame);
    void propose_input_type(int type);
    void propose_output_type(int type);
    void set_default_types();
    // The host's own negotiation: a vector of the declared width, not frame-based, double.
    void negotiate();

    void start();      // sample times
    void initialize(); // initial conditions; again to restart a run
    std::span<double> input() { return in_; }
    // The per-step calls: a phase check inline, then the call into the plug-in and one look at the error
    // status.
    void outputs() {
        if (phase_ != Phase::Running) [[unlikely]]
            out_of_order("outputs", "needs initial conditions first");
        step_call(kOutputsFlag, outputs_method_, "outputs");
        output_since_update_ = true;
    }
    std::span<const double> output() const { return out_; }
    void update() {
        if (!info_.has_state) [[unlikely]]
            no_state();
        if (phase_ != Phase::Running || !output_since_update_) [[unlikely]]
            out_of_order("update", "follows the outputs of the same step");
        step_call(kUpdateFlag, update_method_, "update");
        output_since_update_ = false;
    }
    void terminate();

    // One step: copies `in` (exactly the input width, else HostError) to the input port, runs the outputs
    // and, for a block with state, the update; returns the output port.
    std::span<const double> step(std::span<const double> in) {
        if (in.size() != in_.size()) wrong_input_size(in.size());
        for (size_t i = 0; i < in.size(); ++i) in_[i] = in[i];
        outputs();
        if (info_.has_state) update();
        return out_;
    }
    // Starts a new run from the initial conditions (initialize again).
    void restart() { initialize(); }

    // A new value for dialog parameter `index`; read by the next output or update. Refused for a
    // parameter declared non-tunable once the block is sized, for an empty value, and for a value the
    // block's own parameter rules refuse (the message sizing would give; the old value stays).
    void set_param(int index, ParamValue value);

    // The current value of dialog parameter `index` (as given at sizing or by set_param).
    std::span<const double> param(int index) const;
    int num_params() const { return static_cast<int>(params_.size()); }

    const BlockInfo& info() const { return info_; }
    Phase phase() const { return phase_; }
    std::span<const double> states() const;

private:
    static constexpr double kOutputsFlag = 104.0, kUpdateFlag = 105.0; // ST_FLAG_OUTPUTS, ST_FLAG_UPDATE
    // The call is marked as under way (so that a plug-in ending the process is reported) and an exception
    // out of the plug-in becomes a HostError.
    void step_call(double flag, void (*method)(SimStruct*, const StStepView*, const void*), const char* what);
    [[noreturn]] void no_state() const;
    void call(int flag, const char* what);
    // One call of the entry point, marked as under way (host/call_guard.hpp); an exception thrown out of
    // the plug-in becomes a HostError naming the block and the call (plugin_threw, from a handler).
    void invoke(int nlhs, const char* what);
    [[noreturn, gnu::cold]] void plugin_threw(const char* what) const;
    void check_ports_after(const char* what) const;
    void check_error(const char* what) {
        if (S_error_pending()) report_error(what);
    }
    bool S_error_pending() const;
    [[noreturn]] void report_error(const char* what);
    void require(bool ok, const char* what, const char* when) const {
        if (!ok) out_of_order(what, when);
    }
    [[noreturn]] void out_of_order(const char* what, const char* when) const;
    [[noreturn]] void wrong_input_size(size_t got) const;
    void read_declaration();
    void propose(int flag, const char* what);
    void propose_dims(bool input, const std::vector<int>& dims);

    std::shared_ptr<void> lib_;
    void (*entry_)(int, mxArray**, int, const mxArray**) = nullptr;
    std::unique_ptr<SimStruct> S_;
    std::vector<std::unique_ptr<mxArray>> params_;
    std::unique_ptr<mxArray> slot_, time_, state_, input_arg_, flag_;
    // The entry point's arguments, built once: they point at the arrays above, which move with the handle.
    mxArray* plhs_[1] = {nullptr};
    const mxArray* prhs_[4] = {nullptr, nullptr, nullptr, nullptr};
    double* flag_pr_ = nullptr;
    const bool* error_pending_ = nullptr;
    // The plug-in's per-step functions, or null for the entry point, and the view they are handed.
    void (*outputs_method_)(SimStruct*, const StStepView*, const void*) = nullptr;
    void (*update_method_)(SimStruct*, const StStepView*, const void*) = nullptr;
    const void* method_block_ = nullptr;
    const StStepView* view_ = nullptr;
    BlockInfo info_;
    Phase phase_ = Phase::Sized;
    bool output_since_update_ = false;
    std::span<double> in_;
    std::span<double> out_;
};

} // namespace selftune
