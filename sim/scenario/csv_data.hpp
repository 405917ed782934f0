// Measured data from CSV files: columns chosen by name or number, and a replayed signal held between samples.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace selftune::sim {

// What went wrong reading a data file: the file could not be read at all (io), or its text is not the data
// asked for (format: a bad number, a missing column, a row of the wrong length). A command maps io to exit
// status 1 and format to 2. The message names the file, and the line and column where there is one.
class CsvError : public std::runtime_error {
public:
    enum class Kind { io, format };
    CsvError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A column by its header name, or by its 1-based position.
using ColumnSelector = std::variant<std::string, std::size_t>;

// A selector from command-line text: digits only are a 1-based column number, anything else a name.
// (So a column whose header is itself a number is selected by its position.)
ColumnSelector parse_column_selector(const std::string& text);

struct CsvOptions {
    // Accept nan, inf, -inf and empty cells (read as NaN, as result.csv leaves the true parameters empty
    // while the process is outside the model class). Off, every selected cell must be a finite number.
    bool allow_nonfinite = false;
};

// The file's layout: the first line that is neither blank nor a comment is the header, names separated by
// commas (blanks around a name and enclosing double quotes are dropped); every later such line is a row
// with as many comma-separated fields as the header. A line whose first non-blank character is '#' is a
// comment; a UTF-8 byte-order mark at the start is dropped. Fields hold no quoted commas. Numbers are read by std::from_chars (decimal, with an optional
// leading '+'), and a field must be the number and nothing else. Only the selected columns are read as
// numbers; the others may hold any text.
// Limits, so that no file can make the reader allocate beyond its own size: a line of at most 1 MiB, at
// most 10000 columns; rows grow with the data actually read.
struct CsvColumns {
    std::vector<std::string> header;            // every name of the header, in file order
    std::vector<std::string> names;             // header names of the selected columns, in selection order
    std::vector<std::vector<double>> columns;   // one per selector, all of the same length
    std::vector<std::size_t> lines;             // 1-based file line of each row, for messages about a row
    std::size_t rows() const { return lines.size(); }
};

inline constexpr std::size_t kCsvMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kCsvMaxColumns = 10000;

// Reads the selected columns of the file at path. Throws CsvError.
CsvColumns read_csv_columns(const std::string& path, const std::vector<ColumnSelector>& selectors,
                            const CsvOptions& options = {});
// The same from a stream; source names it in messages.
CsvColumns read_csv_columns(std::istream& in, const std::string& source,
                            const std::vector<ColumnSelector>& selectors, const CsvOptions& options = {});

// How a replayed signal moves between its samples (t_i, v_i):
// - zero_order_hold: v_i from t_i until the next sample time (sample and hold: a sample takes effect at
//   its own time, as a set-point step does, with the same 1e-9 s allowance for times made of k·T0);
// - linear: the straight line from (t_i, v_i) to (t_i+1, v_i+1).
// Before the first sample the signal is v_0, after the last v_n-1 (held, not extrapolated).
enum class Interpolation { zero_order_hold, linear };

// A signal replayed from measured (time, value) samples, read at the loop's times. Reading at times that
// do not decrease (the loop's k·T0) advances an index, amortised O(1) a read; an earlier time is found by
// bisection, so any order of reads is correct.
class HeldSignal {
public:
    // Times finite and strictly increasing, values finite, at least one sample, both of the same length;
    // otherwise std::invalid_argument naming the sample (0-based index) and its value.
    HeldSignal(std::vector<double> time, std::vector<double> value, Interpolation interpolation);

    double at(double t);

    std::size_t size() const { return t_.size(); }
    double first_time() const { return t_.front(); }
    double last_time() const { return t_.back(); }

private:
    std::vector<double> t_, v_;
    Interpolation interp_;
    std::size_t i_ = 0; // the last sample at or before the time last read
};

} // namespace selftune::sim
