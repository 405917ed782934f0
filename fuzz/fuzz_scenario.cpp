// libFuzzer harness for the scenario reader: any text either reads as a scenario (which then prints as
// JSON) or is refused with a ScenarioError; anything else (a crash, another exception, undefined
// behaviour, a leak) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const selftune::sim::Scenario s = selftune::sim::load_scenario(text, "fuzz", {});
        (void)selftune::sim::scenario_json(s, 2);
    } catch (const selftune::sim::ScenarioError&) {
        // a refusal, with its message: the reader's answer to a bad scenario
    }
    return 0;
}
