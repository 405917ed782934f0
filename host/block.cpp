// The block handle: drives a plug-in through the entry point in the host's call order, validates what it
// declares, and reports every failure in words that name the block.
#include "block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "call_guard.hpp"
#include "loader.hpp"
#include "messages.hpp"
#include "record.hpp"
#include "sizing_faults.hpp"
#include "selftune/version.hpp"

namespace selftune {

namespace {
// 1 << 20 is 1,048,576. The same bound limits port widths, the discrete state count and the
// running product of a dimension list, so a count that passes it can be cast to size_t and
// allocated.
constexpr int kMaxWidth = 1 << 20; // no port or state vector of a block comes near this

std::unique_ptr<mxArray> scalar(double v) {
    auto a = std::make_unique<mxArray>();
    a->assign({v});
    return a;
}

// Seventeen significant digits are enough for any double to read back unchanged, so a refused
// value is reported exactly: 0.1 prints as 0.10000000000000001.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A bound as people write it (1e-09), not to the last digit.
std::string short_number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Copies the port's attributes into the form that info_ publishes. The copy does not follow the
// record, so propose() takes a fresh one after each accepted answer.
PortInfo port_info(const host::PortRecord& p) {
    PortInfo i;
    i.width = p.width;
    i.num_dims = p.num_dims;
    i.dims = p.dims;
    i.frame = p.frame;
    i.data_type = p.data_type;
    i.complexity = p.complexity;
    return i;
}

constexpr int kMaxDims = 32; // as many dimensions as a port's record can list

// Joins the sizes for a message: {2, 3} gives "2x3", and an empty list gives "".
std::string dims_text(const std::vector<int>& dims) {
    std::string t;
    for (int d : dims) t += (t.empty() ? "" : "x") + std::to_string(d);
    return t;
}

// What is wrong with a port's dimension record, or "" when it holds the port's width: not yet fixed
// (-1), or 1 to kMaxDims dimensions, listed, none negative, whose product is the width. The product is
// formed in 64 bits and stops growing past the largest width, so no declared number is ever multiplied
// into an overflow, allocated or indexed.
std::string dims_problem(const host::PortRecord& p) {
    // A port declared by width has no dimension record to judge, and -1 is a legitimate answer
    // until negotiation settles it.
    if (!p.dims_declared || p.num_dims == -1) return "";
    if (p.num_dims < 1 || p.num_dims > kMaxDims)
        return "has " + std::to_string(p.num_dims) + " dimensions (1 to " + std::to_string(kMaxDims) +
               ", or -1 while not yet fixed)";
    // The count and the list are separate declarations and may disagree. The loop below walks the
    // list itself, so it never trusts num_dims as an index.
    if (p.dims.size() != static_cast<size_t>(p.num_dims))
        return "has " + std::to_string(p.num_dims) + " dimensions but no list of them";
    long long product = 1;
    for (int d : p.dims) {
        if (d < 0) return dims_text(p.dims) + " has a negative dimension";
        // For {2048, 1024} the product 2,097,152 is above the limit and is held at 1,048,577,
        // which no accepted width equals. The next factor is an int, so the multiplication still
        // fits in 64 bits, and a later 0 still brings the product to 0.
        product = product * d > kMaxWidth ? kMaxWidth + 1LL : product * d;
    }
    if (product != p.width) return dims_text(p.dims) + " does not hold its width " + std::to_string(p.width);
    return "";
}

// These phrases are written to fit inside the parenthesis of out_of_order's message. The return
// after the switch is reached only by a value that is none of the enumerators.
const char* phase_name(Phase p) {
    switch (p) {
    case Phase::Sized: return "after sizing";
    case Phase::Negotiated: return "during port negotiation";
    case Phase::Started: return "after the sample times";
    case Phase::Running: return "while running";
    case Phase::Terminated: return "after terminate";
    }
    return "";
}
} // namespace

const char* port_form_name(DeclaredForm f) {
    switch (f) {
    case DeclaredForm::Width: return "width";
    case DeclaredForm::Dimensions: return "dimensions";
    case DeclaredForm::DimensionsDouble: return "dimensions-double";
    }
    return "";
}

// The function-try-block also covers member initialisation. When its handler runs the members are
// already destroyed, so the handler may use the parameter name but not info_. A constructor that
// throws gets no destructor call either, so a plug-in refused here is not sent a terminate call.
Block::Block(const std::string& name, std::vector<ParamValue> params, const SearchPath& path,
             const HostSettings& settings) try {
    host::Plugin plugin = [&] {
        try {
            return host::load_plugin(name, path);
        } catch (const HostError& e) {
            // A load failure gets its own site, "loading". Because that site names the block, the
            // handler at the end of the constructor passes the error on without relabelling it as
            // a sizing error.
            throw HostError(e.what(), ErrorSite{{}, name, "loading"});
        }
    }();
    lib_ = plugin.handle;
    entry_ = plugin.entry;
    info_.name = name;
    info_.path = plugin.path;

    S_ = std::make_unique<SimStruct>();
    // A plain pointer to the heap record that S_ owns. Moving the Block moves ownership and leaves
    // the record where it is, so this pointer and the others into it stay valid.
    view_ = S_.get();
    S_->loaded_name = name;
    // When faults are set, they are planted in the record before the plug-in's first call, so that
    // sizing meets refused ports or an error that is already pending.
    const host::SizingFaults* faults = host::current_sizing_faults();
    if (faults) {
        S_->refuse_ports = faults->refuse_ports;
        if (faults->pending_error) S_->error = *faults->pending_error;
    }
    for (auto& v : params) {
        auto a = std::make_unique<mxArray>();
        a->assign(std::move(v));
        // The record keeps plain pointers while params_ owns the arrays. Each array has its own
        // heap allocation, so neither the growth of params_ nor a move of the Block changes its
        // address, and set_param can change a value in place.
        S_->params.push_back(a.get());
        params_.push_back(std::move(a));
    }
    // Every parameter starts as tunable. read_declaration copies this list after sizing, when the
    // plug-in has had its chance to change it.
    S_->tunable.assign(params_.size(), 1);
    slot_ = std::make_unique<mxArray>();
    // The plug-in receives its instance record through this slot, which is passed as the first
    // left-hand argument of every call to the entry point.
    slot_->record = S_.get();
    time_ = scalar(0.0);
    state_ = std::make_unique<mxArray>();
    input_arg_ = std::make_unique<mxArray>();
    flag_ = scalar(0.0);
    plhs_[0] = slot_.get();
    prhs_[0] = time_.get();
    prhs_[1] = state_.get();
    prhs_[2] = input_arg_.get();
    prhs_[3] = flag_.get();
    // step_call and call write the flag through this pointer, so flag_'s array must keep its
    // storage for the life of the instance.
    flag_pr_ = flag_->pr;
    // step_call reads this flag after each step without looking at the error text. It lives inside
    // the record, so it moves with S_.
    error_pending_ = S_->error.pending_flag();
    // Plug-ins built against 1.0 read the per-step view at the start of the record.
    if (static_cast<StStepView*>(S_.get()) != reinterpret_cast<StStepView*>(S_.get()))
        throw HostError("host: the instance record does not start with its per-step view");

    // Registration: the plug-in declares its name and its sizes.
    host::install_exit_guard();
    // A left-hand count of 1 marks registration; every later entry call passes -1. This uses
    // invoke rather than call because a pending error must wait until the interface version and
    // the block name have been checked.
    invoke(1, "sizing");

    // The version first: a plug-in built against another interface may mean something else by any
    // of its declarations.
    if (!host::loads_interface_version(S_->interface_version))
        throw HostError(name + ": '" + plugin.path + "' " +
                        (S_->interface_version == 0
                             ? std::string("declares no plug-in interface version")
                             : "was built against plug-in interface version " +
                                   host::interface_version_text(S_->interface_version)) +
                        "; this host speaks version " + host::interface_version_text(ST_INTERFACE_VERSION) +
                        " (it loads " + std::to_string(ST_INTERFACE_VERSION_MAJOR) + ".0 to " +
                        host::interface_version_text(ST_INTERFACE_VERSION) + "): rebuild the plug-in against this host");
    if (!S_->block_name.empty() && S_->block_name != name)
        throw HostError(name + ": '" + plugin.path + "' was loaded as '" + name + "' but the block it holds is '" +
                        host::printable(S_->block_name, 80) + "'");
    if (S_->block_name.empty())
        throw HostError(name + ": '" + plugin.path + "' did not register a block name: not a selftune plug-in");
    if (S_->error) {
        // An error with the same text as the planted one is reported as already pending, not as
        // the plug-in's own. An input port count still unset means that sizing stopped before
        // declaring the ports; otherwise sizing went on despite the error.
        if (faults && faults->pending_error && *S_->error == *faults->pending_error)
            throw HostError(name + (S_->num_input_ports == host::kUnset ? ": sizing stopped: an error was already pending: "
                                                                         : ": an error was pending when sizing started: ") +
                            host::printable(*S_->error));
        check_error("sizing");
    }
    // A count of -1 is the record's own "not declared": the plug-in returned from registration without
    // sizing anything.
    if (S_->num_params == host::kUnset)
        throw HostError(name + ": declared no sizes at registration (no dialog-parameter count, no ports)");
    if (S_->num_params < 0)
        throw HostError(name + ": declares " + std::to_string(S_->num_params) + " dialog parameters; a count is at least 0");
    if (S_->num_params != static_cast<int>(params_.size())) {
        throw HostError(name + ": expects " + std::to_string(S_->num_params) + " dialog parameter" +
                        (S_->num_params == 1 ? "" : "s") + ", got " + std::to_string(params_.size()));
    }
    // This must come before the methods are chosen below, because the check for a missing update
    // method reads info_.has_state.
    read_declaration();
    // Per-step methods are optional. With entry_point_only, or when the plug-in gave none, the
    // method pointers are not set here. A step_outputs method is preferred to a method_outputs one
    // when both are present.
    if (!settings.entry_point_only && (S_->step_outputs || S_->method_outputs)) {
        if (S_->step_outputs) {
            outputs_method_ = S_->step_outputs;
            update_method_ = S_->step_update;
        } else {
            // A plug-in of 1.0 reads the view at the start of the record: its methods are called through
            // functions that drop the view argument.
            outputs_method_ = &host::call_method_outputs;
            update_method_ = S_->method_update ? &host::call_method_update : nullptr;
        }
        method_block_ = S_->step_block;
        // Without this refusal, a block with state would have its outputs computed by a direct
        // method while its update had none to call.
        if (info_.has_state && !update_method_)
            throw HostError(name + ": gives a per-step outputs method but none for its update");
    }
} catch (const HostError& e) {
    // Every refusal of the declaration names the block; the error says so beside its text.
    if (!e.block().empty()) throw;
    throw HostError(e.what(), ErrorSite{{}, name, "sizing"});
}

const char* library_version() noexcept { return SELFTUNE_VERSION_STRING; }

// Runs the phases in the one order that their checks accept. If a later stage throws, b is already
// fully constructed, so its destructor sends the terminate call.
Block Block::open(const std::string& name, std::vector<ParamValue> params, const SearchPath& path) {
    Block b(name, std::move(params), path);
    b.negotiate();
    b.start();
    b.initialize();
    return b;
}

// The moved-from block still holds a copy of the entry pointer, but its S_ is null. The destructor
// tests both, so it does not terminate an instance it no longer owns.
Block::Block(Block&&) noexcept = default;

Block& Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        // The instance being replaced ends as every instance does.
        if (S_ && entry_ && phase_ != Phase::Terminated) {
            // The assignment is noexcept, so an error from the old instance's terminate is dropped
            // here; letting it out would end the process.
            try {
                terminate();
            } catch (...) {
            }
        }
        lib_ = std::move(other.lib_);
        entry_ = other.entry_;
        S_ = std::move(other.S_);
        params_ = std::move(other.params_);
        slot_ = std::move(other.slot_);
        time_ = std::move(other.time_);
        state_ = std::move(other.state_);
        input_arg_ = std::move(other.input_arg_);
        flag_ = std::move(other.flag_);
        // These arrays hold plain pointers to the mxArrays whose ownership was moved just above.
        // The arrays themselves did not move, so copying the pointers is enough.
        std::copy(std::begin(other.plhs_), std::end(other.plhs_), std::begin(plhs_));
        std::copy(std::begin(other.prhs_), std::end(other.prhs_), std::begin(prhs_));
        flag_pr_ = other.flag_pr_;
        error_pending_ = other.error_pending_;
        outputs_method_ = other.outputs_method_;
        update_method_ = other.update_method_;
        method_block_ = other.method_block_;
        view_ = other.view_;
        info_ = std::move(other.info_);
        phase_ = other.phase_;
        output_since_update_ = other.output_since_update_;
        in_ = other.in_;
        out_ = other.out_;
        other.entry_ = nullptr;
    }
    return *this;
}

