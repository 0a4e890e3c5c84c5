// The legacy drivers' device nodes: ethtool, MII and private requests, as the
// product's platform layer and agent send them, and request faults.
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>

#include <cstdio>

#include "agent/ethtool_lists.h"
#include "hostsim/legacy_device_nodes.h"
#include "legacy_fixture.h"
#include "platform/legacy_request.h"
#include "platform/pci_helpers.h"

namespace legacytest {
namespace {

using hostsim::FaultEffect;

// The legacy character node of interface vmnic n; the tables use nodes 2 to 6, and node 0 as a
// native function.
std::string Node(int n) { return "/dev/char/vmkdriver/vmnic" + std::to_string(n); }

// Each byte becomes two hex digits and a space; b holds those three characters plus the
// terminator.
std::string Hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

// Needs an exact, whole log line; a substring does not count.
bool Logged(const hostsim::Host &host, const std::string &text) {
    for (const auto &l : host.log_lines())
        if (l.text == text) return true;
    return false;
}

// --- discovery through the product ---------------------------------------

TEST_F(LegacyHost, DiscoveryTakesTheFirstLegacyNodeThatAnswersTheProbe) {
    // Each row binds a fresh scenario, so unloads and faults from an earlier row do not carry
    // over; as the rows expect, empty fault driver and path fields leave the fault on every node.
    struct Row {
        const char *name;
        std::vector<std::string> unloaded;
        std::string fault_op, fault_driver, fault_path;
        FaultEffect effect;
        std::string expected;  // empty: none found
    } rows[] = {
        {"first legacy node", {}, "", "", "", FaultEffect::Fail, Node(2)},
        {"olk unloaded", {"olk"}, "", "", "", FaultEffect::Fail, Node(4)},
        {"no legacy driver", {"olk", "varne"}, "", "", "", FaultEffect::Fail, ""},
        {"garbled driver name", {}, "drv_info", "", Node(2), FaultEffect::Garbage, Node(3)},
        {"probe refused", {}, "smbios_probe", "olk", "", FaultEffect::Fail, Node(4)},
        {"probe refused everywhere", {}, "smbios_probe", "", "", FaultEffect::Fail, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bind(LegacyScenario());
        for (const auto &d : r.unloaded) host->set_driver_loaded(d, false);
        if (!r.fault_op.empty()) {
            hostsim::Fault f;
            f.op = r.fault_op;
            f.driver = r.fault_driver;
            f.path = r.fault_path;
            f.effect = r.effect;
            host->add_fault(f);
        }
        // find_loaded_driver reports 1 when a node answered and 0 otherwise, and dev_path holds
        // that node or stays empty.
        EXPECT_EQ(legacy::find_loaded_driver(), r.expected.empty() ? 0 : 1);
        EXPECT_EQ(std::string(legacy::dev_path), r.expected);
    }
}

TEST_F(LegacyHost, FailedDriverInformationIsLoggedAndSkipped) {
    // Only vmnic2's driver query fails, so discovery logs it and moves on to vmnic3.
    AddFault("drv_info", FaultEffect::Fail, -1, Node(2));
    EXPECT_TRUE(legacy::find_loaded_driver());
    EXPECT_STREQ(legacy::dev_path, Node(3).c_str());
    EXPECT_TRUE(Logged(*host, "Cannot get driver information for " + Node(2)));
}

// --- ethtool ------------------------------------------------------------

TEST_F(LegacyHost, DriverInformationDescribesTheNodesFunction) {
    // regdump_len is in bytes, four per register: olk's 128 registers give 512 and varne's 1139
    // give 4556, the lengths the register dump test expects; xnic reports neither dump.
    struct Row {
        int node;
        const char *driver, *version, *fw, *bus;
        uint32_t regdump_len, eedump_len;
    } rows[] = {
        {3, "olk", "1.9.7-olk", "3.1.9", "0000:04:00.1", 128 * 4, 4096},
        {4, "varne", "1.0-varne", "1.2.3", "0000:05:00.0", 1139 * 4, 4096},
        {6, "xnic", "1.0-xnic", "1.2.3", "0000:06:00.0", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.node);
        ioctl_info ii;
        ASSERT_EQ(get_drv_info_ioctl_data(&ii, Node(r.node).c_str()), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(ii.dinfo.driver), r.driver);
        EXPECT_STREQ(reinterpret_cast<char *>(ii.dinfo.version), r.version);
        EXPECT_STREQ(reinterpret_cast<char *>(ii.dinfo.fw_version), r.fw);
        EXPECT_STREQ(reinterpret_cast<char *>(ii.dinfo.bus_info), r.bus);
        EXPECT_EQ(ii.dinfo.regdump_len, r.regdump_len);
        EXPECT_EQ(ii.dinfo.eedump_len, r.eedump_len);
        // Each successful query is paired with free_ioctl_mem before ii is reused.
        free_ioctl_mem(&ii);
    }
    // Native functions have no node at all.
    ioctl_info ii;
    // vmnic0 belongs to the native card, so opening its node fails and the query returns -1.
    EXPECT_EQ(get_drv_info_ioctl_data(&ii, Node(0).c_str()), -1);
}

// Register 1 of the dump: bits 2-3 the port, as the agent reads it.
uint32_t PortOf(const ethtool_regs *regs) {
    // memcpy reads the word in host order without an unaligned load; word 1 starts at byte 4.
    uint32_t w;
    memcpy(&w, regs->data + 4, 4);
    return (w >> 2) & 3;
}

TEST_F(LegacyHost, RegisterDumpCarriesThePortOfTheFunction) {
    hostsim::Scenario s = LegacyScenario();
    // The PHY card's functions serve their ports the other way round.
    s.cards[2].functions[0].port = 1;
    s.cards[2].functions[1].port = 0;
    // vmnic2's received frames, read back from word 0x50 below.
    s.cards[1].functions[0].port_data.counters.rxframes = 0x1234;
    // A register the scenario names overrides the driver's own: vmnic3's
    // status register claims port 3.
    s.cards[1].functions[1].registers[1] = 0x0000000F;
    Bind(s);
    struct Row {
        int node;
        uint32_t port, len;
    } rows[] = {{2, 0, 512}, {3, 3, 512}, {4, 1, 4556}, {5, 0, 4556}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.node);
        ioctl_info ii;
        ASSERT_EQ(get_regs_ioctl_data(&ii, Node(r.node).c_str()), 0);
        ASSERT_NE(ii.regs, nullptr);
        EXPECT_EQ(ii.regs->len, r.len);
        EXPECT_EQ(PortOf(ii.regs), r.port);
        free_ioctl_mem(&ii);
    }
    // The olk dump keeps its received-frames counter at word 0x50.
    ioctl_info ii;
    ASSERT_EQ(get_regs_ioctl_data(&ii, Node(2).c_str()), 0);
    uint32_t gprc;
    // Word 0x50 starts at byte 0x140 of the dump data.
    memcpy(&gprc, ii.regs->data + 0x50 * 4, 4);
    EXPECT_EQ(gprc, 0x1234u);
    free_ioctl_mem(&ii);
}

TEST_F(LegacyHost, RegisterDumpStopsAtTheCallersLength) {
    // Zero, a small room, and one byte short of the full 512-byte olk dump: the node keeps len as
    // given and writes no further.
    for (uint32_t room : {0u, 8u, 511u}) {
        SCOPED_TRACE(room);
        // Room for the header plus a whole dump, prefilled with 0xAA so any byte written past the
        // room shows.
        std::vector<uint8_t> buf(sizeof(ethtool_regs) + 512, 0xAA);
        auto *regs = reinterpret_cast<ethtool_regs *>(buf.data());
        regs->cmd = ETHTOOL_GREGS;
        regs->len = room;
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(regs);
        ASSERT_EQ(Ioctl(Node(3), SIOCETHTOOL, &ifr), 0);
        EXPECT_EQ(regs->len, room);
        // Nothing past the room the caller gave.
        for (size_t i = sizeof(ethtool_regs) + room; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << i;
    }
}

TEST_F(LegacyHost, EepromReadsStayInsideTheEeprom) {
    struct Row {
        uint32_t offset, len;
        int errno_expected;  // 0: success
    } rows[] = {
        {0, 512, 0}, {4092, 4, 0}, {4092, 8, EINVAL}, {4096, 1, EINVAL}, {0, 0, EINVAL}, {0xFFFFFFF0u, 0x20, EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.len));
        // 16 bytes beyond the largest read the rows ask for.
        std::vector<uint8_t> buf(sizeof(ethtool_eeprom) + 512 + 16, 0xAA);
        auto *ee = reinterpret_cast<ethtool_eeprom *>(buf.data());
        ee->cmd = ETHTOOL_GEEPROM;
        ee->offset = r.offset;
        ee->len = r.len;
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(ee);
        int rc = Ioctl(Node(2), SIOCETHTOOL, &ifr);
        if (r.errno_expected == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ee->len, r.len);
            // magic puts the vendor ID in the low 16 bits and the device ID in the high 16.
            EXPECT_EQ(ee->magic, uint32_t(ORVEK_PCI_VENDOR_ID) | uint32_t(ORVEK_DEVICE_ID_BROMSEL_D) << 16);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, r.errno_expected);
            // A refused read leaves the first payload byte at 0xAA, so nothing was copied.
            EXPECT_EQ(buf[sizeof(ethtool_eeprom)], 0xAA);
        }
    }
}

