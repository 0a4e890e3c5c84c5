// The built-in scenario and the defaults every scenario is completed with.
#include <stdio.h>

#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/host_state.h"

namespace hostsim {

namespace {

// Server maker's subsystem vendor (the PHY sensor table asks for it) and an
// invented other adapter maker.
constexpr uint16_t kServerSubsystemVendor = 0x103C;
constexpr uint16_t kOtherMakerVendor = 0xE4C2;
constexpr uint16_t kOtherMakerDevice = 0x1A2B;

Function make_function(uint8_t number, const char *interface) {
    Function f;
    f.number = number;
    f.interface = interface;
    f.port = number;
    return f;
}

Card quendra_native() {
    Card c;
    c.name = "quendra-native";
    c.bus = 0x03;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = ORVEK_DEVICE_ID_QUENDRA;
    c.subsystem_vendor_id = kServerSubsystemVendor;
    c.subsystem_id = ORVEK_SUBSYS_GENERIC;
    c.driver = "olkn";
    c.driver_version = "2.4.1.0-olkn";
    c.functions = {make_function(0, "vmnic0"), make_function(1, "vmnic1")};
    for (auto &f : c.functions) {
        f.port_data.counters.rxframes = 1200000;
        f.port_data.counters.rxbytes = 900000000;
        f.port_data.counters.txframes = 800000;
        f.port_data.counters.txbytes = 500000000;
        // Enough that the PCIe utilisation shows: about 10 % receive, 6 % send.
        f.port_data.rate = {200000, 250000000, 120000, 150000000};
    }
    c.sensors = {Sensor{0, true, 1, 45, 80, 75}};
    c.vpd.product_name = "Orvek Quendra 25GbE 2-port Adapter";
    c.vpd.part_number = "QN-2P25-A01";
    c.vpd.serial_number = "QN21450017";
    c.vpd.engineering_change = "B";
    c.vpd.manufacturer_id = "OR";
    c.firmware.text = "7.12.40";
    c.firmware.nvm_word = 0x80070C28;
    return c;
}

Card bromsel_legacy() {
    Card c;
    c.name = "bromsel-legacy";
    c.bus = 0x04;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = ORVEK_DEVICE_ID_BROMSEL_D;
    c.subsystem_vendor_id = kServerSubsystemVendor;
    c.subsystem_id = ORVEK_SUBSYS_BROMSEL_D_2P_A;
    c.driver = "olk";
    c.driver_version = "1.9.7-olk";
    c.functions = {make_function(0, "vmnic2"), make_function(1, "vmnic3")};
    for (auto &f : c.functions) {
        f.port_data.portspeed = 1000;
        f.port_data.counters.rxframes = 50000;
        f.port_data.counters.rxbytes = 40000000;
        f.port_data.rate = {25000, 30000000, 15000, 18000000};
    }
    c.sensors = {Sensor{0, true, 1, 48, 85, 95}, Sensor{1, true, 2, 41, 85, 95},
                 Sensor{2, true, 3, 37, 70, 80}};
    c.vpd.product_name = "Orvek Bromsel 1GbE 2-port Adapter";
    c.vpd.part_number = "BR-2P1-D03";
    c.vpd.serial_number = "BR19330402";
    c.firmware.text = "3.1.9";
    c.firmware.major = 3;
    c.firmware.minor = 1;
    c.firmware.build = 9;
    return c;
}

Card talvern_phy() {
    Card c;
    c.name = "talvern-phy";
    c.bus = 0x05;
    c.vendor_id = ORVEK_PCI_VENDOR_ID;
    c.device_id = ORVEK_DEVICE_ID_PHY_10G_COPPER;
    c.subsystem_vendor_id = kServerSubsystemVendor;
    c.subsystem_id = ORVEK_SUBSYS_GENERIC;
    c.driver = "varne";
    c.driver_version = "4.0.2-varne";
    c.functions = {make_function(0, "vmnic4"), make_function(1, "vmnic5")};
    for (auto &f : c.functions) {
        f.port_data.counters.rxframes = 300000;
        f.port_data.counters.rxbytes = 360000000;
        f.port_data.rate = {60000, 75000000, 40000, 50000000};
    }
    c.phy.present = true;
    c.phy.temp = 52;
    c.phy.thresh = 95;
    c.phy.warn = 105;
    c.vpd.product_name = "Orvek Talvern 10GBASE-T 2-port Adapter";
    c.vpd.part_number = "TV-2P10T-B02";
    c.vpd.serial_number = "TV20110938";
    c.firmware.text = "5.4.11";
    c.firmware.major = 5;
    c.firmware.minor = 4;
    c.firmware.build = 11;
    return c;
}

Card other_maker() {
    Card c;
    c.name = "other-maker";
    c.bus = 0x06;
    c.vendor_id = kOtherMakerVendor;
    c.device_id = kOtherMakerDevice;
    c.subsystem_vendor_id = kServerSubsystemVendor;
    c.subsystem_id = 0x0101;
    c.driver = "xnic";
    c.driver_version = "9.0";
    c.functions = {make_function(0, "vmnic6")};
    c.vpd.product_name = "Another Maker 1GbE Adapter";
    c.vpd.serial_number = "AM00000001";
    return c;
}

}  // namespace

std::string pci_address_text(uint8_t bus, uint8_t device, uint8_t function) {
    char text[16];
    snprintf(text, sizeof text, "0000:%02x:%02x.%01x", bus, device, function);
    return text;
}

DriverKind driver_kind_of(const std::string &driver) {
    if (driver == "olkn" || driver == "varnen") return DriverKind::Native;
    if (driver == "varne" || driver == "olk") return DriverKind::Legacy;
    return DriverKind::None;
}

int native_driver_id(const std::string &driver) {
    if (driver == "olkn") return 1;
    if (driver == "varnen") return 2;
    return 0;
}

// Fills what a scenario leaves to the host: the driver kind, MAC addresses
// from the PCI address, the function's version text.
void complete_scenario(Scenario &scenario) {
    for (auto &card : scenario.cards) {
        card.driver_kind = driver_kind_of(card.driver);
        for (auto &f : card.functions) {
            PortData &p = f.port_data;
            if (p.macburn == 0)
                p.macburn = 0x02A5E1000000ull | (uint64_t{card.bus} << 16) |
                            (uint64_t{card.device} << 8) | f.number;
            if (p.macadmn == 0) p.macadmn = p.macburn;
            if (p.funcvers.empty()) p.funcvers = card.driver_version;
            p.funcid = f.number;
        }
    }
}

Scenario default_scenario() {
    Scenario s;
    s.name = "built-in";
    s.cards = {quendra_native(), bromsel_legacy(), talvern_phy(), other_maker()};
    for (const auto &c : s.cards) {
        s.regions.ocsd.slots.push_back({c.name, c.bus, c.device});
        s.regions.ocbb.slots.push_back({c.name, c.bus, c.device});
    }
    // A little life: the native card warms up, one legacy sensor follows.
    EventSpec warm;
    warm.at_s = 6;
    warm.action = "set_sensor";
    warm.card = "quendra-native";
    warm.sensor = 0;
    warm.value = 58;
    EventSpec warm2 = warm;
    warm2.at_s = 8;
    warm2.card = "bromsel-legacy";
    warm2.sensor = 1;
    warm2.value = 55;
    s.events = {warm, warm2};
    // The processor grants at once, and again soon enough after each release
    // (seen within a 50 ms poll) that the agent, which looks once more 100 ms
    // after finding access closed, gets its first refresh in right after the
    // boot data, and every 60 s refresh after it.
    s.mp.grant_pause_ms = 20;
    complete_scenario(s);
    return s;
}

}  // namespace hostsim