Block::~Block() {
    if (S_ && entry_ && phase_ != Phase::Terminated) {
        // Destructors are noexcept by default, so an error at terminate is swallowed. A caller
        // that wants to see it must call terminate() first, after which the phase test skips this
        // block.
        try {
            terminate();
        } catch (...) {
        }
    }
}

// Checks the whole declaration before publishing any of it in info_ or allocating buffers. It must
// run after sizing and before any step, because the step's spans and view pointers are set at its
// end.
void Block::read_declaration() {
    const SimStruct& S = *S_;
    if (S.num_input_ports != 1 || S.num_output_ports != 1)
        throw HostError(info_.name + ": sizing stopped before both ports were declared (the host refused the port count)");
    // Each port in one of the three forms: a plain width; a dimension record with the frame inherited and
    // no type; a dimension record, not frame-based, double and real. Both ports in the same form.
    auto classify = [&](const host::PortRecord& p, const char* which) {
        // Equal flags mean that both forms were declared or that neither was; exactly one must be.
        if (p.width_declared == p.dims_declared)
            throw HostError(info_.name + ": the " + which + " port is declared " +
                            (p.width_declared ? "both by width and by dimensions" : "neither by width nor by dimensions"));
        if (p.width < 0 || p.width > kMaxWidth)
            throw HostError(info_.name + ": the " + which + " port width " + std::to_string(p.width) +
                            " is out of range");
        if (const std::string problem = dims_problem(p); !problem.empty())
            throw HostError(info_.name + ": the " + which + " port's dimension record " + problem);
        if (p.width_declared) return DeclaredForm::Width;
        // The dimension forms are told apart by frame and type. An inherited frame with no type
        // declared is Dimensions; no frame, double and real is DimensionsDouble. Any other mix is
        // refused with its numbers.
        if (p.frame == ST_FRAME_INHERITED && !p.typed) return DeclaredForm::Dimensions;
        if (p.frame == ST_FRAME_NO && p.data_type == ST_TYPE_DOUBLE && p.complexity == ST_COMPLEX_NO)
            return DeclaredForm::DimensionsDouble;
        throw HostError(info_.name + ": the " + which +
                        " port's dimension record matches no port form (frame " + std::to_string(p.frame) +
                        ", data type " + std::to_string(p.data_type) + ", complexity " +
                        std::to_string(p.complexity) + ")");
    };
    const DeclaredForm in_form = classify(S.in, "input");
    const DeclaredForm out_form = classify(S.out, "output");
    if (in_form != out_form)
        throw HostError(info_.name + ": the input port is declared as '" + port_form_name(in_form) +
                        "' but the output port as '" + port_form_name(out_form) + "'");
    if (S.disc_states < 0 || S.disc_states > kMaxWidth)
        throw HostError(info_.name + ": discrete state count " + std::to_string(S.disc_states) + " is out of range");
    if (S.cont_states != 0)
        throw HostError(info_.name + ": declares " + std::to_string(S.cont_states) +
                        " continuous states; this host runs discrete blocks only");
    if (S.num_sample_times != 1)
        throw HostError(info_.name + ": declares " + std::to_string(S.num_sample_times) +
                        " sample times; exactly one is supported");
    if (!S.options_declared) throw HostError(info_.name + ": sizing ended without declaring the option word");

    info_.dialog_parameters = S.num_params;
    info_.continuous_states = S.cont_states;
    info_.discrete_states = S.disc_states;
    info_.input_width = S.in.width;
    info_.output_width = S.out.width;
    info_.direct_feedthrough = S.in.feedthrough;
    info_.contiguous_input = S.in.contiguous;
    info_.options = S.options;
    info_.sample_times = S.num_sample_times;
    // The methods word is a set of bits. Registering the input-dimension method is what makes a
    // block negotiable, and registering the update method is what gives it state.
    info_.negotiates_ports = (S.methods & ST_METHOD_SET_INPUT_DIMS) != 0;
    info_.has_state = (S.methods & ST_METHOD_UPDATE) != 0;
    info_.tunable.assign(S.tunable.begin(), S.tunable.end());
    info_.input = port_info(S.in);
    info_.output = port_info(S.out);
    info_.port_form = in_form;

    // The widths and the state count were checked above to lie between 0 and 1,048,576, so the
    // casts cannot wrap. These vectors must not be resized afterwards, because in_, out_ and the
    // view point into their storage.
    S_->in.data.assign(static_cast<size_t>(S.in.width), 0.0);
    S_->out.data.assign(static_cast<size_t>(S.out.width), 0.0);
    S_->states.assign(static_cast<size_t>(S.disc_states), 0.0);
    in_ = std::span<double>(S_->in.data);
    out_ = std::span<double>(S_->out.data);
    // Fixed from here to terminate: the per-step view the plug-in reads.
    StStepView& v = *S_;
    v.input = S_->in.data.data();
    v.output = S_->out.data.data();
    // A block without states gets a null pointer here, so a plug-in must go by its own state count
    // before reading.
    v.states = S_->states.empty() ? nullptr : S_->states.data();
    v.params = S_->params.data();
    v.num_params = static_cast<int>(S_->params.size());
}

