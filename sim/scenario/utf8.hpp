// UTF-8 text as the program checks it wherever outside text meets JSON, a plot or a terminal: one decoder
// of a sequence, strict (no overlong form, no surrogate, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace selftune::sim {

// Decodes one UTF-8 sequence at s[i]; returns its length (0: malformed or cut short) and the code point.
inline size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0; // overlong, surrogate
    return n;
}

// The offset of the first byte that does not start a valid UTF-8 sequence; nullopt for valid text.
inline std::optional<size_t> invalid_utf8_at(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t n = utf8_at(s, i, cp);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

} // namespace selftune::sim
