// MATLAB names for the result columns (the same in the simulator and in the .mat module).
#include <set>

#include "output/mat_file.hpp"

namespace selftune::sim {

namespace {

constexpr std::size_t kMaxName = 63; // MATLAB's namelengthmax

bool is_keyword(const std::string& s) {
    static const std::set<std::string> keywords = {
        "break", "case", "catch", "classdef", "continue", "else", "elseif", "end", "for", "function",
        "global", "if", "otherwise", "parfor", "persistent", "return", "spmd", "switch", "try", "while"};
    return keywords.count(s) > 0;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

const std::vector<std::string>& mat_reserved_names() {
    static const std::vector<std::string> reserved = {"columns", "variables", "summary"};
    return reserved;
}

// Works in input order, so the earlier column keeps the plain name: "y.1" and then "y_1" give
// "y_1" and "y_1_2". The reserved names count as taken from the start, which turns a column
// "summary" into "summary_2".
std::vector<std::string> mat_variable_names(const std::vector<std::string>& names, const std::vector<std::string>& reserved) {
    std::set<std::string> taken(reserved.begin(), reserved.end());
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        std::string v;
        for (char c : name) v.push_back(is_letter(c) || (c >= '0' && c <= '9') || c == '_' ? c : '_');
        // An empty name becomes "x", "2nd" becomes "x2nd" and "end" becomes "xend". The prefix
        // goes on before the cut below, so that it counts towards the length.
        if (v.empty() || !is_letter(v[0]) || is_keyword(v)) v = "x" + v;
        if (v.size() > kMaxName) v.resize(kMaxName);
        if (taken.count(v)) {
            for (int i = 2;; ++i) {
                const std::string suffix = "_" + std::to_string(i);
                // Shortens v to make room for the suffix: of 63 characters, 61 stay before "_2"
                // and 60 before "_10".
                std::string c = v.substr(0, kMaxName - suffix.size()) + suffix;
                if (!taken.count(c)) {
                    v = c;
                    break;
                }
            }
        }
        taken.insert(v);
        out.push_back(v);
    }
    return out;
}

} // namespace selftune::sim
