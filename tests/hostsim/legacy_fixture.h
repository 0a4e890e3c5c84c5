// A simulated host with the legacy drivers installed, bound into the product
// for one test, and the scenario most legacy tests start from:
//
//   bus 3  "native"   olkn   vmnic0, vmnic1   (no procfs, no device nodes)
//   bus 4  "olk-card" olk    vmnic2 (port 0), vmnic3 (port 1); sensors 0 and 2
//   bus 5  "phy-card" varne  vmnic4, vmnic5; PHY temperature sensor
//   bus 6  "other"    xnic   vmnic6           (another maker)
#ifndef ORVEK_TESTS_HOSTSIM_LEGACY_FIXTURE_H
#define ORVEK_TESTS_HOSTSIM_LEGACY_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/legacy_drivers.h"
#include "platform/host.h"
#include "platform/phys_mem.h"

namespace legacytest {

inline hostsim::Function MakeFunction(uint8_t number, const std::string &interface) {
    hostsim::Function f;
    f.number = number;
    f.port = number;
    f.interface = interface;
    return f;
}

inline hostsim::Card MakeCard(const std::string &name, uint8_t bus, const std::string &driver,
                              uint16_t device_id, std::vector<std::string> interfaces) {
    hostsim::Card c;
    c.name = name;
    c.bus = bus;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = device_id;
    c.subsystem_vendor_id = 0x103C;
    c.subsystem_id = ORVEK_SUBSYS_GENERIC;
    c.driver = driver;
    c.driver_version = "1.0-" + driver;
    for (size_t i = 0; i < interfaces.size(); ++i)
        c.functions.push_back(MakeFunction(static_cast<uint8_t>(i), interfaces[i]));
    return c;
}

inline hostsim::Scenario LegacyScenario() {
    using hostsim::Sensor;
    hostsim::Scenario s;
    s.cards.push_back(MakeCard("native", 0x03, "olkn", ORVEK_DEVICE_ID_QUENDRA, {"vmnic0", "vmnic1"}));

    hostsim::Card olk = MakeCard("olk-card", 0x04, "olk", ORVEK_DEVICE_ID_BROMSEL_D, {"vmnic2", "vmnic3"});
    olk.subsystem_id = ORVEK_SUBSYS_BROMSEL_D_2P_A;
    olk.driver_version = "1.9.7-olk";
    olk.firmware.text = "3.1.9";
    olk.sensors = {Sensor{0, true, 1, 45, 80, 90}, Sensor{1, false, 2, 41, 85, 95}, Sensor{2, true, 3, -5, 70, 300}};
    s.cards.push_back(olk);

    hostsim::Card phy = MakeCard("phy-card", 0x05, "varne", ORVEK_DEVICE_ID_PHY_10G_COPPER, {"vmnic4", "vmnic5"});
    phy.phy.present = true;
    phy.phy.temp = 45;
    phy.phy.thresh = 95;
    phy.phy.warn = -10;
    s.cards.push_back(phy);

    hostsim::Card other = MakeCard("other", 0x06, "xnic", 0x1A2B, {"vmnic6"});
    other.vendor_id = 0xE4C2;
    s.cards.push_back(other);

    for (const auto &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    return s;
}

class LegacyHost : public ::testing::Test {
protected:
    void SetUp() override { Bind(LegacyScenario()); }
    void TearDown() override { Unbind(); }

    void Bind(const hostsim::Scenario &scenario) {
        Unbind();
        std::string error;
        host = hostsim::Host::create(scenario, error);
        ASSERT_TRUE(host) << error;
        ASSERT_TRUE(hostsim::install_legacy_drivers(*host, error)) << error;
        ASSERT_EQ(orvek_host_bind(host->attach()), 0);
        legacy::dev_path[0] = '\0';
    }
    void Unbind() {
        orvek_host_bind(nullptr);
        host_clear_stop();
        host.reset();
        legacy::dev_path[0] = '\0';
    }

    // Content of a file under the root; none when it does not exist.
    std::optional<std::string> Read(const std::string &host_path) const {
        std::ifstream in(host->local_path(host_path), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string &host_path) const { return access(host->local_path(host_path).c_str(), F_OK) == 0; }

    // One ioctl on a freshly opened node, as the product sends it; -1 with
    // errno when the node does not open or the request fails.
    int Ioctl(const std::string &node, unsigned long request, void *arg, int flags = O_RDWR) {
        int fd = host_open(node.c_str(), flags);
        if (fd < 0) return -1;
        int rc = host_ioctl(fd, request, arg);
        int saved = errno;
        host_close(fd);
        errno = saved;
        return rc;
    }

    void AddFault(const std::string &op, hostsim::FaultEffect effect, int times = -1, const std::string &path = "") {
        hostsim::Fault f;
        f.op = op;
        f.effect = effect;
        f.times = times;
        f.path = path;
        host->add_fault(f);
    }

    std::unique_ptr<hostsim::Host> host;
};

}  // namespace legacytest

#endif