void Block::out_of_order(const char* what, const char* when) const {
    // Starting a running block, for example, gives the block's name and then "start (sample times)
    // called out of order (while running; it comes once, after sizing)".
    throw HostError(info_.name + ": " + what + " called out of order (" + phase_name(phase_) + "; it " + when + ")",
                    ErrorSite{{}, info_.name, what});
}

bool Block::S_error_pending() const { return static_cast<bool>(S_->error); }

// Needs an error to be pending, since it reads the text at once. The text is copied and the error
// cleared before throwing, so the next call does not report the same failure again. The name is
// put in front only if the plug-in's message does not already begin with it and a colon.
void Block::report_error(const char* what) {
    std::string msg = host::printable(*S_->error);
    S_->error.reset();
    const ErrorSite site{{}, info_.name, what};
    if (msg.rfind(info_.name + ":", 0) == 0) throw HostError(msg, site);
    throw HostError(info_.name + ": " + what + ": " + msg, site);
}

// The per-step call: the guard is two thread-local stores.
void Block::step_call(double flag, void (*method)(SimStruct*, const StStepView*, const void*), const char* what) {
    {
        // The inner braces end the guard before the pending-error test, so that test and its
        // report run outside the plug-in call.
        const host::CallGuard guard(info_.name.c_str(), what);
        try {
            // With a method pointer the step goes straight to the plug-in's function, with no flag
            // or argument arrays. Without one it writes the flag and uses the general entry point.
            // Both routes work on the same instance record and report errors the same way.
            if (method) {
                method(S_.get(), view_, method_block_);
            } else {
                *flag_pr_ = flag;
                entry_(-1, plhs_, 4, prhs_);
            }
        } catch (...) {
            plugin_threw(what);
        }
    }
    if (*error_pending_) [[unlikely]]
        report_error(what);
}

