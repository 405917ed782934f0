// The links a controller or a plant talks over: UDP datagrams, a serial line of framed datagrams, and text
// lines on standard input and output. Each takes what arrived without waiting (or waits, in lockstep),
// keeps only packets newer than the last one accepted, and sends without blocking.
#pragma once

#include <sys/socket.h>

#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "selftune/control.hpp"
#include "selftune/errors.hpp"
#include "wire.hpp"

namespace selftune::control {

// A link that cannot be opened; the message names it.
using LinkError = selftune::LinkFailure;

// What a link saw, for the summary.
struct LinkStats {
    long long received = 0;     // packets or lines that arrived
    long long accepted = 0;     // taken as the newest of their period
    long long malformed = 0;    // refused: not a datagram of this format, a bad frame, a line that is not numbers
    long long out_of_order = 0; // refused: not newer than the last accepted (late, duplicated, or reordered)
    long long superseded = 0;   // well-formed and newer, but a still newer one arrived in the same period
    long long send_failures = 0; // packets that could not be sent at once (the line full, the peer gone)
};

// --io as given: udp:HOST:PORT, serial:DEVICE:BAUD, stdio.
struct LinkAddress {
    enum Kind { Udp, Serial, Stdio } kind = Stdio;
    std::string host, port;   // udp
    std::string device;       // serial
    long baud = 0;            // serial
    std::string text;         // as given, for messages
};
// Throws ScenarioError (a usage error) with a message naming the value.
LinkAddress parse_link_address(const std::string& text);

class Link {
public:
    virtual ~Link() = default;
    // Takes every packet waiting, without blocking; true when one of them was accepted (then in `p`).
    bool poll(Packet& p);
    // Waits up to timeout_ms (negative: without end) for the next accepted packet; false on time-out, and on
    // the end of the input (then end_of_input()).
    bool wait(Packet& p, int timeout_ms);
    // Sends without blocking; false (and counted) when it could not go at once.
    bool send(const Packet& p);
    // Lockstep: every packet accepted is delivered, oldest first, instead of only the newest of a period.
    void deliver_every_packet() { in_order_ = true; }
    const LinkStats& stats() const { return stats_; }
    bool end_of_input() const { return eof_; }
    // Where the link listens, as HOST:PORT (a port 0 asked for becomes the one the system gave); empty for
    // links without an address.
    virtual std::string local_address() const { return {}; }

protected:
    explicit Link(PacketKind expected) : expected_(expected) {}
    // Reads what is there (without blocking) and offers each packet through offer(); false at end of input.
    virtual bool read_available() = 0;
    virtual bool write_packet(const Packet& p) = 0;
    virtual int read_fd() const = 0;
    // A packet that arrived; kept when it is of the expected kind and newer than the last accepted one.
    void offer(const Packet& p);
    void refuse() {
        ++stats_.received;
        ++stats_.malformed;
    }
    LinkStats stats_;
    bool eof_ = false;

private:
    PacketKind expected_;
    bool in_order_ = false;
    std::deque<Packet> pending_; // in order: accepted and not yet delivered
    bool have_last_ = false, have_new_ = false;
    std::uint64_t last_ = 0;
    Packet newest_;
};

// The controller's end: binds HOST:PORT and answers the address the newest measurement came from.
// The plant's end (connect = true): sends to HOST:PORT and takes packets from there only.
std::unique_ptr<Link> open_udp(const LinkAddress& address, PacketKind expected, bool connect);
// A serial device (a UART, a USB adapter, a pseudo-terminal) in raw mode at the given baud rate.
std::unique_ptr<Link> open_serial(const LinkAddress& address, PacketKind expected);
// Lines on standard input ("y" or "w y"), a line "u" on standard output per packet sent.
std::unique_ptr<Link> open_stdio();

} // namespace selftune::control
