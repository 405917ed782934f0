// One block as an FMU's model: its plug-in run through the host exactly as `selftune run` runs it, its
// dialog parameters checked by sizing the block with the new value.
#include <cmath>
#include <optional>
#include <stdexcept>

#include "fmu_model.hpp"
#include "selftune/block.hpp"

namespace selftune::fmi {

namespace {

// Each double becomes a parameter of its own with a single value, so an FMU parameter index is
// also the block's dialog parameter index.
std::vector<ParamValue> as_params(std::span<const double> v) {
    std::vector<ParamValue> p;
    for (double x : v) p.push_back({x});
    return p;
}

class BlockModel final : public Model {
public:
    // Runs a temporary block as far as start() only to read its widths, states and sample period
    // into layout_. That block is dropped at the end, and block_ stays empty until start(). path_
    // must be set before sized(), which reads it.
    BlockModel(const std::string& block, const std::vector<std::string>& names, const std::vector<double>& params,
               const std::string& block_dir)
        : name_(block) {
        path_.dirs = {block_dir};
        Block b = sized(params);
        b.negotiate();
        b.start(); // the sample period is declared with the sample times
        const BlockInfo& i = b.info();
        if (i.dialog_parameters != static_cast<int>(params.size()))
            throw std::runtime_error(name_ + ": the FMU holds " + std::to_string(params.size()) +
                                     " parameter values, the block takes " + std::to_string(i.dialog_parameters));
        for (size_t k = 0; k < params.size(); ++k) {
            ModelParameter p;
            // A parameter without a name gets its one-based position: with two names and three
            // values, the third is called p3. A tunable list that is too short likewise means not
            // tunable.
            p.name = k < names.size() ? names[k] : "p" + std::to_string(k + 1);
            p.start = params[k];
            p.tunable = k < i.tunable.size() && i.tunable[k];
            layout_.parameters.push_back(p);
        }
        layout_.inputs.resize(static_cast<size_t>(i.input_width));
        layout_.outputs.resize(static_cast<size_t>(i.output_width));
        layout_.period = i.sample_period;
        layout_.model_name = name_;
        states_ = i.discrete_states;
    }

    const ModelLayout& layout() const override { return layout_; }

    // Tries the value on a throwaway block, so the running one is not disturbed by a refusal. An
    // index outside params throws from at().
    void check_parameter(size_t index, double value, std::span<const double> params) override {
        std::vector<double> probe(params.begin(), params.end());
        probe.at(index) = value;
        // The block checks its dialog parameters when it is sized: its own message refuses the value.
        Block b = sized(probe);
        const BlockInfo& i = b.info();
        // The importer has already read the widths from the model description, so a value that
        // alters them or the state count is refused even if the block itself accepts it.
        if (i.input_width != static_cast<int>(layout_.inputs.size()) ||
            i.output_width != static_cast<int>(layout_.outputs.size()) || i.discrete_states != states_)
            throw std::runtime_error(name_ + ": parameter " + layout_.parameters.at(index).name + " = " +
                                     std::to_string(value) +
                                     " changes the block's port widths or states, which this FMU fixed at export; "
                                     "export the block again with the new value");
    }

    void start(std::span<const double> params) override {
        // The old block is destroyed before the new one is sized, so the two never exist side by
        // side. If sizing throws, block_ stays empty and running() refuses further calls.
        block_.reset();
        block_.emplace(sized(std::vector<double>(params.begin(), params.end())));
        block_->negotiate();
        block_->start();
        block_->initialize();
    }

    void tune(size_t index, double value) override {
        // Before start() there is nothing to tune and the call does nothing; start() is handed the
        // full parameter set.
        if (block_) block_->set_param(static_cast<int>(index), {value});
    }

    void outputs(std::span<const double> in, std::span<double> out) override {
        Block& b = running();
        // Neither copy checks lengths: in must not be longer than the block's input, and out must
        // have room for its whole output. The layout's widths give both sizes.
        std::copy(in.begin(), in.end(), b.input().begin());
        b.outputs();
        const auto y = b.output();
        std::copy(y.begin(), y.end(), out.begin());
    }

    void update() override {
        Block& b = running();
        if (b.info().has_state) b.update();
    }

    void terminate() override {
        if (block_) {
            // The block is taken out of block_ first, so block_ is already empty if terminate()
            // throws, and a second call does nothing. Moving alone would leave the optional
            // engaged, hence the reset.
            Block b = std::move(*block_);
            block_.reset();
            b.terminate();
        }
    }

private:
    Block sized(const std::vector<double>& params) const { return Block(name_, as_params(params), path_); }
    Block& running() {
        if (!block_) throw std::runtime_error(name_ + ": the block has not been started");
        return *block_;
    }

    std::string name_;
    SearchPath path_;
    ModelLayout layout_;
    int states_ = 0;
    // Engaged from start() until terminate(). outputs() and update() reach it through running(),
    // which throws when it is empty.
    std::optional<Block> block_;
};

} // namespace

std::unique_ptr<Model> make_block_model(const std::string& block, const std::vector<std::string>& names,
                                        const std::vector<double>& params, const std::string& block_dir) {
    return std::make_unique<BlockModel>(block, names, params, block_dir);
}

} // namespace selftune::fmi
