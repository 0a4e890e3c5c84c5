// The library against the simulated host: discovery of the cards its
// firmware lays out, and whole OCBB instances and OCSD sensor arrays written
// by the library, decoded by the management processor's own reader (raw
// offsets, none of the library's structs).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common_api/common_api_internals.h"
#include "common_api/orvek_ids.h"
#include "hostsim/host_model.h"
#include "hostsim/management_processor.h"
#include "hostsim/region_decoder.h"
#include "vpd/vpd.h"

namespace ca_test {
namespace {

// Start must run first in every test. It builds the host from the scenario, binds its operations
// and clears the library's error code. TearDown undoes this in reverse.
class SimulatedHost : public ::testing::Test {
protected:
    void Start(const hostsim::Scenario &scenario)
    {
        std::string error;
        // On failure `host` is null and `error` explains why, which the assertion prints.
        host = hostsim::Host::create(scenario, error);
        ASSERT_NE(host, nullptr) << error;
        ASSERT_EQ(orvek_host_bind(host->attach()), 0);
        // Cleared so that a later GetCommonAgentError check sees only errors raised during the
        // test.
        g_cae_errno = 0;
    }
    void TearDown() override
    {
        // CommonAgentExit runs while the host is still bound, so the library can still reach it
        // during shutdown. `h` stays null if init never succeeded.
        if (h != nullptr)
            CommonAgentExit(h);
        orvek_host_bind(nullptr);
        host_clear_stop();
        // `host` is null when Start failed at creation.
        if (host)
            host->detach();
    }

    // Adapts host memory reads to the decoder's callback. It captures `this`, so it must not
    // outlive the fixture.
    hostsim::PhysRead Reader()
    {
        return [this](uint64_t address, uint8_t *out, size_t length) {
            return host->mem_read(address, out, length);
        };
    }
    // Instance `slot` starts at buffer + size × slot. For example, with 0x1000-byte instances slot
    // 1 starts 0x1000 past the buffer. A failed read is only an expectation, so decoding still
    // runs on the zeroed bytes.
    hostsim::OcbCardView DecodeInstance(unsigned slot)
    {
        const auto &l = host->layout();
        const uint64_t base = l.ocbb_buffer + uint64_t{l.ocbb_instance_size} * slot;
        std::vector<uint8_t> bytes(l.ocbb_instance_size);
        EXPECT_TRUE(host->mem_read(base, bytes.data(), bytes.size()));
        return hostsim::decode_ocb_instance(bytes, slot, base);
    }
    // Clears the 32-bit word at offset 16 of the slot's instance, which is the step that lets the
    // next acquire succeed.
    void Grant(unsigned slot)
    {
        const auto &l = host->layout();
        const uint32_t zero = 0;
        ASSERT_TRUE(host->mem_write(l.ocbb_buffer + uint64_t{l.ocbb_instance_size} * slot + 16, &zero, 4));
    }

