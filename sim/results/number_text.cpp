// Shortest round-trip text of a double: the digits from Dragonbox (fmt's, compiled in here so that nothing
// links against libfmt), laid out as std::to_chars lays them out.
#include "results/number_text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

// fmt header-only (its CMake target says so): the digit routine is compiled in. The full table of powers of
// ten: no multiplication to recover an entry, at 10 kB of read-only data.
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

static_assert(std::endian::native == std::endian::little, "digits are laid out eight to a little-endian word");

namespace selftune::sim {

namespace {

__extension__ typedef unsigned __int128 u128; // 16 of the 17 digits, moved as one word

void store(char* out, uint64_t word) { std::memcpy(out, &word, 8); }

constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                          "8081828384858687888990919293949596979899";

uint64_t pair(uint32_t v) {
    uint16_t two;
    std::memcpy(&two, kPairs + 2 * v, 2);
    return two;
}

// The eight decimal digits of v < 10^8 as characters in one word, the first digit in its lowest byte, so
// that they leave in one store rather than in pieces that a later wide read would have to gather.
uint64_t eight_digits(uint32_t v) {
    const uint32_t high = v / 10000, low = v % 10000;
    return pair(high / 100) | pair(high % 100) << 16 | pair(low / 100) << 32 | pair(low % 100) << 48;
}

// The n digits of s < 10^n (n <= 17) followed by zeros up to 17 digits: the first one and two words of
// eight. All 17 digits of s are made at once (the last eight, the eight before, the one before those),
// and only then moved down by the 17 - n leading zeros, so that the digit count is not waited for.
struct Digits {
    char first;
    uint64_t next8, last8;
};

Digits digits_of(uint64_t s, int n) {
    const uint64_t high = s / 100000000;
    const auto low = static_cast<uint32_t>(s - high * 100000000);
    const auto top = static_cast<uint32_t>(high / 100000000);
    const auto middle = static_cast<uint32_t>(high - uint64_t{top} * 100000000);
    const u128 after_top = static_cast<u128>(eight_digits(low)) << 64 | eight_digits(middle); // digits 2-17
    if (n == 17) return {static_cast<char>('0' + top), static_cast<uint64_t>(after_top), static_cast<uint64_t>(after_top >> 64)};
    const unsigned zeros = static_cast<unsigned>(16 - n); // leading zeros among digits 2-17
    constexpr u128 kZeros = static_cast<u128>(0x3030303030303030ULL) << 64 | 0x3030303030303030ULL;
    u128 from_first = after_top >> (8 * zeros);
    if (zeros) from_first |= kZeros << (8 * (16 - zeros));
    const u128 after_first = from_first >> 8 | kZeros << 120;
    return {static_cast<char>(from_first), static_cast<uint64_t>(after_first), static_cast<uint64_t>(after_first >> 64)};
}

// All 17 at out.
void put(char* out, const Digits& d) {
    *out = d.first;
    store(out + 1, d.next8);
    store(out + 9, d.last8);
}

} // namespace

char* write_shortest(char* out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = bits >> 63;
    const uint64_t magnitude_bits = bits & ~(uint64_t{1} << 63);
    if (magnitude_bits >= uint64_t{0x7ff} << 52) { // infinity or NaN
        if (negative) *out++ = '-';
        std::memcpy(out, magnitude_bits == uint64_t{0x7ff} << 52 ? "inf" : "nan", 3);
        return out + 3;
    }
    if (negative) *out++ = '-';
    if (magnitude_bits == 0) {
        *out = '0';
        return out + 1;
    }
    double magnitude;
    std::memcpy(&magnitude, &magnitude_bits, sizeof magnitude);
    const auto dec = fmt::detail::dragonbox::to_decimal(magnitude);
    const uint64_t s = dec.significand;
    const int e = dec.exponent; // the value is s * 10^e
    const int n = fmt::detail::count_digits(s);
    const int sci_exp = e + n - 1; // of the first digit
    const int abs_exp = sci_exp < 0 ? -sci_exp : sci_exp;
    const int sci_len = n + (n > 1) + 2 + (abs_exp >= 100 ? 3 : 2);
    const int fixed_len = e >= 0 ? n + e : sci_exp >= 0 ? n + 1 : n + 1 - sci_exp;

    if (sci_len < fixed_len) {
        // d.ddde+XX; with one digit the 'e' goes over the point.
        const Digits d = digits_of(s, n);
        out[0] = d.first;
        out[1] = '.';
        store(out + 2, d.next8);
        store(out + 10, d.last8);
        char* p = out + n + (n > 1);
        *p++ = 'e';
        *p++ = sci_exp < 0 ? '-' : '+';
        if (abs_exp >= 100) {
            *p++ = static_cast<char>('0' + abs_exp / 100);
            std::memcpy(p, kPairs + 2 * (abs_exp % 100), 2);
        } else {
            std::memcpy(p, kPairs + 2 * abs_exp, 2);
        }
        return p + 2;
    }
    if (e >= 0) {
        // An integer: the zeros that pad the digits to 17 are its trailing zeros. From 2^53 on, its fixed
        // form is the exact value of the double rather than the shortest digits followed by zeros:
        // std::to_chars writes those.
        if (magnitude >= 9007199254740992.0) return std::to_chars(out, out + kShortestMax - 1, magnitude).ptr;
        put(out, digits_of(s, n));
        return out + n + e;
    }
    if (sci_exp < 0) {
        // 0.000ddd: at most three zeros after the point, or the scientific form is shorter.
        const int zeros = -sci_exp - 1;
        store(out, 0x3030303030302e30ULL); // "0.000000"
        put(out + 2 + zeros, digits_of(s, n));
        return out + 2 + zeros + n;
    }
    // ddd.ddd: the digits one place to the right, then the integer ones and the point written over the
    // start of that, in one word when they fit in eight bytes.
    const int whole = sci_exp + 1;
    const Digits d = digits_of(s, n);
    put(out + 1, d);
    if (whole < 8) {
        const uint64_t first8 = static_cast<unsigned char>(d.first) | (d.next8 << 8); // digits 0-7
        const uint64_t keep = (uint64_t{1} << (8 * whole)) - 1;
        store(out, (first8 & keep) | (uint64_t{'.'} << (8 * whole)) | ((first8 << 8) & ~(keep << 8 | 0xff)));
    } else {
        for (int i = 0; i < whole; ++i) out[i] = out[i + 1];
        out[whole] = '.';
    }
    return out + n + 1;
}

} // namespace selftune::sim
