// Hosts of many supported cards for the cost benchmarks and the long run:
// native dual-port cards, legacy dual-port cards, or both.
//
// The legacy drivers' interfaces are found among the device nodes vmnic0 to
// vmnic31 only, so a host serves at most 16 legacy dual-port cards; a mixed
// host takes half its cards legacy up to that cap and the rest native.
#ifndef ORVEK_TESTS_HOSTSIM_MANY_CARDS_H
#define ORVEK_TESTS_HOSTSIM_MANY_CARDS_H

#include <algorithm>
#include <string>
#include <vector>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "scenario_builders.h"

namespace hostsim_test {

enum class CardMix { Native, Legacy, Mixed };

constexpr int kMaxLegacyDualCards = 16;  // 32 legacy interface names, two per card

inline const char *mix_name(CardMix mix) {
    switch (mix) {
        case CardMix::Native: return "native";
        case CardMix::Legacy: return "legacy";
        case CardMix::Mixed: return "mixed";
    }
    return "?";
}

// How many of `cards` are legacy for a mix (the rest are native).
inline int legacy_share(CardMix mix, int cards) {
    if (mix == CardMix::Native) return 0;
    if (mix == CardMix::Legacy) return std::min(cards, kMaxLegacyDualCards);
    return std::min((cards + 1) / 2, kMaxLegacyDualCards);
}

// Cards actually on the host for a mix: a legacy-only host stops at the cap.
inline int cards_on_host(CardMix mix, int cards) {
    return mix == CardMix::Legacy ? legacy_share(mix, cards) : cards;
}

// `cards` supported cards (see cards_on_host), legacy ones first, each in both
// regions, traffic on every port, and a processor that grants again 20 ms
// after each release.
inline hostsim::Scenario many_cards_scenario(CardMix mix, int cards) {
    using namespace hostsim;
    const int total = cards_on_host(mix, cards);
    const int legacy = legacy_share(mix, cards);
    Scenario s;
    s.name = std::string(mix_name(mix)) + " x" + std::to_string(total);
    int vmnic = 0;
    for (int i = 0; i < total; ++i) {
        const bool is_legacy = i < legacy;
        const std::string name = (is_legacy ? "leg" : "nat") + std::to_string(i);
        const std::string if0 = "vmnic" + std::to_string(vmnic++);
        const std::string if1 = "vmnic" + std::to_string(vmnic++);
        const uint8_t bus = static_cast<uint8_t>(0x10 + i);
        const std::vector<Function> functions = {function(0, if0.c_str()), function(1, if1.c_str())};
        Card c = is_legacy ? card(name.c_str(), bus, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A, "olk",
                                  functions)
                           : card(name.c_str(), bus, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC, "olkn", functions);
        if (is_legacy)
            c.sensors = {Sensor{0, true, 1, 48, 85, 95}, Sensor{1, true, 2, 41, 85, 95},
                         Sensor{2, true, 3, 37, 70, 80}};
        else
            c.sensors = {Sensor{0, true, 1, 45, 80, 75}};
        for (Function &f : c.functions) f.port_data.rate = {20000, 25000000, 12000, 15000000};
        c.vpd.serial_number = "BN" + std::to_string(100000 + i);
        s.cards.push_back(c);
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    // Room for 64 sensor arrays before the OCBB header.
    s.regions.ocsd.header_address = 0x1000;
    s.regions.ocsd.array_address = 0x1040;
    s.regions.ocbb.header_address = 0x4000;
    s.regions.ocbb.buffer_address = 0x5000;
    s.mp.grant_pause_ms = 20;
    return s;
}

}  // namespace hostsim_test

#endif