    std::unique_ptr<hostsim::Host> host;
    COMMON_AGENT_HANDLE h = nullptr;
};

TEST_F(SimulatedHost, DiscoveryFollowsTheFirmwareLayout)
{
    hostsim::Scenario sc = hostsim::default_scenario();
    Start(sc);
    ASSERT_EQ(CommonAgentInit(&h), 1);

    // Every card of the adapter maker, in slot order; the other maker's card
    // is left out.
    std::vector<const hostsim::Card *> ours;
    // The expected list follows OCBB slot order and drops cards from other vendors. Both the OCSD
    // and the OCBB lists are checked against this same order.
    for (const hostsim::RegionSlot &slot : sc.regions.ocbb.slots) {
        // card_index maps the slot's card reference to its position in `sc.cards`.
        const hostsim::Card &card = sc.cards[static_cast<size_t>(host->card_index(slot.card))];
        if (card.vendor_id == ORVEK_PCI_VENDOR_ID)
            ours.push_back(&card);
    }
    ASSERT_FALSE(ours.empty());

    for (bool sos : {true, false}) {
        SCOPED_TRACE(sos ? "OCSD" : "OCBB");
        OPTION_CARD *cards = nullptr;
        const UINT32 n = sos ? GetSosDevices(h, &cards) : GetOcbDevices(h, &cards);
        ASSERT_EQ(n, ours.size());
        for (UINT32 i = 0; i < n; i++) {
            // IDs count up from a fixed base per list, 0x1000 for OCSD and 0x0100 for OCBB, so the
            // third card is 0x1002 or 0x0102.
            EXPECT_EQ(cards[i].OcId, (sos ? 0x1000 : 0x0100) + i);
            EXPECT_EQ(cards[i].Bus, ours[i]->bus);
            EXPECT_EQ(cards[i].Device, ours[i]->device);
        }
        FreeDevices(h, cards);
    }
    // The region holds seconds and the call returns milliseconds: an interval of 30 gives 30000.
    EXPECT_EQ(GetSosUpdateInterval(h), sc.regions.ocsd.request_interval * 1000);
    EXPECT_EQ(GetCommonAgentError(), 0u);
}

TEST_F(SimulatedHost, WholeInstanceWrittenByTheLibraryDecodes)
{
    hostsim::Scenario sc = hostsim::default_scenario();
    Start(sc);
    ASSERT_EQ(CommonAgentInit(&h), 1);
    const hostsim::Card &card = sc.cards[0];  // two ports, slot 0
    ASSERT_EQ(card.device_id, ORVEK_DEVICE_ID_QUENDRA);
    const UINT16 ocid = 0x0100;

    // Start-up window: boot data with the card's own VPD strings.
    HP_OCB_BOOT_DATA boot;
    memset(&boot, 0, sizeof boot);
    // The VPD image is zero-padded to 256 bytes and viewed as 128 16-bit words, the count
    // LoadVPDFromBuffer is given.
    std::vector<uint8_t> image = hostsim::build_vpd_image(card.vpd);
    image.resize(256, 0);
    std::vector<UINT16> words(128);
    memcpy(words.data(), image.data(), 256);
    VPD vpd;
    memset(&vpd, 0, sizeof vpd);
    ASSERT_EQ(LoadVPDFromBuffer(words.data(), 128, &vpd), 0);
    ASSERT_EQ(FillOcbVpdData(&boot, &vpd), 1u);
    boot.VendorId = card.vendor_id;
    boot.DeviceId = card.device_id;
    boot.SubVendorId = card.subsystem_vendor_id;
    boot.SubDeviceId = card.subsystem_id;
    _CopyFill(boot.FirmwareRevision, sizeof boot.FirmwareRevision, card.firmware.text.data(),
              card.firmware.text.size());
    // Each write sits between an acquire and a release. The release is what publishes the window.
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, ocid), 1);
    ASSERT_EQ(WriteInitialOcb(h, ocid, &boot), 1);
    ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, ocid), 1);

    // One poll window, granted as the management processor would.
    Grant(0);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, ocid), 1);
    // Each port gets its own value above 32 bits, so the decoded records prove both that the
    // 64-bit counter survived and that the two records stayed apart.
    for (UINT8 p = 0; p < 2; p++) {
        HP_OCB_LOW_PRIORITY_PORT_DATA port;
        memset(&port, 0, sizeof port);
        port.PortId = p;
        port.PortSpeed = 25000;
        port.RxBytesReceived = 0x1000000000ull + p;
        port.PortPLinkStatus = 1;
        ASSERT_EQ(WriteOcbLowPriorityPort(h, ocid, &port), 1);
    }
    for (UINT8 f = 0; f < 2; f++) {
        HP_OCB_LOW_PRIORITY_FUNC_DATA func;
        memset(&func, 0, sizeof func);
        func.PcieFuncNumber = f;
        func.MtuSize = 9000;
        func.PciErrorsCapId = 0x14820001;
        ASSERT_EQ(WriteOcbLowPriorityFunc(h, ocid, &func), 1);
    }
    HP_OCB_LOW_PRIORITY_DEVICE_DATA dev;
    memset(&dev, 0, sizeof dev);
    dev.PcieBusRxUtilization = 12;
    dev.PcieBusTxUtilization = 34;
    ASSERT_EQ(WriteOcbLowPriorityDevice(h, ocid, &dev), 1);
    ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, ocid), 1);

    // Each inconsistency the reader finds becomes its own test failure.
    hostsim::OcbCardView v = DecodeInstance(0);
    for (const std::string &p : v.problems)
        ADD_FAILURE() << "management processor: " << p;
    EXPECT_EQ(v.bus, card.bus);
    EXPECT_EQ(v.data_access, 0xFFFFFFFFu);
    // 6 here, after a full poll window, against 4 after only the start-up write in the handshake
    // test.
    EXPECT_EQ(v.rbaf.region_update_state, 6);
    EXPECT_EQ(v.rbaf.min_interval_low_priority_data, 60);

    EXPECT_EQ(v.boot_etoc.entries.size(), 14u);
    EXPECT_EQ(v.device_etoc.entries.size(), 3u);
    EXPECT_EQ(v.port_etoc.entries.size(), 21u);
    EXPECT_EQ(v.func_etoc.entries.size(), 27u);
    // The instance counts match the two ports and two functions written above.
    EXPECT_EQ(v.port_etoc.header.instance, 2);
    EXPECT_EQ(v.func_etoc.header.instance, 2);
    EXPECT_EQ(v.boot_etoc.entries[0].description, "PRODNAME");

    ASSERT_TRUE(v.boot_data.has_value());
    EXPECT_EQ(hostsim::printable_text(v.boot_data->product_name), card.vpd.product_name);
    EXPECT_EQ(hostsim::printable_text(v.boot_data->serial_number), card.vpd.serial_number);
    EXPECT_EQ(hostsim::printable_text(v.boot_data->firmware_revision), card.firmware.text);
    EXPECT_EQ(v.boot_data->vendor_id, card.vendor_id);
    EXPECT_EQ(v.boot_data->sub_device_id, card.subsystem_id);
    EXPECT_EQ(v.boot_data->number_of_ports, 2);
    EXPECT_EQ(v.boot_data->function_per_port, 1);
    EXPECT_EQ(v.boot_data->sriov_capable, 1);
    EXPECT_EQ(v.boot_data->max_number_vf, 0x3F3F);
    EXPECT_EQ(v.boot_data->max_number_vmq_per_pf, 63);
    EXPECT_EQ(v.boot_data->pcie_bus_number, card.bus);

    ASSERT_TRUE(v.device_record.has_value());
    EXPECT_EQ(v.device_record->pcie_bus_rx_utilization, 12);
    EXPECT_EQ(v.device_record->pcie_bus_tx_utilization, 34);
    ASSERT_EQ(v.port_records.size(), 2u);
    ASSERT_EQ(v.func_records.size(), 2u);
    // Record i carries instance i, so records are numbered in write order.
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(v.port_records[i].has_value());
        EXPECT_EQ(v.port_records[i]->header.instance, i);
        EXPECT_EQ(v.port_records[i]->port_id, i);
        EXPECT_EQ(v.port_records[i]->port_speed, 25000u);
        EXPECT_EQ(v.port_records[i]->rx_bytes, 0x1000000000ull + i);
        EXPECT_EQ(v.port_records[i]->link_status, 1);
        ASSERT_TRUE(v.func_records[i].has_value());
        EXPECT_EQ(v.func_records[i]->header.instance, i);
        EXPECT_EQ(v.func_records[i]->pcie_func_number, i);
        EXPECT_EQ(v.func_records[i]->mtu_size, 9000);
        EXPECT_EQ(v.func_records[i]->pci_errors_cap_id, 0x14820001u);
    }

    // The card in the next slot was not touched.
    hostsim::OcbCardView next = DecodeInstance(1);
    EXPECT_FALSE(next.rbaf.written);
}

