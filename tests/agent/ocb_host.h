// A simulated host for the OCB side's tests: built from a scenario, with the
// legacy drivers installed and the host boundary bound; the agent's drivers
// found, the common agent library opened and one zero record per OCBB card,
// as the agent's start-up leaves them before the cards come up.
#ifndef ORVEK_TESTS_AGENT_OCB_HOST_H
#define ORVEK_TESTS_AGENT_OCB_HOST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/ocb_card.h"
#include "common_api/common_api.h"
#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "platform/host.h"
#include "platform/mgmt_signatures.h"

namespace ocbtest {

// A two-port card of ours; legacy cards get a sensor file so that their
// driver claims them.
inline hostsim::Card two_port_card(const std::string &name, uint8_t bus, const std::string &driver) {
    hostsim::Card c;
    c.name = name;
    c.bus = bus;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = ORVEK_DEVICE_ID_QUENDRA;
    c.subsystem_vendor_id = 0x103C;
    c.subsystem_id = ORVEK_SUBSYS_GENERIC;
    c.driver = driver;
    c.driver_version = "3.2.1.0-" + driver;
    for (uint8_t f = 0; f < 2; ++f) {
        hostsim::Function fn;
        fn.number = f;
        fn.port = f;
        fn.interface = "vmnic" + std::to_string(bus * 2 + f);
        fn.port_data.macburn = 0x02A5E1000000ull | (uint64_t(bus) << 8) | f;
        c.functions.push_back(fn);
    }
    if (driver == "olk" || driver == "varne") c.sensors = {hostsim::Sensor{0, true, 1, 40, 80, 90}};
    c.vpd.product_name = "Orvek Test Adapter " + name;
    c.vpd.serial_number = "SN" + std::to_string(bus);
    return c;
}

inline hostsim::Scenario scenario_of(std::vector<hostsim::Card> cards) {
    hostsim::Scenario s;
    s.cards = std::move(cards);
    for (const auto &c : s.cards) s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    return s;
}

class OcbHost : public ::testing::Test {
protected:
    void Start(const hostsim::Scenario &scenario) {
        Stop();
        std::string error;
        host = hostsim::Host::create(scenario, error);
        ASSERT_TRUE(host) << error;
        ASSERT_TRUE(hostsim::install_legacy_drivers(*host, error)) << error;
        ASSERT_EQ(orvek_host_bind(host->attach()), 0);
        baseDriverId = -1;
        deviceHandle = INDRV_NO_DEVICE_HANDLE;
        release_agent_state();
        find_loaded_drivers();
        find_loaded_native_drivers();
        ASSERT_EQ(CommonAgentInit(&handle), 1);
        count = GetOcbDevices(handle, &cards);
        ocb_devs = static_cast<struct ocb_dev_info *>(calloc(count > 0 ? count : 1, sizeof(struct ocb_dev_info)));
        ocb_dev_count = static_cast<int>(count);
    }
    void Stop() {
        release_agent_state();
        if (cards != nullptr) FreeDevices(handle, cards);
        cards = nullptr;
        if (handle != nullptr) CommonAgentExit(handle);
        handle = nullptr;
        orvek_host_bind(nullptr);
        host_clear_stop();
        host.reset();
    }
    void TearDown() override { Stop(); }

    // The DataAccess word of OCBB slot `slot` (0: granted, all ones: handed
    // back by the agent, 1: held by the management processor).
    uint64_t data_access_address(unsigned slot) const {
        const hostsim::RegionLayout &l = host->layout();
        return l.ocbb_buffer + uint64_t(slot) * l.ocbb_instance_size + 16;
    }
    void set_data_access(unsigned slot, uint32_t value) {
        ASSERT_TRUE(host->mem_write(data_access_address(slot), &value, sizeof value));
    }
    uint32_t data_access(unsigned slot) const {
        uint32_t v = 0;
        host->mem_read(data_access_address(slot), &v, sizeof v);
        return v;
    }

    size_t logged(const std::string &text) const {
        size_t n = 0;
        for (const auto &line : host->log_lines()) n += line.text == text;
        return n;
    }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto &line : host->log_lines()) out.push_back(line.text);
        return out;
    }

    // Card i brought up; false when it was left out.
    bool BringUp(int i) { return !ocb_init_one(handle, i, cards); }

    std::unique_ptr<hostsim::Host> host;
    COMMON_AGENT_HANDLE handle = nullptr;
    OPTION_CARD *cards = nullptr;
    UINT32 count = 0;
};

}  // namespace ocbtest

#endif
