// Reading and printing the numbers of the command line: %.17g out, strtod-style numbers in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace selftune::cli {

// One number: decimal, nan, inf, -inf (as strtod reads them), the whole text consumed.
std::optional<double> parse_number(const std::string& text);

// A line of numbers separated by spaces or commas. Returns an error text, empty on success.
std::string parse_line(const std::string& line, std::vector<double>& out);

// A dialog parameter value: a number, or [] for an empty one.
std::optional<std::vector<double>> parse_param(const std::string& text);

// Elements separated by one space, each as printf's %.17g prints it.
std::string format_vector(std::span<const double> v);
std::string format_number(double v);

} // namespace selftune::cli