void Block::call(int flag, const char* what) {
    // step_call receives the flag as a double constant while call takes an int. This stops the
    // build if the two sets of values ever differ.
    static_assert(kOutputsFlag == double{ST_FLAG_OUTPUTS} && kUpdateFlag == double{ST_FLAG_UPDATE});
    *flag_pr_ = flag;
    invoke(-1, what);
    check_error(what);
}

// Guards the call and turns exceptions into HostError, but does not look at the pending error;
// that is left to the caller.
void Block::invoke(int nlhs, const char* what) {
    const host::CallGuard guard(info_.name.c_str(), what);
    try {
        entry_(nlhs, plhs_, 4, prhs_);
    } catch (...) {
        plugin_threw(what);
    }
}

void Block::plugin_threw(const char* what) const {
    try {
        // Rethrows the exception being handled in order to sort it by type. This function may
        // therefore be called only from inside a catch block: with no active exception, a bare
        // throw ends the process.
        throw;
    } catch (const std::exception& e) {
        throw HostError(info_.name + ": " + what + ": the plug-in threw an exception: " + host::printable(e.what()),
                        ErrorSite{{}, info_.name, what});
    } catch (...) {
        throw HostError(info_.name + ": " + what + ": the plug-in threw an exception that is not a std::exception",
                        ErrorSite{{}, info_.name, what});
    }
}