// What the agent's boot data steps find in a legacy EEPROM: the VPD through
// word 0x2F, the firmware words through the driver's pointer word.
TEST_F(LegacyHost, EepromLeadsToVpdAndFirmwareWords) {
    // Reads from vmnic4's varne EEPROM and returns only the payload after the request header.
    auto read = [&](uint32_t offset, uint32_t len) {
        std::vector<uint8_t> buf(sizeof(ethtool_eeprom) + len);
        auto *ee = reinterpret_cast<ethtool_eeprom *>(buf.data());
        ee->cmd = ETHTOOL_GEEPROM;
        ee->offset = offset;
        ee->len = len;
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(ee);
        EXPECT_EQ(Ioctl(Node(4), SIOCETHTOOL, &ifr), 0);
        return std::vector<uint8_t>(buf.begin() + sizeof(ethtool_eeprom), buf.end());
    };
    std::vector<uint8_t> hdr = read(0, 512);
    // EEPROM words are 16-bit little-endian, word w at bytes 2w and 2w+1.
    auto word = [&](size_t w) { return uint32_t(hdr[w * 2] | hdr[w * 2 + 1] << 8); };
    // Word 0x2F holds the VPD's position in words, doubled here into a byte offset.
    std::vector<uint8_t> vpd = read(word(0x2F) * 2, 256);
    EXPECT_EQ(vpd[0], 0x82) << Hex(vpd.data(), 16);
    // varne's firmware pointer is word 0x17; the block's words at +262.
    std::vector<uint8_t> fw = read(word(0x17) * 2 + 262, 4);
    uint32_t w0 = fw[0] | fw[1] << 8, w1 = fw[2] | fw[3] << 8;
    char text[32];
    // The version spans two words: w0's high byte, then w0's low byte joined to w1's high byte,
    // then w1's low byte; e.g. w0 0x0100 and w1 0x0203 give 1, 0x0002 and 3, that is 1.2.3.
    snprintf(text, sizeof text, "%u.%u.%u", w0 >> 8, ((w0 & 0xFF) << 8) | (w1 >> 8), w1 & 0xFF);
    EXPECT_STREQ(text, "1.2.3");
}

