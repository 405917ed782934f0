// Element names and sizes of the registered blocks, for the command line and the simulator's wiring.
#include "catalogue.hpp"

#include <cmath>

namespace selftune {

std::vector<double> first_elements(const BlockDescriptor& b, const std::vector<std::vector<double>>& params) {
    std::vector<double> p(kMaxParams, NAN);
    for (size_t i = 0; i < params.size() && i < p.size() && static_cast<int>(i) < b.num_params; ++i)
        if (!params[i].empty()) p[i] = params[i][0];
    return p;
}

int catalogue_input_width(const BlockDescriptor& b, const std::vector<double>& p) {
    return b.input_width_fn ? b.input_width_fn(p.data()) : b.input_width;
}
int catalogue_num_states(const BlockDescriptor& b, const std::vector<double>& p) {
    return b.num_states_fn ? b.num_states_fn(p.data()) : b.num_states;
}

static std::vector<std::string> names(const char* const* fixed, NameFn fn, int width, const std::vector<double>& p) {
    std::vector<std::string> out;
    for (int i = 0; i < width; ++i) {
        if (fn) {
            char buf[32] = {};
            fn(p.data(), i, buf, sizeof buf);
            out.emplace_back(buf);
        } else if (fixed) {
            out.emplace_back(fixed[i]);
        } else {
            out.emplace_back("x" + std::to_string(i));
        }
    }
    return out;
}

std::vector<std::string> input_names(const BlockDescriptor& b, const std::vector<double>& p) {
    return names(b.input_names, b.input_name_fn, catalogue_input_width(b, p), p);
}
std::vector<std::string> output_names(const BlockDescriptor& b, const std::vector<double>& p) {
    return names(b.output_names, b.output_name_fn, b.output_width, p);
}

std::string input_width_text(const BlockDescriptor& b) {
    if (b.input_width_text) return b.input_width_text;
    return std::to_string(b.input_width);
}

std::string parameter_list(const BlockDescriptor& b) {
    if (b.num_params == 0) return "-";
    std::string s;
    for (int i = 0; i < b.num_params; ++i) {
        if (i) s += ",";
        s += b.params ? b.params[i].name : ("p" + std::to_string(i + 1));
    }
    return s;
}

} // namespace selftune
