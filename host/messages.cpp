// Text that comes from a plug-in, made fit to appear in one of the host's messages.
#include "messages.hpp"

namespace selftune::host {

std::string printable(std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plain = c >= 0x20 && c < 0x7f;
        if (out.size() + (plain ? 1 : 4) > limit) return out + "\u2026";
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

} // namespace selftune::host