// --- MII ----------------------------------------------------------------

TEST_F(LegacyHost, MiiReadAnswersThePhySensorRegisters) {
    hostsim::Scenario s = LegacyScenario();
    // Extra registers are keyed by phy << 16 | register, here PHY 1, register 2.
    s.cards[2].phy.extra[uint32_t(0x0001) << 16 | 0x0002] = 0x0141;  // a clause-22 PHY id word
    Bind(s);
    struct Row {
        int node;
        uint16_t phy, reg;
        int errno_expected;
        uint16_t value;
    } rows[] = {
        {4, 0x801e, 0xc820, 0, 0x2d00},          // 45 degrees
        {5, 0x801e, 0xc421, 0, 0x5f00},          // 95
        {4, 0x801e, 0xc423, 0, 0xf600},          // -10
        {4, 0x0001, 0x0002, 0, 0x0141},          // an extra register
        {4, 0x801e, 0x0001, EIO, 0},             // not a sensor register
        {2, 0x801e, 0xc820, EIO, 0},             // olk card: no PHY sensor
        {6, 0x801e, 0xc820, EOPNOTSUPP, 0},      // another maker
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.node) + " " + std::to_string(r.reg));
        ifreq ifr{};
        // The MII request lies over the ifreq's union; phy_id and reg_num go in and val_out comes
        // back in the same bytes.
        auto *mii = reinterpret_cast<mii_ioctl_data *>(&ifr.ifr_ifru);
        mii->phy_id = r.phy;
        mii->reg_num = r.reg;
        int rc = Ioctl(Node(r.node), SIOCGMIIREG, &ifr);
        if (r.errno_expected == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(mii->val_out, r.value);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, r.errno_expected);
        }
    }
}

