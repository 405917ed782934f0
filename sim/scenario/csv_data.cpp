// Reading measured columns from CSV text, and replaying a sampled signal with hold or linear interpolation.
#include "scenario/csv_data.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <system_error>

namespace selftune::sim {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool is_skipped(std::string_view line) {
    const std::string_view t = trim(line);
    return t.empty() || t.front() == '#';
}

// One line without its end, or false at the end of the input. A line longer than the limit is refused
// before it is held in memory.
bool read_line(std::streambuf& buf, std::string& line, const std::string& source, std::size_t number) {
    line.clear();
    using traits = std::streambuf::traits_type;
    int c = buf.sbumpc();
    if (c == traits::eof()) return false;
    while (c != traits::eof() && c != '\n') {
        if (line.size() == kCsvMaxLineBytes)
            throw CsvError(CsvError::Kind::format, source + ":" + std::to_string(number) + ": line longer than " +
                                                       std::to_string(kCsvMaxLineBytes) + " bytes");
        line.push_back(static_cast<char>(c));
        c = buf.sbumpc();
    }
    return true;
}

void split(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    for (;;) {
        const std::size_t comma = line.find(',');
        fields.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        line.remove_prefix(comma + 1);
    }
}

// Text of the file that messages may show: a column name or a number as people write them (letters,
// digits, blanks and a few signs, at most 40 bytes; any non-ASCII UTF-8 byte too). Anything else (a
// password file's "root:$y$...", a control character) is described, not shown: a message must not hand
// out the content of whatever file it was pointed at, nor reach the terminal's controls.
bool showable(std::string_view s) {
    if (s.size() > 40) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c >= 0x80 || std::string_view(" _-+.()[]/%^*#&<>~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// "<lead><the names>", or what the first line is when it is no header of names.
std::string list_names(const std::string& lead, const std::vector<std::string>& header) {
    if (!std::all_of(header.begin(), header.end(), [](const std::string& h) { return showable(h); }))
        return "; its first line is not a header of column names";
    std::string s = lead;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i) s += ", ";
        s += header[i].empty() ? "(unnamed)" : header[i];
    }
    return s;
}

std::string in_quotes(std::string_view s) {
    if (!showable(s)) return "a field of " + std::to_string(s.size()) + " bytes";
    return "'" + std::string(s) + "'";
}

std::string column_name(const std::string& s) { return showable(s) ? s : "not a name"; }

} // namespace

