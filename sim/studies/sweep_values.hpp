// The values of one varied key of a sweep, held as the rule that makes them (a list, a number range, a
// whole-number range) and produced one at a time: a range of 10^8 values costs a few numbers, not 10^8
// strings.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace selftune::sim {

class SweepValues {
public:
    SweepValues() = default;
    // An explicit list, each value as the TOML value text an override takes ("0.98", "ug2_back").
    SweepValues(std::vector<std::string> list) : list_(std::move(list)), count_(list_.size()) {}
    SweepValues(std::initializer_list<std::string> list) : SweepValues(std::vector<std::string>(list)) {}
    // start + i·step for i < count, rounded to `places` decimals (more than 17: not rounded), written as
    // the shortest text that reads back as that double, always as a TOML float ("1.0").
    static SweepValues number_range(double start, double step, int places, size_t count);
    // first, first + 1, ... (count values).
    static SweepValues whole_range(long long first, size_t count);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string operator[](size_t i) const; // i < size()
    std::string front() const { return (*this)[0]; }
    std::vector<std::string> list() const;  // every value: for small axes only

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string;
        const_iterator(const SweepValues* v, size_t i) : v_(v), i_(i) {}
        std::string operator*() const { return (*v_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const SweepValues* v_;
        size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

    friend bool operator==(const SweepValues& a, const SweepValues& b);
    friend bool operator==(const SweepValues& a, const std::vector<std::string>& b) { return a == SweepValues(b); }

private:
    enum class Kind { List, Numbers, Wholes };
    Kind kind_ = Kind::List;
    std::vector<std::string> list_;
    size_t count_ = 0;
    double start_ = 0.0, step_ = 0.0;
    int places_ = 0;
    long long first_ = 0;
};

void to_json(nlohmann::json& j, const SweepValues& v);

} // namespace selftune::sim
