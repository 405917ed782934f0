// The wire formats between a controller and its plant: the datagram (version, sequence number, timestamp,
// values as little-endian doubles), its framing on a serial line (sync bytes, length, CRC-16), and the text
// lines of standard input and output. Pure codecs: no I/O, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace selftune::control {

// Which way a datagram goes: measurements from the plant, the control signal to it.
enum class PacketKind : std::uint8_t { Measurement = 1, Actuation = 2 };

// Flag bits of a datagram.
inline constexpr std::uint16_t kFlagEnd = 1u << 0;  // the sender stops after this packet (its last)
inline constexpr std::uint16_t kFlagSafe = 1u << 1; // actuation: the supervisor's safe action is in force
inline constexpr std::uint16_t kFlagReset = 1u << 2; // measurement: the operator asks to clear a latched fault

// One datagram:
//   offset  size  field
//        0     2  magic "st"
//        2     1  version (1)
//        3     1  kind (1 measurement, 2 actuation)
//        4     2  flags (uint16, little-endian)
//        6     2  count of values n (uint16, little-endian), at most kMaxValues
//        8     8  sequence number (uint64, little-endian)
//       16     8  timestamp, nanoseconds of the sender's monotonic clock (uint64, little-endian)
//       24   8n  the values, IEEE doubles, little-endian
// A measurement holds y, or w and y; an actuation holds u.
struct Packet {
    static constexpr std::size_t kHeader = 24;
    static constexpr std::size_t kMaxValues = 8;
    static constexpr std::size_t kMaxSize = kHeader + 8 * kMaxValues;
    static constexpr std::uint8_t kVersion = 1;

    PacketKind kind = PacketKind::Measurement;
    std::uint16_t flags = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint16_t count = 0;
    std::array<double, kMaxValues> values{};
};

// Why a received datagram was refused.
enum class DecodeError { None, Short, Magic, Version, Kind, Count, Length };
const char* decode_error_text(DecodeError e);

// Writes the packet into out (at least Packet::kMaxSize bytes); returns the bytes written.
std::size_t encode(const Packet& p, std::span<std::uint8_t> out);
// Reads exactly one datagram; a datagram whose length does not match its count is refused.
DecodeError decode(std::span<const std::uint8_t> in, Packet& p);

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF, no reflection, no final xor).
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// A datagram on a serial line: 0xA5 0x5A, the datagram's length (one byte), the datagram, its CRC-16
// (little-endian). A receiver that loses sync looks for the next 0xA5 0x5A.
inline constexpr std::size_t kFrameOverhead = 5;
inline constexpr std::size_t kMaxFrame = Packet::kMaxSize + kFrameOverhead;
std::size_t encode_frame(const Packet& p, std::span<std::uint8_t> out);

// Reassembles frames from a byte stream as it arrives, whatever the pieces; fixed memory.
class FrameDecoder {
public:
    // Feeds one byte; true when it completed a valid frame, now in `packet()`.
    bool feed(std::uint8_t byte);
    const Packet& packet() const { return packet_; }
    // Frames refused for a bad CRC or a datagram that does not decode, and bytes skipped looking for sync.
    long long bad_frames() const { return bad_frames_; }
    long long skipped_bytes() const { return skipped_; }

private:
    enum State { Sync0, Sync1, Length, Body };
    State state_ = Sync0;
    std::size_t need_ = 0, have_ = 0;
    std::array<std::uint8_t, Packet::kMaxSize + 2> buf_{};
    Packet packet_;
    long long bad_frames_ = 0, skipped_ = 0;
};

// A text line of numbers (spaces, tabs or commas between them; nan, inf and -inf accepted), as standard
// input carries "y" or "w y". Returns the count read, or -1 for a line that is not numbers or has more
// than values.size() of them. A blank line gives 0.
int parse_values_line(std::string_view line, std::span<double> values);
// u as one line, "%.17g\n" (reads back exactly); returns the length written into out (at least 32 bytes).
std::size_t format_value_line(double u, std::span<char> out);

} // namespace selftune::control
