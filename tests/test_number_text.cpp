// The shortest text of a double against std::to_chars, byte for byte, over every kind of double: random bit
// patterns, values of every decade and of few digits, integers about 2^53, powers and their neighbours,
// subnormals, zeros, infinities and NaNs of either sign.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "results/number_text.hpp"

using selftune::sim::kShortestMax;
using selftune::sim::write_shortest;

namespace {

// Compares both signs of v; keeps the first few differences for the message.
struct Comparison {
    long long compared = 0, differing = 0;
    std::string examples;

    void check(double v) {
        for (const double x : {v, -v}) {
            char want[64], got[64];
            const char* const want_end = std::to_chars(want, want + sizeof want, x).ptr;
            // Garbage after the text shows whether it writes outside its room.
            std::memset(got, '#', sizeof got);
            const char* const got_end = write_shortest(got, x);
            ++compared;
            const bool same = got_end - got == want_end - want && std::memcmp(got, want, static_cast<size_t>(want_end - want)) == 0 &&
                              got[kShortestMax] == '#';
            if (!same && ++differing <= 5)
                examples += "\n  bits " + std::to_string(std::bit_cast<uint64_t>(x)) + ": std::to_chars \"" +
                            std::string(static_cast<const char*>(want), want_end) + "\", write_shortest \"" +
                            std::string(static_cast<const char*>(got), static_cast<size_t>(std::max<long>(0, got_end - got))) + "\"";
        }
    }
};

double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

struct Family {
    const char* name;
    std::function<void(std::mt19937_64&, Comparison&)> run;
};

const Family kFamilies[] = {
    {"random bit patterns",
     [](std::mt19937_64& g, Comparison& c) {
         for (int i = 0; i < 4'000'000; ++i) c.check(from_bits(g()));
     }},
    {"every decade, full and few digits",
     [](std::mt19937_64& g, Comparison& c) {
         // A significand of 1 to 17 digits read at every decimal exponent: the fixed or scientific choice
         // at every length, and its ties (0.001, 123456, 1e+06).
         char text[64];
         for (int exp10 = -340; exp10 <= 310; ++exp10)
             for (int digits = 1; digits <= 17; ++digits)
                 for (int i = 0; i < 60; ++i) {
                     const uint64_t lo = digits == 1 ? 1 : static_cast<uint64_t>(std::pow(10.0, digits - 1));
                     const uint64_t s = lo + g() % (lo * 9);
                     std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(s), exp10);
                     c.check(std::strtod(text, nullptr));
                 }
         // Uniform in each binary octave: 16 and 17 digits.
         for (int exp2 = -1074; exp2 <= 1023; ++exp2)
             for (int i = 0; i < 200; ++i)
                 c.check(std::ldexp(1.0 + std::uniform_real_distribution<double>(0.0, 1.0)(g), exp2));
     }},
    {"integers",
     [](std::mt19937_64& g, Comparison& c) {
         for (int i = 0; i <= 200'000; ++i) c.check(i);
         for (int bits = 1; bits <= 64; ++bits)
             for (int i = 0; i < 5000; ++i) c.check(static_cast<double>(g() >> (64 - bits)));
         // Where the fixed form turns from the shortest digits to the exact value.
         const double two53 = 9007199254740992.0;
         for (double x = two53, y = two53; x > two53 - 3000; x = std::nextafter(x, 0.0), y = std::nextafter(y, INFINITY)) {
             c.check(x);
             c.check(y);
         }
         for (int k = 0; k <= 25; ++k)
             for (int d = -300; d <= 300; ++d) c.check(std::pow(10.0, k) + d);
     }},
    {"powers of ten and two and their neighbours",
     [](std::mt19937_64&, Comparison& c) {
         char text[32];
         for (int k = -330; k <= 310; ++k) {
             std::snprintf(text, sizeof text, "1e%d", k);
             const double p10 = std::strtod(text, nullptr);
             double up = p10, down = p10;
             for (int i = 0; i < 40; ++i, up = std::nextafter(up, INFINITY), down = std::nextafter(down, 0.0)) {
                 c.check(up);
                 c.check(down);
             }
         }
         for (int k = -1074; k <= 1023; ++k) {
             double up = std::ldexp(1.0, k), down = up;
             for (int i = 0; i < 40; ++i, up = std::nextafter(up, INFINITY), down = std::nextafter(down, 0.0)) {
                 c.check(up);
                 c.check(down);
             }
         }
     }},
    {"subnormals",
     [](std::mt19937_64& g, Comparison& c) {
         for (uint64_t b = 1; b <= 100'000; ++b) c.check(from_bits(b));
         for (int i = 0; i < 500'000; ++i) c.check(from_bits(g() & ((uint64_t{1} << 52) - 1)));
         for (uint64_t b = (uint64_t{1} << 52) - 1000; b <= (uint64_t{1} << 52) + 1000; ++b) c.check(from_bits(b));
     }},
    {"zeros, infinities, NaNs, extremes",
     [](std::mt19937_64& g, Comparison& c) {
         using L = std::numeric_limits<double>;
         for (const double v : {0.0, L::infinity(), L::quiet_NaN(), L::signaling_NaN(), L::max(), L::min(),
                                L::denorm_min(), L::epsilon(), 0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, M_PI})
             c.check(v);
         for (int i = 0; i < 10'000; ++i) c.check(from_bits((uint64_t{0x7ff} << 52) | (g() >> 12) | 1)); // NaN payloads
     }},
};

TEST(NumberText, EveryKindOfDoubleIsWrittenAsStdToCharsWritesIt) {
    std::mt19937_64 g(20261221);
    for (const Family& f : kFamilies) {
        Comparison c;
        f.run(g, c);
        EXPECT_EQ(c.differing, 0) << f.name << ": " << c.differing << " of " << c.compared << " differ" << c.examples;
    }
}

} // namespace
