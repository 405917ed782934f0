// The links over loopback UDP and a pseudo-terminal pair: what a receiver keeps of late, repeated,
// reordered and foreign packets, answers to the sender, and framed datagrams through a serial device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link.hpp"

using namespace selftune::control;

namespace {

// Sets just the kind, the sequence, the count and one value; whatever else Packet holds keeps its
// default.
Packet measurement(std::uint64_t seq, double y) {
    Packet p;
    p.kind = PacketKind::Measurement;
    p.sequence = seq;
    p.count = 1;
    p.values[0] = y;
    return p;
}

// Polls until a packet is accepted or a second has gone.
bool poll_for(Link& link, Packet& p) {
    // The link is asked before the wait, so a packet that is already there returns without delay.
    // A hundred waits of 10 ms make up the second.
    for (int i = 0; i < 100; ++i) {
        if (link.poll(p)) return true;
        ::poll(nullptr, 0, 10);
    }
    return false;
}

} // namespace

TEST(LinkAddress, ParsesTheThreeKindsAndNamesABadOne) {
    const LinkAddress u = parse_link_address("udp:127.0.0.1:5555");
    EXPECT_EQ(u.kind, LinkAddress::Udp);
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, "5555");
    // The brackets keep the colons inside an IPv6 host apart from the one before the port, and
    // they are stripped from the result.
    EXPECT_EQ(parse_link_address("udp:[::1]:7").host, "::1");
    const LinkAddress s = parse_link_address("serial:/dev/ttyUSB0:115200");
    EXPECT_EQ(s.kind, LinkAddress::Serial);
    EXPECT_EQ(s.device, "/dev/ttyUSB0");
    EXPECT_EQ(s.baud, 115200);
    EXPECT_EQ(parse_link_address("stdio").kind, LinkAddress::Stdio);
    // In order: no port, an empty host, a port above 65535, a letter after the digits, a baud rate
    // of 1234, no baud rate, an unknown scheme and an empty string.
    for (const char* bad : {"udp:127.0.0.1", "udp::5", "udp:h:70000", "udp:h:5x", "serial:/dev/tty:1234",
                            "serial:/dev/tty", "tcp:h:1", ""}) {
        try {
            parse_link_address(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const selftune::ScenarioError& e) {
            // The message has to quote the address as it was given; for the empty string that
            // means a bare pair of quotes.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(UdpLink, KeepsTheNewestAndCountsWhatItDrops) {
    // Port 0 lets the system pick a free port, so the real one has to be read back before the
    // plant can be opened on it. The kind passed here is the one this link accepts when it
    // receives.
    auto controller = open_udp(parse_link_address("udp:127.0.0.1:0"), PacketKind::Measurement, false);
    const std::string at = controller->local_address();
    // A match at position 0 means "starts with". The ten characters of this prefix are also what
    // substr(10) cuts off below to reach the port.
    ASSERT_EQ(at.rfind("127.0.0.1:", 0), 0u) << at;
    auto plant = open_udp(parse_link_address("udp:" + at), PacketKind::Actuation, true);

    // One period: 1, then 3, then 2 (reordered) and 3 again (repeated), a foreign datagram, an actuation
    // (the wrong way round).
    ASSERT_TRUE(plant->send(measurement(1, 0.1)));
    ASSERT_TRUE(plant->send(measurement(3, 0.3)));
    ASSERT_TRUE(plant->send(measurement(2, 0.2)));
    ASSERT_TRUE(plant->send(measurement(3, 0.3)));
    // Sequence 9 is higher than that of the real measurements, so this packet would win if its
    // kind were not checked first.
    Packet wrong = measurement(9, 9.0);
    wrong.kind = PacketKind::Actuation;
    ASSERT_TRUE(plant->send(wrong));
    {
        const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(at.substr(10).c_str())));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char junk[] = "not a datagram";
        // Fifteen bytes with the terminating zero, sent from a socket of its own and therefore
        // from another port than the plant's.
        ASSERT_GT(::sendto(raw, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::close(raw);
    }
    ::poll(nullptr, 0, 50); // loopback delivers at once; this leaves room for a loaded machine
    Packet got;
    // A single call has to read the whole queue: the counts below already cover the six datagrams,
    // and the next call finds nothing.
    ASSERT_TRUE(controller->poll(got));
    EXPECT_EQ(got.sequence, 3u);
    EXPECT_EQ(got.values[0], 0.3);
    const LinkStats& st = controller->stats();
    // The six datagrams split up as 1 + 1 + 2 + 2: sequence 3 is accepted, 1 is superseded by it,
    // 2 and the second 3 are out of order, and the actuation and the junk are malformed.
    EXPECT_EQ(st.received, 6);
    EXPECT_EQ(st.accepted, 1);
    EXPECT_EQ(st.superseded, 1);
    EXPECT_EQ(st.out_of_order, 2);
    EXPECT_EQ(st.malformed, 2);
    EXPECT_FALSE(controller->poll(got)); // nothing new

    // The answer goes to whoever sent the newest measurement.
    Packet u;
    u.kind = PacketKind::Actuation;
    u.sequence = 3;
    u.count = 1;
    u.values[0] = -1.5;
    // This has to follow the poll above, which is where the controller learns the plant's address.
    // The junk came last and from another port, so an answer that reaches the plant also shows
    // that a refused datagram does not redirect it.
    ASSERT_TRUE(controller->send(u));
    Packet back;
    ASSERT_TRUE(poll_for(*plant, back));
    EXPECT_EQ(back.sequence, 3u);
    EXPECT_EQ(back.values[0], -1.5);
}

TEST(SerialLink, FramedDatagramsThroughAPseudoTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // A machine that offers no pseudo-terminal skips the test instead of failing it. The slave
    // side can be opened only after both grantpt and unlockpt.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::printf("skipped: no pseudo-terminal (%s)\n", std::strerror(errno));
        GTEST_SKIP();
    }
    // ptsname returns a pointer to storage it may reuse, hence the copy into a string. The link
    // opens this side by its path while the test plays the device on the master.
    const std::string slave = ptsname(master);
    auto link = open_serial(parse_link_address("serial:" + slave + ":115200"), PacketKind::Measurement);

    // Two frames in three pieces with noise before them: the newer one is kept.
    std::vector<std::uint8_t> bytes = {0x13, 0x37};
    for (std::uint64_t seq : {1u, 2u}) {
        std::vector<std::uint8_t> f(kMaxFrame);
        // The buffer starts at the largest frame size and is cut to the length that encode_frame
        // returns.
        f.resize(encode_frame(measurement(seq, 0.5 * static_cast<double>(seq)), f));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    for (size_t from : {size_t{0}, size_t{7}, size_t{40}}) {
        // The pieces are bytes 0 to 7, 7 to 40 and 40 to the end. With two noise bytes in front,
        // the first cut falls five bytes into the first frame.
        const size_t to = from == 40 ? bytes.size() : (from == 0 ? 7 : 40);
        ASSERT_EQ(::write(master, bytes.data() + from, to - from), static_cast<ssize_t>(to - from));
    }
    Packet got;
    ASSERT_TRUE(poll_for(*link, got));
    EXPECT_EQ(got.sequence, 2u);
    EXPECT_EQ(got.values[0], 1.0);

    Packet u;
    u.kind = PacketKind::Actuation;
    u.sequence = 2;
    u.count = 1;
    u.values[0] = 0.75;
    ASSERT_TRUE(link->send(u));
    FrameDecoder d;
    bool done = false;
    for (int tries = 0; tries < 100 && !done; ++tries) {
        // The master is opened in blocking mode, so it is read only once poll reports something;
        // otherwise a missing answer would hang the test.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        std::uint8_t buf[128];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // Stops at the byte that completes the frame, so the decoder still holds that packet for
        // the checks below. A failed read gives a negative n and feeds nothing.
        for (ssize_t i = 0; i < n && !done; ++i) done = d.feed(buf[i]);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(d.packet().kind, PacketKind::Actuation);
    EXPECT_EQ(d.packet().values[0], 0.75);
    ::close(master);
}
