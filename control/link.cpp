// UDP, serial and standard input and output as links: sockets and descriptors opened once, then read and
// written without blocking on the loop's thread.
#include "link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace selftune::control {

namespace {

// Reads errno as it stands, so call it right after the failure, before another library call can
// change it.
std::string errno_text() { return std::strerror(errno); }

// Waits up to timeout_ms for the descriptor to be readable (or writable); a signal ends the wait early.
bool ready(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // Hang-up and error count as ready, so that the caller goes on to read and finds the end or
    // the error there. A time-out (0) and a failed or interrupted poll (-1) both give false.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// Owns one descriptor, with -1 for none, and closes it on destruction. It can't be copied, as two
// owners would close the same number twice. As a member it also releases the descriptor when a
// link's constructor throws after opening it.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

class UdpLink final : public Link {
public:
    UdpLink(const LinkAddress& address, PacketKind expected, bool connect) : Link(expected), connected_(connect) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = connect ? 0 : AI_PASSIVE;
        addrinfo* res = nullptr;
        if (const int e = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &res); e != 0)
            throw LinkError(address.text + ": cannot resolve " + address.host + ": " + gai_strerror(e));
        std::string why;
        // Tries the resolved addresses in order and stops at the first that can be connected or
        // bound. If none can, the message carries the reason of the last failure.
        for (addrinfo* a = res; a && sock_.fd < 0; a = a->ai_next) {
            const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) {
                why = errno_text();
                continue;
            }
            // Connecting a datagram socket sends nothing. It fixes the peer, so that plain send
            // works and the system drops datagrams from other addresses.
            if ((connect ? ::connect(s, a->ai_addr, a->ai_addrlen) : ::bind(s, a->ai_addr, a->ai_addrlen)) != 0) {
                // Taken before close, which may overwrite errno.
                why = errno_text();
                ::close(s);
                continue;
            }
            sock_.fd = s;
        }
        freeaddrinfo(res);
        if (sock_.fd < 0)
            throw LinkError(address.text + ": cannot " + (connect ? "reach " : "listen on ") + address.host + " port " +
                            address.port + ": " + why);
    }

private:
    bool read_available() override {
        // One byte more than the largest packet: an oversized datagram then shows a length above
        // kMaxSize, instead of being cut to a length that could pass for a whole packet.
        std::array<std::uint8_t, Packet::kMaxSize + 1> buf;
        while (true) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(sock_.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            // An empty queue ends the loop here as well. No error returns false, so a UDP link
            // never reports the end of its input.
            if (n < 0) {
                // A connected socket reports a peer that is not (yet) listening as ECONNREFUSED: nothing
                // arrived, the next send tries again.
                return true;
            }
            Packet p;
            if (decode(std::span<const std::uint8_t>(buf.data(), static_cast<size_t>(n)), p) != DecodeError::None) {
                refuse();
                continue;
            }
            // The sum rises by one for each packet taken, whereas accepted alone may not. With
            // accepted 1 and superseded 0, a newer packet in the same period leaves accepted at 1
            // and makes superseded 1, so the sum goes from 1 to 2.
            const long long before = stats_.accepted + stats_.superseded;
            offer(p);
            // Answers go back to whoever sent the newest packet taken.
            if (!connected_ && stats_.accepted + stats_.superseded != before) {
                peer_ = from;
                peer_len_ = len;
            }
        }
    }
    bool write_packet(const Packet& p) override {
        std::array<std::uint8_t, Packet::kMaxSize> buf;
        const size_t n = encode(p, buf);
        if (connected_) return ::send(sock_.fd, buf.data(), n, MSG_DONTWAIT) == static_cast<ssize_t>(n);
        if (peer_len_ == 0) return false; // nobody to answer yet
        return ::sendto(sock_.fd, buf.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_),
                        peer_len_) == static_cast<ssize_t>(n);
    }
    int read_fd() const override { return sock_.fd; }
    std::string local_address() const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(sock_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return {};
        const std::string h = host;
        // An IPv6 address has colons of its own, so it goes in brackets: ::1 with port 5000
        // becomes [::1]:5000, a form parse_link_address can split again.
        return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
    }

    Fd sock_;
    bool connected_;
    sockaddr_storage peer_{};
    // Zero until a packet has been taken on a bound socket; write_packet refuses to send while it
    // is.
    socklen_t peer_len_ = 0;
};

// Gives 0 for a rate not listed. parse_link_address relies on that to reject the rate, so
// SerialLink does not check again; a rate added here also belongs in that function's message.
speed_t baud_constant(long baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    default: return 0;
    }
}