// --- private requests ---------------------------------------------------

// A private request of `size` bytes (guard bytes 0xAA past 36), sent on a
// node; returns the ioctl result.
struct Private {
    std::vector<uint8_t> bytes;
    explicit Private(uint32_t cmd, size_t size = 64) : bytes(size, 0) {
        // Every byte after the request structure becomes a guard; size must be at least the
        // structure's size.
        memset(bytes.data() + sizeof(varne_orvekcim_ioctl_req), 0xAA, size - sizeof(varne_orvekcim_ioctl_req));
        // The command is the first four bytes, in host order.
        memcpy(bytes.data(), &cmd, 4);
    }
    varne_orvekcim_ioctl_req *req() { return reinterpret_cast<varne_orvekcim_ioctl_req *>(bytes.data()); }
    // True while no byte past the request structure has changed.
    bool guard_intact() const {
        for (size_t i = sizeof(varne_orvekcim_ioctl_req); i < bytes.size(); ++i)
            if (bytes[i] != 0xAA) return false;
        return true;
    }
};

TEST_F(LegacyHost, PrivateRequestsAnswerTheirPayloads) {
    // Requests go read-only unless a call passes other flags, as the SMBIOS probe does with
    // O_RDWR.
    auto send = [&](Private &p, int node, int flags = O_RDONLY) {
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char *>(p.req());
        return Ioctl(Node(node), ORVEKCIM_PRIVATE_IOCTL, &ifr, flags);
    };
    // 3: an SMBIOS entry point whose two checksums hold.
    Private probe(ORVEKCIM_CMD_GET_SMBIOS_EP);
    ASSERT_EQ(send(probe, 2, O_RDWR), 0);
    const smbios_structure_table &t = probe.req()->cmd_req.tbl;
    EXPECT_EQ(memcmp(t.AnchorString, "_SM_", 4), 0);
    EXPECT_EQ(memcmp(t.IntermediateAnchorString, "_DMI_", 5), 0);
    uint8_t sum = 0;
    // The bytes of the first EntryPointLength bytes must add to 0 modulo 256.
    for (size_t i = 0; i < t.EntryPointLength; ++i) sum = uint8_t(sum + reinterpret_cast<const uint8_t *>(&t)[i]);
    EXPECT_EQ(sum, 0);
    EXPECT_TRUE(probe.guard_intact());

    // 7: the function's seven AER registers, never more than the request holds.
    for (uint32_t asked : {7u, 32u}) {
        Private errs(ORVEKCIM_CMD_PCIE_ERROR_INFO);
        errs.req()->cmd_req.info.num_regs = asked;
        ASSERT_EQ(send(errs, 3), 0);
        const auto &want = host->scenario().cards[1].functions[1].pcie_errors;
        for (int i = 0; i < 7; ++i) EXPECT_EQ(errs.req()->cmd_req.info.data[i], want[size_t(i)]) << i;
        EXPECT_TRUE(errs.guard_intact()) << Hex(errs.bytes.data(), errs.bytes.size());
    }
    // num_regs stays 0 from the zero-filled bytes, which the node refuses with EINVAL.
    Private none(ORVEKCIM_CMD_PCIE_ERROR_INFO);
    EXPECT_EQ(send(none, 3), -1);
    EXPECT_EQ(errno, EINVAL);

    // 8: the link status word.
    host->scenario().cards[2].functions[1].link_status = 0x0043;
    // 36 bytes: the bare request, no guard bytes.
    Private link(ORVEKCIM_CMD_LINK_STATUS, 36);
    ASSERT_EQ(send(link, 5), 0);
    EXPECT_EQ(link.req()->cmd_req.link_status, 0x0043);

    // Unknown commands, another maker's node, and a request without data.
    Private unknown(9);
    EXPECT_EQ(send(unknown, 2), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    Private other(ORVEKCIM_CMD_LINK_STATUS);
    EXPECT_EQ(send(other, 6), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // An ifreq with no data pointer gets EFAULT.
    ifreq empty{};
    EXPECT_EQ(Ioctl(Node(2), ORVEKCIM_PRIVATE_IOCTL, &empty), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(LegacyHost, PhysicalMemoryMovesThroughTheLegacyTransport) {
    ASSERT_TRUE(legacy::find_loaded_driver());
    std::vector<std::pair<uint64_t, size_t>> seen;
    // Collects each address and length the host reports inside 0x10000 to 0x1FFFF.
    host->watch_memory(0x10000, 0x10000, [&](uint64_t a, size_t n) { seen.emplace_back(a, n); });

    // A range across a page boundary goes in one request each way.
    uint8_t out[32];
    for (size_t i = 0; i < sizeof out; ++i) out[i] = uint8_t(i * 7 + 1);
    // 0x10FF0 plus 32 ends at 0x11010, across the 0x11000 boundary; the single watch entry of 32
    // bytes shows one request.
    ASSERT_EQ(_EsxWritePhyMem(0x10FF0, out, sizeof out), 0u);
    uint8_t in_host[32] = {};
    // Reads the host's memory directly, not through the transport.
    ASSERT_TRUE(host->mem_read(0x10FF0, in_host, sizeof in_host));
    EXPECT_EQ(memcmp(in_host, out, sizeof out), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(uint64_t{0x10FF0}, size_t{32}));

    uint8_t back[32] = {};
    ASSERT_EQ(_EsxReadPhyMem(back, 0x10FF0, sizeof back), 0u);
    EXPECT_EQ(memcmp(back, out, sizeof out), 0);

    // Past the end of physical memory the driver refuses.
    uint64_t limit = host->scenario().memory_limit;
    // limit - 4 plus 8 bytes runs 4 bytes past the limit.
    EXPECT_EQ(_EsxReadPhyMem(back, limit - 4, 8), PHYS_MEM_EINVAL);
    EXPECT_EQ(_EsxWritePhyMem(limit - 4, out, 8), PHYS_MEM_EINVAL);
    EXPECT_TRUE(Logged(*host, "Cannot write memory contents"));
}

// --- request faults -----------------------------------------------------

TEST_F(LegacyHost, RequestFaultsFailOnceSeveralTimesOrAlways) {
    struct Row {
        int times;
        std::vector<bool> ok;  // successive reads
    } rows[] = {{1, {false, true, true}}, {2, {false, false, true}}, {-1, {false, false, false}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.times);
        Bind(LegacyScenario());
        ASSERT_TRUE(legacy::find_loaded_driver());
        // Added after discovery, so only the reads below use up the fault.
        AddFault("mem_read", FaultEffect::Fail, r.times);
        for (bool ok : r.ok) {
            uint8_t b[4];
            EXPECT_EQ(_EsxReadPhyMem(b, 0x1000, 4), ok ? 0u : PHYS_MEM_EINVAL);
        }
    }
}

TEST_F(LegacyHost, GarbageAndShortRepliesReachTheCaller) {
    ASSERT_TRUE(legacy::find_loaded_driver());
    const uint8_t pattern[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(host->mem_write(0x2000, pattern, sizeof pattern));

    hostsim::Fault f;
    f.op = "mem_read";
    f.effect = FaultEffect::Short;
    // Only 3 bytes come back; with times 1 the next read is whole again.
    f.length = 3;
    f.times = 1;
    host->add_fault(f);
    uint8_t b[8];
    ASSERT_EQ(_EsxReadPhyMem(b, 0x2000, 8), 0u);
    const uint8_t cut[8] = {1, 2, 3, 0, 0, 0, 0, 0};  // the request was zero-filled
    EXPECT_EQ(memcmp(b, cut, 8), 0) << Hex(b, 8);

    // f still has times 1; a garbage reply repeats "Z" to fill all 8 bytes.
    f.effect = FaultEffect::Garbage;
    f.data = "Z";
    host->add_fault(f);
    ASSERT_EQ(_EsxReadPhyMem(b, 0x2000, 8), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 8), "ZZZZZZZZ");

    // A garbled driver name is not terminated within its field.
    f.op = "drv_info";
    // "olk" repeated fills the driver field with no terminator, so it is checked with memcmp and
    // memchr.
    f.data = "olk";
    host->add_fault(f);
    ioctl_info ii;
    ASSERT_EQ(get_drv_info_ioctl_data(&ii, Node(2).c_str()), 0);
    EXPECT_EQ(memcmp(ii.dinfo.driver, "olkolkolk", 9), 0);
    EXPECT_EQ(memchr(ii.dinfo.driver, 0, sizeof ii.dinfo.driver), nullptr);
}

TEST_F(LegacyHost, NodesRefuseWhatTheyDoNotKnow) {
    ifreq ifr{};
    ethtool_cmd cmd{};
    // GSET is not among the ethtool commands the node answers.
    cmd.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    EXPECT_EQ(Ioctl(Node(2), SIOCETHTOOL, &ifr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // The node answers SIOCGMIIREG but not SIOCGMIIPHY.
    EXPECT_EQ(Ioctl(Node(2), SIOCGMIIPHY, &ifr), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // No data pointer: EFAULT before any command is looked at.
    ifreq empty{};
    EXPECT_EQ(Ioctl(Node(2), SIOCETHTOOL, &empty), -1);
    EXPECT_EQ(errno, EFAULT);
    // A procfs file is no device.
    EXPECT_EQ(Ioctl("/proc/driver/olk/0000:04:00.0/info/mtusize", SIOCETHTOOL, &ifr), -1);
    EXPECT_EQ(errno, ENOTTY);

    // A node held open while its driver goes away answers no more.
    int fd = host_open(Node(2).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    host->set_driver_loaded("olk", false);
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    // The kept descriptor now gets ENODEV.
    EXPECT_EQ(host_ioctl(fd, SIOCETHTOOL, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
    host_close(fd);
}

}  // namespace
}  // namespace legacytest
