// The values of a varied key, produced one at a time from the rule that makes them.
#include "studies/sweep_values.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "studies/study_format.hpp"

namespace selftune::sim {

SweepValues SweepValues::number_range(double start, double step, int places, size_t count) {
    SweepValues v;
    v.kind_ = Kind::Numbers;
    v.count_ = count;
    v.start_ = start;
    v.step_ = step;
    v.places_ = places;
    return v;
}

SweepValues SweepValues::whole_range(long long first, size_t count) {
    SweepValues v;
    v.kind_ = Kind::Wholes;
    v.count_ = count;
    v.first_ = first;
    return v;
}

std::string SweepValues::operator[](size_t i) const {
    switch (kind_) {
    case Kind::List: return list_[i];
    case Kind::Wholes: return std::to_string(first_ + static_cast<long long>(i));
    case Kind::Numbers: break;
    }
    // Each value computed afresh from its index (no accumulated error), then rounded to the decimal places
    // of the range's start and step, so 0.95:1.0:0.01 ends on 1.0 exactly.
    double v = start_ + static_cast<double>(i) * step_;
    if (places_ <= 17) {
        char b[512];
        std::snprintf(b, sizeof b, "%.*f", places_, v);
        v = std::strtod(b, nullptr);
    }
    std::string t = study_format::number(v);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

std::vector<std::string> SweepValues::list() const {
    if (kind_ == Kind::List) return list_;
    std::vector<std::string> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
    return out;
}

bool operator==(const SweepValues& a, const SweepValues& b) {
    if (a.count_ != b.count_) return false;
    for (size_t i = 0; i < a.count_; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void to_json(nlohmann::json& j, const SweepValues& v) {
    j = nlohmann::json::array();
    for (size_t i = 0; i < v.size(); ++i) j.push_back(v[i]);
}

} // namespace selftune::sim
