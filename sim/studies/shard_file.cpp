// Reading a shard's sweep.json for merge: the system's reason when it cannot be read, where the text stops
// being JSON, and which field has the wrong type.
#include "studies/shard_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "results/metric_table.hpp"
#include "selftune/errors.hpp"

namespace selftune::sim {
namespace {

using nlohmann::json;

std::string type_of(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    // A number is shown by its value, so a refused count reads "got -3" or "got 1.5" instead of
    // merely naming the type.
    default: return v.is_number() ? v.dump() : "a value of another kind";
    }
}

// Walks the table, each failure naming the field by its path from the top.
class ShardFields {
public:
    explicit ShardFields(std::string source) : source_(std::move(source)) {}

    // "SHARD/sweep.json: rows[3].metrics.IAE: must be a number or null, got a string", as merge names
    // the other faults of a shard.
    [[noreturn]] void refuse(const std::string& path, const std::string& what) const {
        throw DataError(source_ + ": " + path + ": " + what);
    }
    // The result refers into the parsed document and lives only as long as it does. Callers make
    // sure beforehand that the parent is an object: in anything else find() finds nothing, and the
    // field would be reported as missing.
    const json& member(const json& object, const std::string& path, const char* key) const {
        const auto it = object.find(key);
        if (it == object.end()) refuse(join(path, key), "missing");
        return *it;
    }
    // An empty path stands for the top of the table and adds no dot: "rows" stays "rows", while
    // "rows[3]" and "run" give "rows[3].run".
    static std::string join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

    const json& object(const json& parent, const std::string& path, const char* key) const {
        const json& v = member(parent, path, key);
        if (!v.is_object()) refuse(join(path, key), "must be an object, got " + type_of(v));
        return v;
    }
    const json& array(const json& parent, const std::string& path, const char* key) const {
        const json& v = member(parent, path, key);
        if (!v.is_array()) refuse(join(path, key), "must be an array, got " + type_of(v));
        return v;
    }
    // This overload takes a value already in hand, such as an array element, with its full path;
    // the next one looks the value up by key.
    void text(const json& v, const std::string& path) const {
        if (!v.is_string()) refuse(path, "must be a string, got " + type_of(v));
    }
    void text(const json& parent, const std::string& path, const char* key) const {
        text(member(parent, path, key), join(path, key));
    }
    void count(const json& parent, const std::string& path, const char* key) const {
        const json& v = member(parent, path, key);
        // The parser stores a whole number without a sign as unsigned, so 3 passes while -3 and
        // 3.0 are refused.
        if (!v.is_number_unsigned()) refuse(join(path, key), "must be a whole number of at least 0, got " + type_of(v));
    }

private:
    std::string source_;
};

// The text of the whole file, or OutputError with the system's reason.
std::string read_all(const std::filesystem::path& path) {
    // The descriptor is closed on exec, so no program started meanwhile inherits it. Opening a
    // folder can succeed here; the read then fails and reports the reason.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OutputError(path.string() + ": cannot read: " + std::strerror(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        // A read may return fewer bytes than asked for, so only 0 means the end of the file.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            // The reason is saved first because close() may overwrite errno.
            const int e = errno;
            ::close(fd);
            throw OutputError(path.string() + ": cannot read: " + std::strerror(e));
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

// The first fault throws, so a message names one field. Each container is checked before its
// contents, which lets the later lookups rely on its type.
void check_shard_types(const json& j, const std::string& source) {
    const ShardFields f(source);
    if (!j.is_object()) f.refuse("the table", "must be a JSON object, got " + type_of(j));
    f.text(j, "", "sweep_id");
    f.object(j, "", "scenario");
    // These two fields may be absent, but when present they must be strings; even null is refused.
    for (const char* optional : {"selftune_version", "blocks"})
        if (j.contains(optional)) f.text(j, "", optional);
    const json& axes = f.array(j, "", "axes");
    for (size_t a = 0; a < axes.size(); ++a) {
        const std::string at = "axes[" + std::to_string(a) + "]";
        if (!axes[a].is_object()) f.refuse(at, "must be an object, got " + type_of(axes[a]));
        f.text(axes[a], at, "key");
        const json& values = f.array(axes[a], at, "values");
        // Elements are named by their index from 0, as in axes[0].values[2].
        for (size_t v = 0; v < values.size(); ++v) f.text(values[v], at + ".values[" + std::to_string(v) + "]");
    }
    f.count(j, "", "runs");
    const json& shard = f.object(j, "", "shard");
    f.count(shard, "shard", "index");
    f.count(shard, "shard", "count");
    const json& rows = f.array(j, "", "rows");
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string at = "rows[" + std::to_string(r) + "]";
        if (!rows[r].is_object()) f.refuse(at, "must be an object, got " + type_of(rows[r]));
        f.count(rows[r], at, "run");
        const json& values = f.object(rows[r], at, "values");
        // The keys here are not fixed names, so the entries are walked as they come and only their
        // types are checked.
        for (const auto& [key, v] : values.items()) f.text(v, at + ".values." + key);
        const json& metrics = f.object(rows[r], at, "metrics");
        const std::string in = at + ".metrics";
        // The expected metrics come from the metric table, not from the file. A column added to
        // the studies is therefore required of every shard, and one written without it is refused
        // as missing; a metric the table does not show is ignored.
        for (const MetricRow& m : metric_table()) {
            if (!m.shown_in(kInStudies)) continue;
            // The name is kept in a local so that the pointer from c_str() stays valid during the
            // lookup.
            const std::string column = m.column();
            const json& v = f.member(metrics, in, column.c_str());
            // A count is always there; a figure is null where it was not measured.
            if (m.kind == MetricKind::Count ? !v.is_number_integer() : !(v.is_number() || v.is_null()))
                f.refuse(in + "." + column,
                         std::string(m.kind == MetricKind::Count ? "must be a whole number" : "must be a number or null") +
                             ", got " + type_of(v));
        }
        // The verdict and its text are checked by name, apart from the numeric columns.
        f.text(metrics, in, "verdict");
        f.text(metrics, in, "verdict_text");
    }
}

json read_shard_json(const std::filesystem::path& path) {
    const std::string text = read_all(path);
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        // The parser reports the byte it stopped at (counted from 1); past the end, the text was cut short.
        if (e.byte >= text.size() + 1 || text.find_first_not_of(" \t\r\n") == std::string::npos)
            throw DataError(path.string() + ": not a sweep table: the JSON text ends after " +
                            std::to_string(text.size()) + " bytes, before the table does (a file cut short?)");
        size_t line = 1, column = 1;
        for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw DataError(path.string() + ": not a sweep table: the text is not JSON at line " + std::to_string(line) +
                        ", column " + std::to_string(column));
    }
    // This stands outside the try block, as its DataError already names the file and the field.
    check_shard_types(j, path.string());
    return j;
}

} // namespace selftune::sim
