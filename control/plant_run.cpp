// `selftune plant`: the scenario's process (noise, model changes, load) served over UDP as a plant, at T0
// on its own clock or in lockstep with the controller, for tests, demos and hardware-in-the-loop without
// the hardware.
#include <cmath>
#include <cstdio>

#include "control_setup.hpp"
#include "link.hpp"
#include "loop/plant_side.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "output/publisher.hpp"
#include "rt_clock.hpp"
#include "selftune/control.hpp"

namespace selftune {

namespace {

using namespace selftune::control;

// How long a lockstep plant waits for each answer before it sends its measurement again, and how many
// times it does so before it gives up on the controller.
constexpr int kResendMs = 100;
constexpr int kResends = 100;

Packet measurement(long long k, double y, std::uint16_t flags = 0) {
    Packet p;
    p.kind = PacketKind::Measurement;
    p.flags = flags;
    p.sequence = static_cast<std::uint64_t>(k);
    p.timestamp_ns = static_cast<std::uint64_t>(monotonic_ns());
    p.count = flags & kFlagEnd ? 0 : 1;
    p.values[0] = y;
    return p;
}

} // namespace

int run_plant(const ControlOptions& o) {
    sim::InterruptHandlers handlers;
    const sim::Scenario s = control_scenario(o);
    const LinkAddress address = parse_link_address(o.io);
    if (address.kind != LinkAddress::Udp) throw ScenarioError("--io: the plant is served over udp:HOST:PORT, got " + o.io);
    const sim::Wiring wiring = sim::resolve_wiring(s, sim::Setpoint(s.setpoint));
    sim::PlantSide plant(s, wiring.order);
    std::unique_ptr<Link> link = open_udp(address, PacketKind::Actuation, true);
    if (o.lockstep) link->deliver_every_packet();
    Packet u;
    long long k = 0;
    bool ended_by_controller = false;
    if (o.lockstep) {
        for (; k < s.steps && !sim::interrupt_signal(); ++k) {
            const Packet y = measurement(k, plant.measure());
            bool answered = false;
            for (int tries = 0; tries <= kResends && !answered && !sim::interrupt_signal(); ++tries) {
                link->send(y);
                answered = link->wait(u, kResendMs);
            }
            if (sim::interrupt_signal()) break;
            if (!answered)
                throw LinkFailure("udp:" + address.host + ":" + address.port + ": no controller answered measurement " +
                                  std::to_string(k) + " within " + std::to_string(kResendMs * kResends / 1000) + " s");
            plant.apply(u.values[0]);
            if (u.flags & kFlagEnd) {
                ended_by_controller = true;
                break;
            }
        }
    } else {
        const std::string missing = enter_real_time(50);
        if (!missing.empty())
            std::fprintf(stderr, "selftune: plant: running without %s: samples may be late under load\n",
                         missing.c_str());
        PeriodicClock clock(std::llround(s.T0 * 1e9));
        clock.start();
        double held = 0.0;
        for (; k < s.steps && !sim::interrupt_signal(); ++k) {
            link->send(measurement(k, plant.measure()));
            clock.advance();
            clock.wait();
            // The newest control value of the period is applied at the sample; none: the last one holds.
            if (link->poll(u) && u.count >= 1) held = u.values[0];
            plant.apply(held);
            if (u.flags & kFlagEnd) {
                ended_by_controller = true;
                break;
            }
        }
    }
    if (!ended_by_controller) link->send(measurement(k, 0.0, kFlagEnd));
    sim::check_interrupt();
    if (!o.quiet)
        std::fprintf(stderr, "selftune: plant: %lld steps served on %s%s\n", k + (ended_by_controller ? 1 : 0),
                     o.io.c_str(), ended_by_controller ? ", ended by the controller" : "");
    return 0;
}

} // namespace selftune