void Block::no_state() const { throw HostError(info_.name + ": has no state to update"); }

// The shared path of all proposals. The caller must fill S_->proposal first, since the plug-in is
// given only the flag. The phase and the published port data change only after the answer has
// passed its checks, so a refused answer leaves both as they were.
void Block::propose(int flag, const char* what) {
    require(phase_ == Phase::Sized || phase_ == Phase::Negotiated, what, "belongs between sizing and the sample times");
    if (!info_.negotiates_ports) throw HostError(info_.name + ": does not negotiate its ports (" + what + ")");
    call(flag, what);
    check_ports_after(what);
    phase_ = Phase::Negotiated;
    info_.input = port_info(S_->in);
    info_.output = port_info(S_->out);
}

// A negotiation answer declares port attributes; it changes no count (the host allocated the ports from
// the widths of sizing), and what it declares must still be a record the host can carry.
void Block::check_ports_after(const char* what) const {
    const auto check = [&](const host::PortRecord& p, int width, const char* which) {
        // Compared with the width published at sizing, because the buffers were allocated from it;
        // a larger width would let steps run past their end.
        if (p.width != width)
            throw HostError(info_.name + ": its answer to the " + what + " proposal changes the " + which +
                            " width from " + std::to_string(width) + " to " + std::to_string(p.width) +
                            "; a negotiation answer changes no count");
        if (const std::string problem = dims_problem(p); !problem.empty())
            throw HostError(info_.name + ": after its answer to the " + what + " proposal, the " + which +
                            " port's dimension record " + problem);
        if (p.data_type != ST_TYPE_INHERITED && p.data_type != ST_TYPE_DOUBLE)
            throw HostError(info_.name + ": its answer to the " + what + " proposal declares the " + which +
                            " data type " + std::to_string(p.data_type) + "; this host carries double data only");
    };
    check(S_->in, info_.input_width, "input");
    check(S_->out, info_.output_width, "output");
}