ColumnSelector parse_column_selector(const std::string& text) {
    if (!text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return static_cast<std::size_t>(std::stoul(text));
    return text;
}

CsvColumns read_csv_columns(const std::string& path, const std::vector<ColumnSelector>& selectors,
                            const CsvOptions& options) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw CsvError(CsvError::Kind::io, path + ": cannot read: " + std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CsvError(CsvError::Kind::io, path + ": cannot open: " + std::strerror(errno));
    try {
        return read_csv_columns(in, path, selectors, options);
    } catch (const std::ios_base::failure& e) {
        // The stream buffer throws when the system's read fails (EIO, a special file); its code carries
        // the system's reason.
        const bool system = e.code().category() == std::system_category() || e.code().category() == std::generic_category();
        throw CsvError(CsvError::Kind::io, path + ": cannot read: " + (system ? e.code().message() : std::string("read error")));
    }
}

CsvColumns read_csv_columns(std::istream& in, const std::string& source, const std::vector<ColumnSelector>& selectors,
                            const CsvOptions& options) {
    CsvColumns out;
    std::streambuf* buf = in.rdbuf();
    if (!buf) throw CsvError(CsvError::Kind::io, source + ": cannot read");
    std::string line;
    std::vector<std::string_view> fields;
    std::size_t number = 0;

    // The header.
    bool have_header = false;
    while (read_line(*buf, line, source, ++number)) {
        // Spreadsheets often begin their CSV export with a UTF-8 byte-order mark.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        if (is_skipped(line)) continue;
        split(line, fields);
        if (fields.size() > kCsvMaxColumns)
            throw CsvError(CsvError::Kind::format, source + ":" + std::to_string(number) + ": more than " +
                                                       std::to_string(kCsvMaxColumns) + " columns");
        for (std::string_view f : fields) {
            if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
            out.header.emplace_back(f);
        }
        have_header = true;
        break;
    }
    if (in.bad()) throw CsvError(CsvError::Kind::io, source + ": read error");
    if (!have_header) throw CsvError(CsvError::Kind::format, source + ": no header line (the file holds no data)");

    // The selected columns, by position in the row.
    std::vector<std::size_t> index;
    for (const ColumnSelector& sel : selectors) {
        if (const auto* n = std::get_if<std::size_t>(&sel)) {
            if (*n < 1 || *n > out.header.size())
                throw CsvError(CsvError::Kind::format, source + ": no column " + std::to_string(*n) + "; the file has " +
                                                           std::to_string(out.header.size()) + " columns" +
                                                           list_names(": ", out.header));
            index.push_back(*n - 1);
        } else {
            const std::string& name = std::get<std::string>(sel);
            const auto first = std::find(out.header.begin(), out.header.end(), name);
            if (first == out.header.end())
                throw CsvError(CsvError::Kind::format,
                               source + ": no column " + in_quotes(name) + list_names("; the columns are: ", out.header));
            const auto again = std::find(first + 1, out.header.end(), name);
            if (again != out.header.end())
                throw CsvError(CsvError::Kind::format,
                               source + ": column " + in_quotes(name) + " appears more than once in the header (columns " +
                                   std::to_string(first - out.header.begin() + 1) + " and " +
                                   std::to_string(again - out.header.begin() + 1) + "); select it by number");
            index.push_back(static_cast<std::size_t>(first - out.header.begin()));
        }
        out.names.push_back(out.header[index.back()]);
    }
    out.columns.resize(selectors.size());

    // The rows.
    while (read_line(*buf, line, source, ++number)) {
        if (is_skipped(line)) continue;
        split(line, fields);
        const std::string where = source + ":" + std::to_string(number) + ": ";
        if (fields.size() != out.header.size())
            throw CsvError(CsvError::Kind::format, where + std::to_string(fields.size()) + " fields, the header has " +
                                                       std::to_string(out.header.size()));
        for (std::size_t s = 0; s < index.size(); ++s) {
            std::string_view f = fields[index[s]];
            const std::string column = "column " + std::to_string(index[s] + 1) + " (" + column_name(out.header[index[s]]) + ")";
            double v = NAN;
            if (f.empty()) {
                if (!options.allow_nonfinite) throw CsvError(CsvError::Kind::format, where + column + ": empty");
            } else {
                std::string_view digits = f;
                if (digits.front() == '+') digits.remove_prefix(1);
                const char* end = digits.data() + digits.size();
                const auto r = std::from_chars(digits.data(), end, v);
                // from_chars refuses a second sign ("+-1") by itself; out of range it leaves v unset.
                if (r.ec == std::errc::result_out_of_range)
                    throw CsvError(CsvError::Kind::format, where + column + ": " + in_quotes(f) + " is out of the range of a double");
                if (r.ec != std::errc() || r.ptr != end || (digits.size() != f.size() && digits.front() == '-'))
                    throw CsvError(CsvError::Kind::format, where + column + ": " + in_quotes(f) + " is not a number");
                if (!std::isfinite(v) && !options.allow_nonfinite)
                    throw CsvError(CsvError::Kind::format, where + column + ": " + in_quotes(f) + " is not a finite number");
            }
            out.columns[s].push_back(v);
        }
        out.lines.push_back(number);
    }
    if (in.bad()) throw CsvError(CsvError::Kind::io, source + ": read error after line " + std::to_string(number - 1));
    return out;
}

HeldSignal::HeldSignal(std::vector<double> time, std::vector<double> value, Interpolation interpolation)
    : t_(std::move(time)), v_(std::move(value)), interp_(interpolation) {
    if (t_.size() != v_.size())
        throw std::invalid_argument("replayed signal: " + std::to_string(t_.size()) + " times but " +
                                    std::to_string(v_.size()) + " values");
    if (t_.empty()) throw std::invalid_argument("replayed signal: no samples");
    for (std::size_t i = 0; i < t_.size(); ++i) {
        auto show = [](double x) {
            std::ostringstream s;
            s.precision(17);
            s << x;
            return s.str();
        };
        if (!std::isfinite(t_[i]))
            throw std::invalid_argument("replayed signal: time of sample " + std::to_string(i) + " is not finite: " + show(t_[i]));
        if (!std::isfinite(v_[i]))
            throw std::invalid_argument("replayed signal: value of sample " + std::to_string(i) + " is not finite: " + show(v_[i]));
        if (i > 0 && !(t_[i] > t_[i - 1]))
            throw std::invalid_argument("replayed signal: times must increase, sample " + std::to_string(i) + " at " +
                                        show(t_[i]) + " follows " + show(t_[i - 1]));
    }
}

double HeldSignal::at(double t) {
    constexpr double kAllowance = 1e-9; // as the set point's steps: k·T0 may fall a rounding short of t_i
    const double ts = t + kAllowance;
    if (i_ > 0 && ts < t_[i_]) {
        // An earlier time than the last read: find the sample again.
        i_ = static_cast<std::size_t>(std::upper_bound(t_.begin(), t_.end(), ts) - t_.begin());
        i_ = i_ == 0 ? 0 : i_ - 1;
    }
    while (i_ + 1 < t_.size() && t_[i_ + 1] <= ts) ++i_;
    if (interp_ == Interpolation::zero_order_hold || t <= t_[i_] || i_ + 1 == t_.size()) return v_[i_];
    const double t0 = t_[i_], t1 = t_[i_ + 1], v0 = v_[i_], v1 = v_[i_ + 1];
    // Times or values of opposite sign near the largest double have a difference that overflows: then the
    // same fraction from halves, and the line as a weighted sum, which cannot.
    const double f = std::isfinite(t1 - t0) ? (t - t0) / (t1 - t0) : (t / 2 - t0 / 2) / (t1 / 2 - t0 / 2);
    const double dv = v1 - v0;
    if (!std::isfinite(dv)) return v0 * (1.0 - f) + v1 * f;
    return v0 + dv * f;
}

} // namespace selftune::sim
