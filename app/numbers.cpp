// Reading and printing the numbers of the command line: %.17g out, strtod-style numbers in.
#include "numbers.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace selftune::cli {

std::optional<double> parse_number(const std::string& text) {
    // strtod would skip leading blanks and stop at an embedded NUL; a number is the whole text.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (end != s + text.size()) return std::nullopt;
    return v; // overflow gives +-inf, as the text asked for a number that large
}

std::string parse_line(const std::string& line, std::vector<double>& out) {
    out.clear();
    std::string token;
    bool after_comma = false; // a comma must stand between two numbers
    auto flush = [&](bool at_comma) -> std::string {
        if (token.empty()) {
            if (at_comma) return "empty field before ','";
            return {};
        }
        auto v = parse_number(token);
        if (!v) return "'" + token + "' is not a number";
        out.push_back(*v);
        token.clear();
        return {};
    };
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!token.empty()) {
                if (auto e = flush(false); !e.empty()) return e;
                after_comma = false;
            }
        } else if (c == ',') {
            if (token.empty() && (out.empty() || after_comma)) return "empty field before ','";
            if (auto e = flush(false); !e.empty()) return e;
            after_comma = true;
        } else {
            token += c;
        }
    }
    if (!token.empty()) return flush(false);
    if (after_comma) return "line ends with ','";
    return {};
}

std::optional<std::vector<double>> parse_param(const std::string& text) {
    if (text == "[]") return std::vector<double>{};
    auto v = parse_number(text);
    if (!v) return std::nullopt;
    return std::vector<double>{*v};
}

std::string format_number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string format_vector(std::span<const double> v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += format_number(v[i]);
    }
    return s;
}

} // namespace selftune::cli
