// sweep.csv and sweep.json written row by row: the text nlohmann's dump(2) gives for the whole table, made
// in pieces so that neither the rows nor the values of a long axis are ever held at once.
#include "studies/sweep_stream.hpp"

namespace selftune::sim {

namespace {

// A value dumped with an indent of two, placed `depth` levels deep.
std::string nested(const nlohmann::json& v, size_t depth) {
    const std::string text = v.dump(2);
    const std::string pad(2 * depth, ' ');
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += pad;
    }
    return out;
}

std::string member(const std::string& key, const nlohmann::json& v) {
    return "  " + nlohmann::json(key).dump() + ": " + nested(v, 1);
}

// "axes" as dump(2) writes it, one value at a time.
void write_axes(const std::vector<SweepAxis>& axes, const SweepWriter::Text& out) {
    if (axes.empty()) {
        out("  \"axes\": []");
        return;
    }
    out("  \"axes\": [\n");
    for (size_t a = 0; a < axes.size(); ++a) {
        out("    {\n      \"key\": " + nlohmann::json(axes[a].key).dump() + ",\n      \"values\": ");
        const SweepValues& values = axes[a].values;
        if (values.empty()) {
            out("[]");
        } else {
            std::string chunk = "[\n";
            for (size_t i = 0; i < values.size(); ++i) {
                chunk += "        " + nlohmann::json(values[i]).dump() + (i + 1 < values.size() ? ",\n" : "\n");
                if (chunk.size() > 60000) {
                    out(chunk);
                    chunk.clear();
                }
            }
            out(chunk + "      ]");
        }
        out(a + 1 < axes.size() ? "\n    },\n" : "\n    }\n");
    }
    out("  ]");
}

} // namespace

SweepWriter::SweepWriter(const SweepTable& head, Text csv, Text json, const std::vector<std::string>& group_by)
    : head_(head), csv_(std::move(csv)), json_(std::move(json)), fields_(sweep_fields_json(head)) {
    if (!group_by.empty()) summary_ = std::make_unique<SweepSummary>(head.axes, group_by);
    study_format::CsvText header;
    header.header(sweep_header_names(head.axes));
    csv_(header.text());
    // The members in the order dump() gives them (by name), up to the rows.
    json_("{\n");
    bool axes_written = false;
    for (const auto& [key, value] : fields_.items()) {
        if (key > "rows") break;
        if (!axes_written && key > "axes") {
            write_axes(head.axes, json_);
            json_(",\n");
            axes_written = true;
        }
        json_(member(key, value) + ",\n");
    }
    if (!axes_written) {
        write_axes(head.axes, json_);
        json_(",\n");
    }
    json_("  \"rows\": [");
}

void SweepWriter::add(const SweepRow& r) {
    study_format::CsvText line;
    sweep_row_cells(r, cells_);
    line.row(cells_);
    csv_(line.text());
    json_((rows_ == 0 ? "\n    " : ",\n    ") + nested(sweep_row_json(head_, r), 2));
    ++rows_;
    ++verdicts_[r.summary.verdict];
    if (summary_) summary_->add(r);
}

void SweepWriter::finish() {
    json_(rows_ == 0 ? "]" : "\n  ]");
    for (const auto& [key, value] : fields_.items())
        if (key > "rows") json_(",\n" + member(key, value));
    json_("\n}\n");
}

} // namespace selftune::sim