class SerialLink final : public Link {
public:
    SerialLink(const LinkAddress& address, PacketKind expected) : Link(expected) {
        // O_NOCTTY keeps the device from becoming the controlling terminal of the process.
        // O_NONBLOCK also keeps open itself from waiting for a carrier signal.
        fd_.fd = ::open(address.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_.fd < 0) throw LinkError(address.text + ": cannot open " + address.device + ": " + errno_text());
        termios t{};
        if (tcgetattr(fd_.fd, &t) != 0)
            throw LinkError(address.text + ": " + address.device + " is not a serial device: " + errno_text());
        cfmakeraw(&t);
        // CLOCAL ignores the modem control lines, so a cable without them works; CREAD turns the
        // receiver on.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        const speed_t speed = baud_constant(address.baud);
        if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || tcsetattr(fd_.fd, TCSANOW, &t) != 0)
            throw LinkError(address.text + ": cannot set " + address.device + " to " + std::to_string(address.baud) +
                            " baud: " + errno_text());
        // Drops bytes queued before the new settings took effect, which may have been received at
        // another speed.
        tcflush(fd_.fd, TCIOFLUSH);
    }

private:
    bool read_available() override {
        std::array<std::uint8_t, 512> buf;
        while (true) {
            const ssize_t n = ::read(fd_.fd, buf.data(), buf.size());
            // A terminal in raw mode without VMIN answers "nothing there" with 0, not EAGAIN.
            if (n == 0) return true;
            // Other errors, such as EAGAIN, count as nothing there for now and leave the link
            // open.
            if (n < 0) return errno != EIO; // EIO: the other end of a pseudo-terminal closed
            for (ssize_t i = 0; i < n; ++i) {
                // feed returns false both for an unfinished frame and for a bad one, and only the
                // count of bad frames tells them apart. The decoder lives as long as the link, so
                // a frame split over two reads is still completed.
                const long long bad = decoder_.bad_frames();
                if (decoder_.feed(buf[static_cast<size_t>(i)])) offer(decoder_.packet());
                else if (decoder_.bad_frames() != bad) refuse();
            }
        }
    }
    bool write_packet(const Packet& p) override {
        std::array<std::uint8_t, kMaxFrame> buf;
        const size_t n = encode_frame(p, buf);
        return ::write(fd_.fd, buf.data(), n) == static_cast<ssize_t>(n);
    }
    int read_fd() const override { return fd_.fd; }

    Fd fd_;
    FrameDecoder decoder_;
};

class StdioLink final : public Link {
public:
    // Input lines are always measurements, so this link serves the controller's end only.
    StdioLink() : Link(PacketKind::Measurement) {}

private:
    bool read_available() override {
        // Only what is there: standard input stays in its blocking mode (it may be shared with a terminal).
        while (!eof_ && ready(STDIN_FILENO, POLLIN, 0)) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                // Zero bytes is the end of the input, and other errors are treated the same way.
                // Link::poll turns this false into eof_.
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) take(buf[i]);
        }
        return !eof_;
    }
    void take(char c) {
        if (c != '\n') {
            // A line longer than any reading is not one: it is refused whole at its end.
            if (len_ < line_.size()) line_[len_] = c;
            // Counts past the end of the buffer on purpose. A line of 300 characters stores 256
            // and leaves len_ at 300, by which the code below knows it was too long.
            ++len_;
            return;
        }
        // The line number serves as the sequence number. Blank, comment and refused lines count
        // too, so numbers may skip but always rise, and offer never finds a line out of order.
        ++line_no_;
        const size_t len = len_;
        len_ = 0;
        std::string_view text(line_.data(), std::min(len, line_.size()));
        const size_t hash = text.find('#');
        if (hash != std::string_view::npos) text = text.substr(0, hash);
        Packet p;
        p.kind = PacketKind::Measurement;
        p.sequence = line_no_;
        // There is room for three values although only one or two are accepted below.
        const int n = len > line_.size() ? -1 : parse_values_line(text, std::span<double>(p.values.data(), 3));
        if (n == 0) return; // blank or comment
        if (n < 0 || n > 2) {
            refuse();
            return;
        }
        p.count = static_cast<std::uint16_t>(n);
        offer(p);
    }
    bool write_packet(const Packet& p) override {
        // Only the first value is written, so a packet without values has nothing to send.
        if (p.count < 1) return false;
        char buf[40];
        const size_t n = format_value_line(p.values[0], buf);
        // Standard output is not put into non-blocking mode either: a line goes only when it fits now.
        if (!ready(STDOUT_FILENO, POLLOUT, 0)) return false;
        return ::write(STDOUT_FILENO, buf, n) == static_cast<ssize_t>(n);
    }
    int read_fd() const override { return STDIN_FILENO; }

    std::array<char, 256> line_{};
    size_t len_ = 0;
    std::uint64_t line_no_ = 0;
};

} // namespace

