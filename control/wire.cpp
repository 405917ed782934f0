// The datagram, its serial framing and the text lines, encoded and decoded byte by byte so that the
// layout is little-endian whatever the host's byte order.
#include "wire.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace selftune::control {

namespace {

// Converts packets to and from bytes, and numbers to and from text. encode_frame() wraps the
// output of encode() in sync bytes, a length and a checksum; FrameDecoder::feed() undoes this one
// byte at a time and passes the collected body to crc16() and decode(). encode() and decode()
// spell out the same offsets separately, so a layout change has to be made in both. Refused input
// shows only in return values and the decoder's counters, and FrameDecoder alone keeps state
// between calls.
constexpr std::uint8_t kMagic0 = 's', kMagic1 = 't';
constexpr std::uint8_t kSync0 = 0xA5, kSync1 = 0x5A;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // The cast comes before the shift because a byte promotes to int, which is too narrow for
    // shifts of up to 56 bits.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

const char* decode_error_text(DecodeError e) {
    switch (e) {
    case DecodeError::None: return "none";
    case DecodeError::Short: return "shorter than the header";
    case DecodeError::Magic: return "not a selftune datagram";
    case DecodeError::Version: return "unknown version";
    case DecodeError::Kind: return "unknown kind";
    case DecodeError::Count: return "too many values";
    case DecodeError::Length: return "length does not match the count of values";
    }
    return "?";
}

// Returns 0 with out untouched when the packet has too many values or does not fit; one value
// needs 24 + 8 = 32 bytes.
std::size_t encode(const Packet& p, std::span<std::uint8_t> out) {
    const std::size_t n = Packet::kHeader + 8 * std::size_t{p.count};
    if (p.count > Packet::kMaxValues || out.size() < n) return 0;
    std::uint8_t* b = out.data();
    b[0] = kMagic0;
    b[1] = kMagic1;
    b[2] = Packet::kVersion;
    b[3] = static_cast<std::uint8_t>(p.kind);
    put16(b + 4, p.flags);
    put16(b + 6, p.count);
    put64(b + 8, p.sequence);
    put64(b + 16, p.timestamp_ns);
    for (std::size_t i = 0; i < p.count; ++i) put64(b + Packet::kHeader + 8 * i, std::bit_cast<std::uint64_t>(p.values[i]));
    return n;
}

// Writes to p only after every check has passed, so a refused datagram leaves the earlier packet
// intact. The size test comes first because the later ones read header bytes. On success, elements
// of values beyond count keep their old contents.
DecodeError decode(std::span<const std::uint8_t> in, Packet& p) {
    if (in.size() < Packet::kHeader) return DecodeError::Short;
    const std::uint8_t* b = in.data();
    if (b[0] != kMagic0 || b[1] != kMagic1) return DecodeError::Magic;
    if (b[2] != Packet::kVersion) return DecodeError::Version;
    if (b[3] != static_cast<std::uint8_t>(PacketKind::Measurement) &&
        b[3] != static_cast<std::uint8_t>(PacketKind::Actuation))
        return DecodeError::Kind;
    const std::uint16_t count = get16(b + 6);
    if (count > Packet::kMaxValues) return DecodeError::Count;
    // The match is exact: a count of 2 needs 40 bytes, and trailing bytes are refused as well as
    // missing ones.
    if (in.size() != Packet::kHeader + 8 * std::size_t{count}) return DecodeError::Length;
    p.kind = static_cast<PacketKind>(b[3]);
    p.flags = get16(b + 4);
    p.count = count;
    p.sequence = get64(b + 8);
    p.timestamp_ns = get64(b + 16);
    for (std::size_t i = 0; i < count; ++i) p.values[i] = std::bit_cast<double>(get64(b + Packet::kHeader + 8 * i));
    return DecodeError::None;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        // Bits are taken high first, so the byte enters the upper half of the register; the
        // polynomial is folded in whenever the bit about to be shifted out is 1.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::size_t encode_frame(const Packet& p, std::span<std::uint8_t> out) {
    // Room for the largest frame is required even when the packet is small.
    if (out.size() < kMaxFrame) return 0;
    const std::size_t n = encode(p, out.subspan(3));
    if (n == 0) return 0;
    out[0] = kSync0;
    out[1] = kSync1;
    // Fits one byte, since encode() returns at most 88. The CRC covers the datagram only, not the
    // sync bytes or this length.
    out[2] = static_cast<std::uint8_t>(n);
    put16(out.data() + 3 + n, crc16(out.subspan(3, n)));
    return n + kFrameOverhead;
}

bool FrameDecoder::feed(std::uint8_t byte) {
    switch (state_) {
    case Sync0:
        if (byte == kSync0) state_ = Sync1;
        else ++skipped_;
        return false;
    case Sync1:
        if (byte == kSync1) {
            state_ = Length;
        } else if (byte == kSync0) {
            ++skipped_; // the earlier 0xA5; this one may start the frame
        } else {
            skipped_ += 2;
            state_ = Sync0;
        }
        return false;
    case Length:
        // This range also protects buf_: the largest accepted length, 88, plus 2 CRC bytes fills
        // it exactly.
        if (byte < Packet::kHeader || byte > Packet::kMaxSize) {
            ++bad_frames_;
            // 0xA5 is 165, never a valid length, so it can only be the possible start of another
            // frame.
            state_ = byte == kSync0 ? Sync1 : Sync0;
            return false;
        }
        need_ = std::size_t{byte} + 2; // the datagram and its CRC
        have_ = 0;
        state_ = Body;
        return false;
    case Body:
        buf_[have_++] = byte;
        if (have_ < need_) return false;
        // Set before the verdict, so the next byte starts a new sync search whether or not this
        // frame is good.
        state_ = Sync0;
        {
            const std::size_t n = need_ - 2;
            const std::span<const std::uint8_t> body(buf_.data(), n);
            // The CRC is tested first and decode() writes only on success, so packet_ still holds
            // the last valid frame after a bad one.
            if (crc16(body) != get16(buf_.data() + n) || decode(body, packet_) != DecodeError::None) {
                ++bad_frames_;
                return false;
            }
        }
        return true;
    }
    return false;
}

// Numbers are stored as they are read, so values may be partly overwritten when the result is -1.
// Runs of separators count as one: "1,,2" gives two numbers.
int parse_values_line(std::string_view line, std::span<double> values) {
    int count = 0;
    std::size_t i = 0;
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; };
    while (true) {
        while (i < line.size() && separator(line[i])) ++i;
        if (i == line.size()) return count;
        if (static_cast<std::size_t>(count) == values.size()) return -1;
        const char* first = line.data() + i;
        const char* last = line.data() + line.size();
        if (*first == '+') ++first; // from_chars takes no plus sign
        double v = 0.0;
        const auto [end, ec] = std::from_chars(first, last, v);
        // The second test refuses a number with text stuck to it, such as "1.5x", where from_chars
        // stops at the x without an error.
        if (ec != std::errc() || (end != last && !separator(*end))) {
            // from_chars reports a magnitude beyond double as out of range: such a reading is not a number
            // the loop can take.
            return -1;
        }
        values[static_cast<std::size_t>(count++)] = v;
        i = static_cast<std::size_t>(end - line.data());
    }
}

std::size_t format_value_line(double u, std::span<char> out) {
    if (out.size() < 32) return 0;
    // Without a precision argument, to_chars writes the shortest text that reads back to the same
    // double, so 0.1 becomes "0.1". The last byte of out is held back for the newline; no
    // terminating null is written, so callers must use the returned length.
    const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size() - 1, u);
    if (ec != std::errc()) return 0;
    *end = '\n';
    return static_cast<std::size_t>(end - out.data()) + 1;
}

} // namespace selftune::control
