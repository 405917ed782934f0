// The wire formats: the datagram's byte layout, what a receiver refuses, the serial framing under split,
// corrupted and interleaved input, and the text lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support.hpp"
#include "wire.hpp"

using namespace selftune::control;
using selftune::test::same_bits;

namespace {

// The timestamp has eight different bytes, so a wrong byte order shows up in the layout test. The
// values are copied without a bounds check and must fit the packet's array; the longest list used
// here has eight.
Packet packet(PacketKind kind, std::uint64_t seq, std::vector<double> values, std::uint16_t flags = 0) {
    Packet p;
    p.kind = kind;
    p.sequence = seq;
    p.timestamp_ns = 0x0102030405060708ull;
    p.flags = flags;
    p.count = static_cast<std::uint16_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) p.values[i] = values[i];
    return p;
}

// encode needs room for the largest datagram and returns the length it used, to which the buffer
// is then cut.
std::vector<std::uint8_t> bytes_of(const Packet& p) {
    std::vector<std::uint8_t> b(Packet::kMaxSize);
    b.resize(encode(p, b));
    return b;
}

// Values are compared by their bits, because with == a NaN would differ from itself and -0.0 would
// equal 0.0.
void expect_same(const Packet& a, const Packet& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.timestamp_ns, b.timestamp_ns);
    // A mismatch here leaves this function before the loop reads values that one packet may not
    // have; the calling test carries on.
    ASSERT_EQ(a.count, b.count);
    for (size_t i = 0; i < a.count; ++i) EXPECT_TRUE(same_bits(a.values[i], b.values[i])) << "value " << i;
}

} // namespace

TEST(Datagram, LayoutIsLittleEndianAsDocumented) {
    // The sequence is made of eight different bytes as well, so swapped or shifted bytes cannot
    // pass. Two values after a 24-byte header give 40 bytes.
    const Packet p = packet(PacketKind::Measurement, 0x1122334455667788ull, {1.0, -2.5}, kFlagReset);
    const std::vector<std::uint8_t> b = bytes_of(p);
    const std::vector<std::uint8_t> want = {
        's', 't', 1, 1,          // magic, version, kind
        0x04, 0x00, 0x02, 0x00,  // flags, count
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // sequence
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // timestamp
        0, 0, 0, 0, 0, 0, 0xF0, 0x3F,                   // 1.0
        0, 0, 0, 0, 0, 0, 0x04, 0xC0,                   // -2.5
    };
    EXPECT_EQ(b, want);
}

TEST(Datagram, RoundTripKeepsEveryBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Covers no values and a full packet of eight, the highest sequence number, the smallest
    // subnormal, negative zero, NaN and both infinities.
    const std::vector<Packet> cases = {
        packet(PacketKind::Measurement, 0, {}),
        packet(PacketKind::Measurement, 1, {0.1}),
        packet(PacketKind::Measurement, ~0ull, {-0.0, 5e-324}, kFlagEnd | kFlagReset),
        packet(PacketKind::Actuation, 42, {nan, inf, -inf, 1e308, -1e-308, 3.0, 4.0, 5.0}, kFlagSafe),
    };
    for (const Packet& p : cases) {
        const std::vector<std::uint8_t> b = bytes_of(p);
        // The size follows from the count alone: 24 bytes with no values, 88 with eight.
        ASSERT_EQ(b.size(), Packet::kHeader + 8 * p.count);
        Packet q;
        ASSERT_EQ(decode(b, q), DecodeError::None);
        expect_same(p, q);
    }
}

TEST(Datagram, ForeignDatagramsAreRefusedWithTheirReason) {
    const std::vector<std::uint8_t> good = bytes_of(packet(PacketKind::Measurement, 7, {1.0, 2.0}));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        DecodeError want;
    };
    // Changes one byte in a copy of the good datagram. In the layout above, offset 0 is in the
    // magic, 2 is the version, 3 the kind and 6 the low byte of the count.
    auto edit = [&](size_t at, std::uint8_t v) {
        std::vector<std::uint8_t> b = good;
        b[at] = v;
        return b;
    };
    std::vector<std::uint8_t> longer = good, shorter = good;
    longer.push_back(0);
    shorter.pop_back();
    // The expected reasons also fix the order of the checks. A count of 9 is refused as a count
    // although the 40 bytes do not fit it either, while 3 is a permitted count that would need 48
    // bytes and so fails on the length. The cut header has 23 bytes, one too few.
    const std::vector<Case> cases = {
        {"empty", {}, DecodeError::Short},
        {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 23), DecodeError::Short},
        {"magic", edit(0, 'S'), DecodeError::Magic},
        {"version", edit(2, 2), DecodeError::Version},
        {"kind 0", edit(3, 0), DecodeError::Kind},
        {"kind 3", edit(3, 3), DecodeError::Kind},
        {"count 9", edit(6, 9), DecodeError::Count},
        {"count says 3", edit(6, 3), DecodeError::Length},
        {"a byte more", longer, DecodeError::Length},
        {"a byte less", shorter, DecodeError::Length},
    };
    for (const Case& c : cases) {
        Packet p;
        EXPECT_EQ(decode(c.bytes, p), c.want) << c.what;
    }
}