LinkAddress parse_link_address(const std::string& text) {
    LinkAddress s;
    s.text = text;
    const std::string_view t(text);
    auto fail = [&](const std::string& why) -> ScenarioError {
        return ScenarioError("--io: '" + text + "' " + why +
                         " (udp:HOST:PORT, serial:DEVICE:BAUD or stdio)");
    };
    // The kind is already Stdio by default, so only the text needs to be set.
    if (t == "stdio") return s;
    if (t.starts_with("udp:")) {
        s.kind = LinkAddress::Udp;
        std::string_view rest = t.substr(4);
        // The last colon separates the port, because an IPv6 host contains colons: [::1]:5000
        // splits into [::1] and 5000. A colon at position 0 means the host is empty.
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0) throw fail("needs a host and a port");
        std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
        // The brackets belong to the notation only; getaddrinfo expects the bare address.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        unsigned p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // Comparing end with the end of the text rejects trailing characters, as in 80x. Port 0
        // passes and lets the system choose one. The number is only for this check: the port is
        // kept as text.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
            throw fail("has no port from 0 to 65535");
        s.host = host;
        s.port = port;
        return s;
    }
    if (t.starts_with("serial:")) {
        s.kind = LinkAddress::Serial;
        std::string_view rest = t.substr(7);
        // Splitting at the last colon allows a device path that itself contains colons.
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0) throw fail("needs a device and a baud rate");
        const std::string_view baud = rest.substr(colon + 1);
        long b = 0;
        const auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), b);
        if (baud.empty() || ec != std::errc() || end != baud.data() + baud.size() || baud_constant(b) == 0)
            throw fail("has no baud rate of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, "
                       "921600, 1000000 or 2000000");
        s.device = rest.substr(0, colon);
        s.baud = b;
        return s;
    }
    throw fail("is not a link");
}

// Starts a new period by clearing have_new_, so what offer takes from here on is compared only
// within this call. In order, one packet is delivered per call, and the descriptor is read again
// only once the queue is empty.
bool Link::poll(Packet& p) {
    have_new_ = false;
    if (in_order_) {
        // The end of the input is noted before the queue is examined, so packets that arrived in
        // the same read as the end are still delivered, one per call.
        if (pending_.empty() && !eof_ && !read_available()) eof_ = true;
        if (pending_.empty()) return false;
        p = pending_.front();
        pending_.pop_front();
        return true;
    }
    if (!read_available()) eof_ = true;
    if (!have_new_) return false;
    p = newest_;
    return true;
}

bool Link::wait(Packet& p, int timeout_ms) {
    while (true) {
        // Polls before waiting, because packets already in the queue have left the descriptor and
        // would not make it readable.
        if (poll(p)) return true;
        if (eof_) return false;
        if (!ready(read_fd(), POLLIN, timeout_ms)) {
            // A signal or the time-out: the caller decides whether to wait again. EOF shows on the next poll.
            if (timeout_ms >= 0 || errno == EINTR) return poll(p);
        }
    }
}

// A failed packet is counted and dropped, not kept for a retry; the caller decides what to do.
bool Link::send(const Packet& p) {
    if (write_packet(p)) return true;
    ++stats_.send_failures;
    return false;
}

// Each packet ends in exactly one count, so received stays equal to accepted + malformed +
// out_of_order + superseded. The kind is checked first, so a packet of the wrong kind can't move
// last_.
void Link::offer(const Packet& p) {
    ++stats_.received;
    if (p.kind != expected_) {
        ++stats_.malformed;
        return;
    }
    // have_last_ lets a first packet with sequence 0 through, as last_ also starts at 0. An equal
    // number is refused as a duplicate.
    if (have_last_ && p.sequence <= last_) {
        ++stats_.out_of_order;
        return;
    }
    if (in_order_) {
        ++stats_.accepted;
        have_last_ = true;
        last_ = p.sequence;
        pending_.push_back(p);
        return;
    }
    // The newest of this period; one taken before it in the same period is superseded.
    if (have_new_) {
        // The earlier packet moves from accepted to superseded. If 5, 7 and 6 arrive in one
        // period, 5 is accepted, 7 replaces it and 6 is out of order: received 3, accepted 1,
        // superseded 1, out_of_order 1.
        ++stats_.superseded;
        --stats_.accepted;
    }
    ++stats_.accepted;
    have_last_ = true;
    have_new_ = true;
    last_ = p.sequence;
    newest_ = p;
}

std::unique_ptr<Link> open_udp(const LinkAddress& address, PacketKind expected, bool connect) {
    return std::make_unique<UdpLink>(address, expected, connect);
}
std::unique_ptr<Link> open_serial(const LinkAddress& address, PacketKind expected) {
    return std::make_unique<SerialLink>(address, expected);
}
std::unique_ptr<Link> open_stdio() { return std::make_unique<StdioLink>(); }

} // namespace selftune::control