TEST_F(SimulatedHost, SensorArraysPassTheChecksumCheck)
{
    hostsim::Scenario sc = hostsim::default_scenario();
    Start(sc);
    ASSERT_EQ(CommonAgentInit(&h), 1);
    OPTION_CARD *cards = nullptr;
    const UINT32 n = GetSosDevices(h, &cards);
    ASSERT_GT(n, 0u);
    for (UINT32 i = 0; i < n; i++) {
        // Each card gets a different second reading (40 + i), so a swap between cards would show.
        THERMAL_SENSOR_DATA t{{{1, 50, 100, 110}, {2, static_cast<UINT8>(40 + i), 85, 95}, {}}};
        // Written twice, so every present sensor's counter reaches 2 before the removal below.
        ASSERT_EQ(WriteSosThermalInfo(h, cards[i].OcId, &t), 1);
        ASSERT_EQ(WriteSosThermalInfo(h, cards[i].OcId, &t), 1);
    }
    // Sensor 1 of the first card goes away.
    THERMAL_SENSOR_DATA gone{{{1, 51, 100, 110}, {}, {}}};
    ASSERT_EQ(WriteSosThermalInfo(h, cards[0].OcId, &gone), 1);

    hostsim::OcsdView v = hostsim::decode_ocsd(Reader(), host->layout().ocsd_header);
    ASSERT_TRUE(v.present);
    for (UINT32 i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        // The slot is the low byte of the ID: 0x1001 is slot 1.
        const unsigned slot = cards[i].OcId & 0xFF;
        ASSERT_LT(slot, v.cards.size());
        const hostsim::OcsdCardView &c = v.cards[slot];
        EXPECT_EQ(c.bus, cards[i].Bus);
        EXPECT_EQ(c.sensors[0].state, hostsim::SensorView::State::Present);
        EXPECT_TRUE(c.sensors[0].checksum_ok);
        // Sensor 0 is location 1, so its caution of 100 is stored as 95.
        EXPECT_EQ(c.sensors[0].caution_threshold, 95u);
        EXPECT_TRUE(c.sensors[1].checksum_ok);
        EXPECT_EQ(c.sensors[1].state,
                  i == 0 ? hostsim::SensorView::State::Gone : hostsim::SensorView::State::Present);
        // Card 0's sensor 1 counts two updates plus the removal, making 3. Every other card has 2.
        EXPECT_EQ(c.sensors[1].update_count, i == 0 ? 3u : 2u);
        // The third sensor was never given data, so it stays empty.
        EXPECT_EQ(c.sensors[2].state, hostsim::SensorView::State::Empty);
    }
    FreeDevices(h, cards);
}