TEST(SerialFrame, CrcIsCcittFalse) {
    const char* check = "123456789";
    // 0x29B1 is the published check value of this CRC for the nine digits; the span's length
    // leaves out the string's terminating zero.
    EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(check), 9)), 0x29B1);
}

TEST(SerialFrame, DecoderFindsEveryGoodFrameInAnyPiecesAndSkipsTheBadOnes) {
    const Packet a = packet(PacketKind::Measurement, 1, {0.5});
    const Packet b = packet(PacketKind::Measurement, 2, {1.0, -0.25});
    const Packet c = packet(PacketKind::Actuation, 3, {});
    // After the stray 0xA5 the decoder meets another 0xA5 instead of 0x5A. It has to take that
    // second one as a possible start, or the first frame is lost.
    std::vector<std::uint8_t> stream = {0x00, 0xA5}; // noise ending in a sync byte, right before the frame's own
    auto append = [&](const Packet& p, bool corrupt) {
        std::vector<std::uint8_t> f(kMaxFrame);
        f.resize(encode_frame(p, f));
        // Flips a single bit behind the sync pair and the length, so the frame is still found and
        // read to its end before it is refused.
        if (corrupt) f[10] ^= 0x40;
        stream.insert(stream.end(), f.begin(), f.end());
    };
    append(a, false);
    append(b, true); // a flipped bit: refused by the CRC
    // Three bytes cannot hold even the 24-byte header. The good frame follows directly, so the
    // decoder has to return to looking for a sync without swallowing its start.
    stream.insert(stream.end(), {0xA5, 0x5A, 0x03}); // a length no datagram has
    append(b, false);
    append(c, false);
    // The decoder takes one byte at a time, so any split of the stream into reads gives the same frames.
    FrameDecoder d;
    std::vector<Packet> got;
    for (std::uint8_t byte : stream)
        if (d.feed(byte)) got.push_back(d.packet());
    // The second packet was sent twice, but its corrupted copy must not appear, which leaves three
    // of the four frames.
    ASSERT_EQ(got.size(), 3u);
    expect_same(got[0], a);
    expect_same(got[1], b);
    expect_same(got[2], c);
    // One for the failed CRC and one for the impossible length; the noise at the very start is not
    // counted as a frame.
    EXPECT_EQ(d.bad_frames(), 2);
}

TEST(TextLines, ValuesAreReadOrTheLineRefused) {
    struct Case {
        const char* line;
        // The expected return value: how many numbers were read, 0 for a blank line, -1 for a
        // refused one.
        int count;
        std::vector<double> values;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Spaces, tabs, commas and line ends may surround or separate numbers, and a leading plus is
    // accepted. An infinity has to be spelled out: 1e999 overflows and is refused, not read as
    // inf.
    const std::vector<Case> cases = {
        {"", 0, {}},
        {"  \t", 0, {}},
        {"0.5", 1, {0.5}},
        {"1 -2.5e-3", 2, {1, -2.5e-3}},
        {"1,2", 2, {1, 2}},
        {" +3\t4 \r\n", 2, {3, 4}},
        {"inf -inf", 2, {inf, -inf}},
        {"1 2 3", -1, {}},  // more than the two a line may hold
        {"1x", -1, {}},
        {"y=1", -1, {}},
        {"1e999", -1, {}},
        {"--1", -1, {}},
    };
    for (const Case& c : cases) {
        // The array's two slots set the limit that "1 2 3" exceeds. The -99 makes a value that was
        // counted but never written fail the comparison.
        double v[2] = {-99, -99};
        ASSERT_EQ(parse_values_line(c.line, v), c.count) << c.line;
        // Refused and blank lines list no values, so for them the return value is the whole check.
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(v[i], c.values[i]) << c.line;
    }
    // NaN is tested apart from the table because EXPECT_EQ on a NaN never holds. The ASSERT comes
    // first so that the variable is not read unless a value was parsed.
    double nan_value;
    ASSERT_EQ(parse_values_line("nan", std::span(&nan_value, 1)), 1);
    EXPECT_TRUE(std::isnan(nan_value));
}

TEST(TextLines, AValueLineReadsBackExactly) {
    // Values that lose something if too few digits are printed or the sign of zero is dropped,
    // including the smallest subnormal and the largest finite double.
    for (double u : {0.1, -1.0 / 3.0, 5e-324, 1.7976931348623157e308, -0.0, 2.0}) {
        char buf[40];
        const size_t n = format_value_line(u, buf);
        // The length includes the newline, so more than 1 means there is text before it, and it
        // makes the index n - 1 below valid.
        ASSERT_GT(n, 1u);
        EXPECT_EQ(buf[n - 1], '\n');
        double back = 0;
        // The line goes back in with its newline, exactly as it was formatted; the view carries
        // the length, so no terminating zero is needed.
        ASSERT_EQ(parse_values_line(std::string_view(buf, n), std::span(&back, 1)), 1);
        EXPECT_TRUE(same_bits(u, back)) << u;
    }
}
