// The public catalogue (include/selftune/catalogue.hpp): each descriptor of the registry as plain data.
#include "selftune/catalogue.hpp"

#include <cmath>

#include "catalogue.hpp"
#include "param_rules.hpp"
#include "registry.hpp"

namespace selftune::catalogue {

// Copies each registered descriptor into an Entry of plain strings and numbers, and answers size
// and name questions for given parameters. An Entry keeps a pointer to its descriptor, so the
// descriptor must outlive it. The methods ending in _for pass their arguments through checked()
// before they ask the internal catalogue. The functions that take a Block look up its descriptor
// by name and read the parameters from the block itself.
const char* kind_name(ParameterKind k) {
    switch (k) {
    case ParameterKind::FiniteReal: return "finite_real";
    case ParameterKind::SamplePeriod: return "sample_period";
    case ParameterKind::Count: return "count";
    case ParameterKind::Real: break;
    }
    return "real";
}

Entry::Entry(const BlockDescriptor& d) : d_(&d) {
    name = d.name;
    family = family_name(d.family);
    // Optional texts may be null in the descriptor; constructing a std::string from a null pointer
    // is undefined, hence the empty string.
    summary = d.summary ? d.summary : "";
    is_law = d.stateful();
    for (int i = 0; i < d.num_params; ++i) {
        const ParamInfo& p = d.params[i];
        Parameter q;
        q.name = p.name;
        switch (p.kind) {
        case ParamKind::Real: q.kind = ParameterKind::Real; break;
        case ParamKind::FiniteReal: q.kind = ParameterKind::FiniteReal; break;
        case ParamKind::SamplePeriod: q.kind = ParameterKind::SamplePeriod; break;
        case ParamKind::Count: q.kind = ParameterKind::Count; break;
        }
        q.tunable = param_tunable(p);
        // The limits are copied for counts alone; for the other kinds min and max keep their
        // defaults.
        if (p.kind == ParamKind::Count) {
            q.min = p.min;
            q.max = p.max;
        }
        q.meaning = p.meaning ? p.meaning : "";
        parameters.push_back(std::move(q));
    }
    // What does not depend on the parameters, as `selftune blocks --json` gives it.
    const std::vector<double> none = first_elements(d, {});
    const bool fixed_inputs = !d.input_width_fn;
    if (fixed_inputs) input_width = d.input_width;
    input_width_rule = d.input_width_text ? d.input_width_text : "";
    output_width = d.output_width;
    if (!d.num_states_fn) discrete_states = d.num_states;
    discrete_states_rule = d.num_states_text ? d.num_states_text : "";
    // Both conditions are needed: without a fixed width the number of names is unknown, and a name
    // function may depend on the parameters.
    if (fixed_inputs && !d.input_name_fn) input_names = ::selftune::input_names(d, none);
    if (!d.output_name_fn) output_names = ::selftune::output_names(d, none);
    ::selftune::LawFit fit;
    if (const BlockDescriptor* l = law_meant_for(d, &fit)) {
        LawFit lf;
        lf.law = l->name;
        // Walks the law's parameters and not the map, which is sorted by name and would put nP
        // before nR.
        for (int i = 0; i < l->num_params; ++i)
            if (auto it = fit.degrees.find(l->params[i].name); it != fit.degrees.end())
                lf.degrees.emplace_back(it->first, static_cast<int>(it->second));
        law = std::move(lf);
    }
}

std::vector<double> Entry::checked(const std::vector<double>& params) const {
    const size_t n = static_cast<size_t>(d_->num_params);
    std::vector<const double*> values(n, nullptr);
    std::vector<size_t> counts(n, 0);
    for (size_t i = 0; i < n && i < params.size(); ++i) {
        // Each value is handed over as an array of one element. A parameter the caller left out
        // stays a null pointer with count 0, so check_params decides whether it may be missing.
        values[i] = &params[i];
        counts[i] = 1;
    }
    if (params.size() > n)
        throw HostError(name + ": expects " + std::to_string(n) + " dialog parameter" + (n == 1 ? "" : "s") + ", got " +
                        std::to_string(params.size()));
    char msg[512];
    if (!check_params(*d_, values.data(), counts.data(), msg, sizeof msg)) throw HostError(msg);
    std::vector<double> p = params;
    // Reached after the check has passed; parameters left out become NaN.
    p.resize(n, NAN);
    return p;
}

int Entry::input_width_for(const std::vector<double>& params) const {
    return catalogue_input_width(*d_, checked(params));
}
int Entry::discrete_states_for(const std::vector<double>& params) const {
    return catalogue_num_states(*d_, checked(params));
}
std::vector<std::string> Entry::input_names_for(const std::vector<double>& params) const {
    return ::selftune::input_names(*d_, checked(params));
}
std::vector<std::string> Entry::output_names_for(const std::vector<double>& params) const {
    return ::selftune::output_names(*d_, checked(params));
}

const std::vector<Entry>& entries() {
    // Built at the first call and unchanged afterwards, so the pointers that find() returns stay
    // valid.
    static const std::vector<Entry> all = [] {
        std::vector<Entry> v;
        for (const BlockDescriptor* d : registry()) v.emplace_back(*d);
        return v;
    }();
    return all;
}

const Entry* find(std::string_view name) {
    for (const Entry& e : entries())
        if (e.name == name) return &e;
    return nullptr;
}

namespace {
const BlockDescriptor& descriptor_of(const Block& b) {
    const BlockDescriptor* d = find_block(b.info().name);
    // A Block can exist without being in the registry; its names cannot be derived then, so this
    // throws.
    if (!d) throw HostError(b.info().name + ": not a block of the catalogue: its element names are unknown");
    return *d;
}
std::vector<double> params_of(const Block& b) {
    std::vector<std::vector<double>> p;
    for (int i = 0; i < b.num_params(); ++i) {
        // A parameter may have several elements; first_elements keeps the first of each.
        auto v = b.param(i);
        p.emplace_back(v.begin(), v.end());
    }
    return first_elements(descriptor_of(b), p);
}
} // namespace

std::vector<std::string> input_names(const Block& b) { return ::selftune::input_names(descriptor_of(b), params_of(b)); }
std::vector<std::string> output_names(const Block& b) {
    return ::selftune::output_names(descriptor_of(b), params_of(b));
}

} // namespace selftune::catalogue
