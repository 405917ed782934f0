// The configuration text an FMU carries, its instantiation token, and the model it names.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "file_text.hpp"
#include "fmu_model.hpp"
#include "scenario_models.hpp"

namespace selftune::fmi {

// Turns a model configuration into text and back, and builds the model such a text describes. The
// exporter writes the text with config_text and hashes it with instantiation_token; parse_config
// reads it back, and make_model dispatches on its kind. For a loop half the same hash also ties
// the configuration to its scenario file, so changing the hash or the text format breaks the match
// with FMUs already exported.
std::unique_ptr<Model> make_block_model(const std::string& block, const std::vector<std::string>& names,
                                        const std::vector<double>& params,
                                        const std::string& block_dir);

// Parameters are written in index order, and parse_config restores them in line order. A parameter
// Kp of 0.5 becomes the line "param Kp 0x1p-1".
std::string config_text(const ModelConfig& c) {
    std::string s = "# selftune FMU configuration\nkind " + c.kind + "\n";
    if (!c.block.empty()) s += "block " + c.block + "\n";
    if (!c.scenario_digest.empty()) s += "scenario " + c.scenario_digest + "\n";
    for (size_t i = 0; i < c.params.size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %a\n", c.params[i]); // hexadecimal: reads back to the same double
        s += "param " + c.param_names.at(i) + buf;
    }
    return s;
}

ModelConfig parse_config(const std::string& text) {
    ModelConfig c;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // Skipped lines still count, so an error names the line as an editor shows it.
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        // A line without a space is all key, with an empty value.
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "kind") {
            c.kind = value;
        } else if (key == "block") {
            c.block = value;
        } else if (key == "scenario") {
            c.scenario_digest = value;
        } else if (key == "param") {
            // The name ends at the first space, so a name containing one would leave text in front
            // of the number and be refused.
            const size_t gap = value.find(' ');
            c.param_names.push_back(value.substr(0, gap));
            value = gap == std::string::npos ? "" : value.substr(gap + 1);
            // strtod sets errno on a range error but does not clear it on success, so an old value
            // must be removed first.
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // The empty check is needed because strtod on an empty string stops at the terminator,
            // which would otherwise look like a complete number.
            if (value.empty() || *end != '\0' || errno == ERANGE)
                throw std::runtime_error(std::string(kConfigFile) + ": line " + std::to_string(lineno) +
                                         ": '" + value + "' is not a number");
            c.params.push_back(v);
        } else {
            throw std::runtime_error(std::string(kConfigFile) + ": line " + std::to_string(lineno) +
                                     ": unknown key '" + key + "'");
        }
    }
    // Checked after the loop, so a text with no kind line is refused here too, with an empty kind
    // in the message.
    if (c.kind != "block" && c.kind != "controller" && c.kind != "process")
        throw std::runtime_error(std::string(kConfigFile) + ": unknown model kind '" + c.kind + "'");
    if (c.kind == "block" && c.block.empty()) throw std::runtime_error(std::string(kConfigFile) + ": no block named");
    return c;
}

std::string instantiation_token(const std::string& text) {
    // Two FNV-1a hashes of the text, laid out as a GUID in braces.
    uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    // Bytes are taken as unsigned; a negative char would be sign-extended and flip the upper bits
    // of the hash.
    for (unsigned char ch : text) {
        h1 = (h1 ^ ch) * 0x100000001b3ull;
        h2 = (h2 ^ ch) * 0x100000001b3ull;
        // The extra shift makes the second hash a different function from the first, not just the
        // same one from another seed.
        h2 ^= h2 >> 29;
    }
    char buf[48];
    // The first hash fills the first three groups (32, 16 and 16 bits) and the second the last two
    // (16 and 48), so no bit is dropped. An empty text gives the two seeds:
    // {cbf29ce4-8422-2325-8422-2325cbf29ce4}.
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xffff), static_cast<unsigned>(h1 & 0xffff),
                  static_cast<unsigned>(h2 >> 48), static_cast<unsigned long long>(h2 & 0xffffffffffffull));
    return buf;
}

std::unique_ptr<Model> make_model(const ModelConfig& c, const std::string& block_dir, const std::string& resources_dir) {
    if (c.kind == "block") return make_block_model(c.block, c.param_names, c.params, block_dir);
    const std::string path = resources_dir + "/" + kScenarioFile;
    const std::string text = read_file_text(path);
    if (instantiation_token(text) != c.scenario_digest)
        throw std::runtime_error(path + " is not the scenario this FMU was exported with");
    // For a configuration from parse_config, a kind that is neither block nor controller can only
    // be process.
    return make_scenario_model(c.kind == "controller" ? LoopHalf::Controller : LoopHalf::Plant, text,
                               c.param_names, c.params, block_dir);
}

} // namespace selftune::fmi