// Returns the number of elements, or -1 for a negative size or a product above the limit: {3, 4}
// gives 12 and {2048, 1024} gives -1. Stopping at the limit keeps every product within 64 bits.
static int dims_width(const std::vector<int>& dims) {
    long long w = 1;
    for (int d : dims) {
        if (d < 0) return -1;
        w *= d;
        if (w > kMaxWidth) return -1;
    }
    return static_cast<int>(w);
}

// A dimension record is proposed only when it holds exactly the declared width: the design reads and
// writes that many elements.
void Block::propose_dims(bool input, const std::vector<int>& dims) {
    const int width = input ? info_.input_width : info_.output_width;
    const char* which = input ? "input" : "output";
    // The test for an empty list is needed because the product of no sizes is 1, which would match
    // a port of width 1.
    if (dims.empty() || dims_width(dims) != width)
        throw HostError(info_.name + ": proposed " + which + " dimensions do not hold its " + std::to_string(width) +
                        " elements");
    S_->proposal.port = 0;
    S_->proposal.dim_list = dims;
    // The pointer must refer to the proposal's own copy of the list, which is why dim_list is
    // assigned first. It stays valid throughout the plug-in's call.
    S_->proposal.dims = StDimsInfo{width, static_cast<int>(dims.size()), S_->proposal.dim_list.data()};
    propose(input ? ST_FLAG_SET_INPUT_DIMS : ST_FLAG_SET_OUTPUT_DIMS,
            input ? "input port dimensions" : "output port dimensions");
}