// The simulated management processor runs the handshake on the host clock and
// reads what the library wrote at each release.
TEST_F(SimulatedHost, ManagementProcessorSeesEveryWindowAndSensorWrite)
{
    hostsim::Scenario sc = hostsim::default_scenario();
    Start(sc);
    // Started before init, so the processor is already running when the library first looks at the
    // region.
    hostsim::ManagementProcessor mp(*host);
    mp.start();
    ASSERT_EQ(CommonAgentInit(&h), 1);
    const UINT16 ocid = 0x0100;
    // Widened before multiplying, so large millisecond settings cannot overflow 32 bits: 100 ms
    // becomes 100,000,000 ns.
    const int64_t poll_ns = int64_t{sc.mp.poll_ms} * 1000000;
    const int64_t pause_ns = int64_t{sc.mp.grant_pause_ms} * 1000000;

    HP_OCB_BOOT_DATA boot;
    memset(&boot, 0, sizeof boot);
    _CopyFill(boot.ProductName, sizeof boot.ProductName, "Orvek Quendra", 13);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, ocid), 1);
    ASSERT_EQ(WriteInitialOcb(h, ocid, &boot), 1);
    ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, ocid), 1);
    // Moving the host clock one poll forward lets the processor see the release.
    host->advance(poll_ns);
    std::optional<hostsim::OcbCardView> seen = mp.last_release_view(0);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->rbaf.region_update_state, 4);
    ASSERT_TRUE(seen->boot_data.has_value());
    EXPECT_EQ(hostsim::printable_text(seen->boot_data->product_name), "Orvek Quendra");

    // Until the processor grants again the agent may not write.
    EXPECT_EQ(AcquireOcbDeviceAccessSemaphore(h, ocid), 0);
    // Waits out the processor's pause and one more poll, so the next grant has happened.
    host->advance(pause_ns + poll_ns);
    ASSERT_EQ(AcquireOcbDeviceAccessSemaphore(h, ocid), 1);
    HP_OCB_LOW_PRIORITY_PORT_DATA port;
    memset(&port, 0, sizeof port);
    port.TxFramesSent = 777;
    // Both calls pass a port with PortId 0, yet the processor finds 777 in record 1. Repeated
    // calls therefore fill successive records.
    ASSERT_EQ(WriteOcbLowPriorityPort(h, ocid, &port), 1);
    ASSERT_EQ(WriteOcbLowPriorityPort(h, ocid, &port), 1);
    HP_OCB_LOW_PRIORITY_FUNC_DATA func;
    memset(&func, 0, sizeof func);
    ASSERT_EQ(WriteOcbLowPriorityFunc(h, ocid, &func), 1);
    ASSERT_EQ(WriteOcbLowPriorityFunc(h, ocid, &func), 1);
    HP_OCB_LOW_PRIORITY_DEVICE_DATA dev;
    memset(&dev, 0, sizeof dev);
    ASSERT_EQ(WriteOcbLowPriorityDevice(h, ocid, &dev), 1);
    ASSERT_EQ(ReleaseOcbDeviceAccessSemaphore(h, ocid), 1);

    OPTION_CARD *cards = nullptr;
    const UINT32 n = GetSosDevices(h, &cards);
    // Sensor writes happen outside the OCBB window, each twice per card, giving two updates per
    // sensor below.
    for (UINT32 i = 0; i < n; i++) {
        THERMAL_SENSOR_DATA t{{{1, 50, 100, 110}, {2, 44, 85, 95}, {}}};
        ASSERT_EQ(WriteSosThermalInfo(h, cards[i].OcId, &t), 1);
        ASSERT_EQ(WriteSosThermalInfo(h, cards[i].OcId, &t), 1);
    }
    // One more poll, so the processor reads the second release and the sensor arrays.
    host->advance(poll_ns);

    seen = mp.last_release_view(0);
    ASSERT_TRUE(seen.has_value());
    for (const std::string &p : seen->problems)
        ADD_FAILURE() << "management processor: " << p;
    EXPECT_EQ(seen->rbaf.region_update_state, 6);
    ASSERT_EQ(seen->port_records.size(), 2u);
    ASSERT_TRUE(seen->port_records[1].has_value());
    EXPECT_EQ(seen->port_records[1]->tx_frames, 777u);
    ASSERT_EQ(seen->func_records.size(), 2u);
    EXPECT_TRUE(seen->func_records[1].has_value());
    EXPECT_TRUE(seen->device_record.has_value());

    hostsim::MpView view = mp.view();
    ASSERT_FALSE(view.ocbb.cards.empty());
    const hostsim::SemaphoreStats &st = view.ocbb.cards[0].semaphore;
    // Two releases were seen: the start-up one and the poll-window one. One of them counts as
    // updated.
    EXPECT_EQ(st.releases, 2u);
    EXPECT_EQ(st.updated_releases, 1u);
    // Page rewrites that carry a release or change nothing are no writes
    // outside a window; nothing else may land there either.
    EXPECT_EQ(st.writes_outside_window, 0u);
    // Every card's two present sensors passed each checksum check and were seen updating twice.
    for (UINT32 i = 0; i < n; i++) {
        const unsigned slot = cards[i].OcId & 0xFF;
        ASSERT_LT(slot, view.sensor_tracks.size());
        for (unsigned k = 0; k < 2; k++) {
            SCOPED_TRACE(testing::Message() << "card " << i << " sensor " << k);
            EXPECT_EQ(view.sensor_tracks[slot][k].checksum_failures, 0u);
            EXPECT_EQ(view.sensor_tracks[slot][k].updates_seen, 2u);
        }
    }
    FreeDevices(h, cards);
}

}  // namespace
}  // namespace ca_test
