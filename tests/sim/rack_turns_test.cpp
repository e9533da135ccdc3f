// The gains the simulated racks turn to on their own (ostrand-sim
// --turn-every): a real rack holds every preamp within its type's range, so
// the simulation must never report one outside it.
#include "sim/racks/rack_sim.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct TypeRange {
    uint8_t type;
    uint16_t min;
    uint16_t max;
};

// Type 80: +5 to +60 dB; every other type -20 to +60 dB.
constexpr TypeRange kRanges[] = {{80, 0x8500, 0xBC00}, {84, 0x6C00, 0xBC00}, {7, 0x6C00, 0xBC00}};

}  // namespace

TEST(RackTurns, EveryTurnStaysInsideThePreampsRange)
{
    for (const TypeRange &range : kRanges) {
        osim_rack_config_t config;
        osim_rack_config_init(&config, "Stage Left", "Aster", 1);
        config.preamp_types[3] = range.type;
        std::set<uint16_t> seen;
        for (unsigned turn = 0; turn < 400; ++turn) {
            const uint16_t gain = osim_rack_turn_gain(&config, 3, turn);
            EXPECT_GE(gain, range.min) << "type " << int(range.type) << " turn " << turn;
            EXPECT_LE(gain, range.max) << "type " << int(range.type) << " turn " << turn;
            seen.insert(gain);
        }
        // Still a sweep that someone on stage could make, not one value.
        EXPECT_GT(seen.size(), 20u) << "type " << int(range.type);
    }
}

TEST(RackTurns, TheDefaultRacksTypesAllStayInside)
{
    // The racks ostrand-sim starts by default: type 80 for the first eight
    // preamps, the rest 84 or line inputs.
    osim_rack_config_t config;
    osim_rack_config_init(&config, "Stage Left", "Aster", 1);
    config.preamp_count = 32;
    for (unsigned turn = 0; turn < 200; ++turn) {
        const uint8_t preamp = static_cast<uint8_t>(turn % config.preamp_count);
        const uint16_t gain = osim_rack_turn_gain(&config, preamp, turn);
        const uint16_t min = config.preamp_types[preamp] == 80 ? 0x8500 : 0x6C00;
        EXPECT_GE(gain, min) << "preamp " << int(preamp) << " turn " << turn;
        EXPECT_LE(gain, 0xBC00) << "preamp " << int(preamp) << " turn " << turn;
    }
}