void Block::propose_input_dims(const std::vector<int>& dims) { propose_dims(true, dims); }
void Block::propose_output_dims(const std::vector<int>& dims) { propose_dims(false, dims); }

void Block::propose_input_frame(int frame) {
    S_->proposal.port = 0;
    S_->proposal.frame = frame;
    propose(ST_FLAG_SET_INPUT_FRAME, "input frame data");
}

void Block::propose_input_type(int type) {
    // Refused before the plug-in is asked, so neither the proposal nor the phase changes.
    if (type != ST_TYPE_DOUBLE) throw HostError(info_.name + ": this host carries double data only");
    S_->proposal.data_type = type;
    propose(ST_FLAG_SET_INPUT_TYPE, "input data type");
}

void Block::propose_output_type(int type) {
    if (type != ST_TYPE_DOUBLE) throw HostError(info_.name + ": this host carries double data only");
    S_->proposal.data_type = type;
    propose(ST_FLAG_SET_OUTPUT_TYPE, "output data type");
}

void Block::set_default_types() { propose(ST_FLAG_SET_DEFAULT_TYPES, "default data types"); }

// Proposes what the host itself uses: one dimension of the declared width ({3} for a width of 3),
// no frames and double data. A block that does not negotiate stays in the Sized phase, which
// start() accepts too.
void Block::negotiate() {
    if (!info_.negotiates_ports) return;
    propose_input_dims({info_.input_width});
    propose_output_dims({info_.output_width});
    propose_input_frame(ST_FRAME_NO);
    propose_input_type(ST_TYPE_DOUBLE);
    propose_output_type(ST_TYPE_DOUBLE);
}

