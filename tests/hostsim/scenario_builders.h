// Small builders for scenarios written in code: a PCI function and one of
// our cards (the server maker's subsystem vendor, driver version "1.0-" and
// the driver's name).
#ifndef ORVEK_TESTS_HOSTSIM_SCENARIO_BUILDERS_H
#define ORVEK_TESTS_HOSTSIM_SCENARIO_BUILDERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"

namespace hostsim_test {

// A function serving `port`, or the port of its own number.
inline hostsim::Function function(uint8_t number, const char *interface,
                                  std::optional<uint8_t> port = std::nullopt) {
    hostsim::Function f;
    f.number = number;
    f.interface = interface;
    f.port = port.value_or(number);
    return f;
}

inline hostsim::Card card(const char *name, uint8_t bus, uint16_t device_id, uint16_t subsystem_id,
                          const char *driver, std::vector<hostsim::Function> functions) {
    hostsim::Card c;
    c.name = name;
    c.bus = bus;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = device_id;
    c.subsystem_vendor_id = 0x103C;
    c.subsystem_id = subsystem_id;
    c.driver = driver;
    c.driver_version = std::string("1.0-") + driver;
    c.functions = std::move(functions);
    return c;
}

}  // namespace hostsim_test

#endif