void Block::start() {
    require(phase_ == Phase::Sized || phase_ == Phase::Negotiated, "start (sample times)", "comes once, after sizing");
    call(ST_FLAG_SAMPLE_TIMES, "sample times");
    const double T = S_->period, off = S_->offset;
    const bool inherited = T == ST_INHERITED_SAMPLE_TIME;
    // Testing for a finite value also refuses NaN. The range test that follows is separate so that
    // a period such as 0 gets the plainer message.
    if (!inherited && !(std::isfinite(T) && T > 0.0))
        throw HostError(info_.name + ": sample period " + number(T) +
                        " is neither -1 (inherited) nor finite and positive");
    if (!inherited && !(T >= ST_MIN_SAMPLE_PERIOD && T <= ST_MAX_SAMPLE_PERIOD))
        throw HostError(info_.name + ": sample period " + number(T) + " is outside " +
                        short_number(ST_MIN_SAMPLE_PERIOD) + " s to " + short_number(ST_MAX_SAMPLE_PERIOD) + " s: its step times could not be represented");
    // The offset must lie within one period: with a period of 0.1, an offset of 0.05 is accepted
    // and 0.1 is refused. An inherited period has no length to compare with, so only an offset of
    // 0 is accepted.
    if (!(std::isfinite(off) && off >= 0.0 && (inherited ? off == 0.0 : off < T)))
        throw HostError(info_.name + ": sample offset " + number(off) + " does not fit the sample period " + number(T));
    info_.sample_period = T;
    info_.sample_offset = off;
    phase_ = Phase::Started;
}

// May be repeated while running to restart. The host does not clear the states itself; a block
// with state sets them in its initial-conditions call, and a block without state gets no call.
void Block::initialize() {
    require(phase_ == Phase::Started || phase_ == Phase::Running, "initialize (initial conditions)",
            "comes after the sample times, or again to restart a run");
    if (info_.has_state) call(ST_FLAG_INIT_CONDITIONS, "initial conditions");
    phase_ = Phase::Running;
    output_since_update_ = false;
}

void Block::terminate() {
    require(phase_ != Phase::Terminated, "terminate", "comes once, at the end");
    // Set before the call, so that if the plug-in fails here the destructor does not terminate the
    // instance a second time.
    phase_ = Phase::Terminated;
    call(ST_FLAG_TERMINATE, "terminate");
}

// The index counts from 0 but the messages count from 1, so index 2 is reported as parameter 3.
void Block::set_param(int index, ParamValue value) {
    if (index < 0 || index >= static_cast<int>(params_.size()))
        throw HostError(info_.name + ": has no dialog parameter " + std::to_string(index + 1));
    require(phase_ != Phase::Terminated, "set_param", "needs a block that has not terminated");
    if (value.empty())
        throw HostError(info_.name + ": parameter " + std::to_string(index + 1) +
                        " cannot be made empty: the block reads its first element");
    const bool fixed = index < static_cast<int>(info_.tunable.size()) && !info_.tunable[index];
    mxArray& p = *params_[static_cast<size_t>(index)];
    // The plug-in can judge the new value only once it is in place, so the old one is kept to be
    // put back if the check or the tunable test refuses it.
    ParamValue previous = p.data;
    p.assign(std::move(value));
    try {
        // The block judges the value by the rules it was sized with, so a value it could never take is
        // refused as such (with the message sizing gives), tunable parameter or not; a refused value never
        // reaches a step.
        if (S_->methods & ST_METHOD_CHECK_PARAMETERS) call(ST_FLAG_CHECK_PARAMETERS, "parameter check");
        if (fixed)
            throw HostError(info_.name + ": parameter " + std::to_string(index + 1) +
                            " is not tunable: the block fixed it when it was sized (it sets a size or the sample "
                            "period), so it cannot change");
    } catch (...) {
        p.assign(std::move(previous));
        throw;
    }
}

// A view of the live states, not a copy, so later updates show through it. It must not outlive the
// block.
std::span<const double> Block::states() const { return S_->states; }

// A view of the stored parameter. set_param replaces the data behind it, so fetch it again after a
// change.
std::span<const double> Block::param(int index) const {
    if (index < 0 || index >= static_cast<int>(params_.size()))
        throw HostError(info_.name + ": has no dialog parameter " + std::to_string(index + 1));
    return params_[static_cast<size_t>(index)]->data;
}

void Block::wrong_input_size(size_t got) const {
    throw HostError(info_.name + ": step: expects " + std::to_string(in_.size()) + " input values, got " +
                    std::to_string(got));
}

} // namespace selftune
