// Requests answered by the legacy drivers' device nodes.
#include "hostsim/legacy_device_nodes.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "hostsim/legacy_drivers.h"

namespace hostsim {

namespace {

// Follows the ioctl convention: sets errno and returns -1, so each handler can end with `return
// fail(...)`.
int fail(int error) {
    errno = error;
    return -1;
}

// The function behind a node, and how much of a driver it has.
struct NodeOwner {
    int card = -1;
    int function = -1;
    bool legacy = false;  // false: another maker's driver (information only)
};

std::optional<NodeOwner> node_owner(NodeContext &ctx, const std::string &path) {
    size_t dir = strlen(kDeviceNodeDir);
    // The path must start with the device-node directory and name something after it. The
    // remainder is looked up as an interface name.
    if (path.compare(0, dir, kDeviceNodeDir) != 0 || path.size() == dir) return std::nullopt;
    // Stale nodes behave as though absent, even when the scenario still has the interface.
    if (ctx.stale_nodes.count(path) != 0) return std::nullopt;
    InterfaceRef ref = find_interface(ctx.host.scenario(), path.substr(dir));
    if (!ref.found()) return std::nullopt;
    NodeOwner owner{ref.card, ref.function, legacy_serves(ctx.host, ref.card, ref.function)};
    const Card &card = ctx.host.scenario().cards[static_cast<size_t>(ref.card)];
    const Function &fn = card.functions[static_cast<size_t>(ref.function)];
    // A function the legacy driver does not serve is still answered if its card has another
    // maker's driver and the function is listed. Such an owner may answer only the
    // driver-information request.
    bool other = card.driver_kind == DriverKind::None && !card.driver.empty() && fn.listed;
    if (!owner.legacy && !other) return std::nullopt;
    return owner;
}

const Card &card_of(NodeContext &ctx, const NodeOwner &o) { return ctx.host.scenario().cards[static_cast<size_t>(o.card)]; }
const Function &function_of(NodeContext &ctx, const NodeOwner &o) {
    return card_of(ctx, o).functions[static_cast<size_t>(o.function)];
}

// The fault for one request of this node, counting one hit.
std::optional<Fault> request_fault(NodeContext &ctx, const NodeOwner &o, const char *op, const std::string &path) {
    const Card &card = card_of(ctx, o);
    Host::FaultQuery q;
    q.op = op;
    q.driver = card.driver;
    q.bus = card.bus;
    q.device = card.device;
    q.function = function_of(ctx, o).number;
    q.path = path;
    return ctx.host.take_fault(q);
}

// A request that a fault makes fail outright.
bool fails(const std::optional<Fault> &f) {
    // Fail, Status and Missing make the whole request fail with EIO. Any other effect lets the
    // request run and acts on its reply.
    return f && (f->effect == FaultEffect::Fail || f->effect == FaultEffect::Status ||
                 f->effect == FaultEffect::Missing);
}

// Copies `reply` to `dest` after the fault had its way with it; returns the
// bytes written.
size_t deliver(NodeContext &ctx, const std::optional<Fault> &f, std::vector<uint8_t> &reply, uint8_t *dest) {
    // noise_seed advances on every fault applied, so two garbled replies in a row differ.
    if (f) apply_reply_fault(*f, reply, ctx.noise_seed++);
    // The fault may have resized the reply, and the returned size is what callers report back as
    // the length written.
    if (!reply.empty()) memcpy(dest, reply.data(), reply.size());
    return reply.size();
}

void put_text(char *field, size_t size, const std::string &text) {
    memset(field, 0, size);
    // Truncates to size-1 bytes, so the field always ends in a NUL.
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t *p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// --- ethtool ----------------------------------------------------------------

int get_drvinfo(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kDrvInfo, path);
    if (fails(f)) return fail(EIO);
    const Card &card = card_of(ctx, o);
    const Function &fn = function_of(ctx, o);
    ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    put_text(info.driver, sizeof info.driver, card.driver);
    put_text(info.version, sizeof info.version, card.driver_version);
    put_text(info.fw_version, sizeof info.fw_version, card.firmware.text);
    put_text(info.bus_info, sizeof info.bus_info, pci_address_text(card.bus, card.device, fn.number));
    if (o.legacy) {
        // The EEPROM and register-dump lengths are given only for cards the legacy driver serves.
        // For another maker's driver they stay 0.
        info.eedump_len = static_cast<uint32_t>(ctx.host.nvm(o.card).size());
        const LegacyDriverModel *m = legacy_driver_model(card.driver);
        info.regdump_len = m ? m->regdump_words * 4 : 0;
    }
    // Everything after the command word is the driver's answer.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&info);
    // The reply starts after the command word, so the caller's command stays in place and a fault
    // garbles only the answer.
    std::vector<uint8_t> reply(bytes + 4, bytes + sizeof info);
    deliver(ctx, f, reply, record + 4);
    return 0;
}

int get_regs(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kRegs, path);
    if (fails(f)) return fail(EIO);
    const Card &card = card_of(ctx, o);
    // The caller's len says how much room follows the head; the dump is cut
    // to it, and len tells how much was written.
    uint32_t room = get_u32(record + offsetof(ethtool_regs, len));
    std::vector<uint8_t> dump = legacy_register_dump(ctx.host, o.card, o.function);
    if (dump.size() > room) dump.resize(room);
    size_t n = deliver(ctx, f, dump, record + offsetof(ethtool_regs, data));
    // The version and the final len are written after delivery, so a fault on the dump never
    // alters them.
    put_u32(record + offsetof(ethtool_regs, version), (1u << 24) | uint32_t(card.revision) << 16 | card.device_id);
    put_u32(record + offsetof(ethtool_regs, len), static_cast<uint32_t>(n));
    return 0;
}

int get_eeprom(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kEeprom, path);
    if (fails(f)) return fail(EIO);
    const Card &card = card_of(ctx, o);
    const std::vector<uint8_t> &eeprom = ctx.host.nvm(o.card);
    uint64_t offset = get_u32(record + offsetof(ethtool_eeprom, offset));
    uint64_t len = get_u32(record + offsetof(ethtool_eeprom, len));
    // As the ethtool core: an empty or wrapping range, or one past the end,
    // is refused before the driver is asked.
    if (len == 0 || offset + len > eeprom.size()) return fail(EINVAL);
    std::vector<uint8_t> reply(eeprom.begin() + static_cast<long>(offset),
                               eeprom.begin() + static_cast<long>(offset + len));
    size_t n = deliver(ctx, f, reply, record + offsetof(ethtool_eeprom, data));
    // The magic word carries the vendor ID in the low half and the device ID in the high half.
    put_u32(record + offsetof(ethtool_eeprom, magic), uint32_t(card.vendor_id) | uint32_t(card.device_id) << 16);
    put_u32(record + offsetof(ethtool_eeprom, len), static_cast<uint32_t>(n));
    return 0;
}

int ethtool(NodeContext &ctx, const NodeOwner &o, const std::string &path, ifreq *ifr) {
    // The ethtool record sits behind ifr_data. Its first word is the command.
    auto *record = reinterpret_cast<uint8_t *>(ifr->ifr_data);
    if (record == nullptr) return fail(EFAULT);
    uint32_t cmd = get_u32(record);
    // Driver information is answered for any owner, including another maker's driver. Every other
    // command needs the legacy driver.
    if (cmd == ETHTOOL_GDRVINFO) return get_drvinfo(ctx, o, path, record);
    if (!o.legacy) return fail(EOPNOTSUPP);
    if (cmd == ETHTOOL_GREGS) return get_regs(ctx, o, path, record);
    if (cmd == ETHTOOL_GEEPROM) return get_eeprom(ctx, o, path, record);
    return fail(EOPNOTSUPP);
}

// --- MII --------------------------------------------------------------------

// A register of the PHY; the sensor registers hold a signed byte in bits 8-15.
std::optional<uint16_t> phy_register(const Card &card, uint16_t phy_id, uint16_t reg) {
    // Entries the scenario lists, keyed by PHY address in the high 16 bits and register in the low
    // 16, win over everything, even when no PHY is present.
    auto extra = card.phy.extra.find(uint32_t(phy_id) << 16 | reg);
    if (extra != card.phy.extra.end()) return extra->second;
    if (!card.phy.present || phy_id != kPhySensorAddress) return std::nullopt;
    // Keeps the low byte of the value in bits 8-15. Example: -5 becomes 0xFB, so the register
    // reads 0xFB00.
    auto degrees = [](int v) { return static_cast<uint16_t>((v & 0xFF) << 8); };
    if (reg == kPhyTempRegister) return degrees(card.phy.temp);
    if (reg == kPhyThreshRegister) return degrees(card.phy.thresh);
    if (reg == kPhyWarnRegister) return degrees(card.phy.warn);
    return std::nullopt;
}

int mii_read(NodeContext &ctx, const NodeOwner &o, const std::string &path, ifreq *ifr) {
    if (!o.legacy) return fail(EOPNOTSUPP);
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kMii, path);
    if (fails(f)) return fail(EIO);
    // The MII data lives inside the request itself, not behind a pointer.
    auto *mii = reinterpret_cast<mii_ioctl_data *>(&ifr->ifr_ifru);
    std::optional<uint16_t> value = phy_register(card_of(ctx, o), mii->phy_id, mii->reg_num);
    // An unknown register fails with EIO, whatever fault applies.
    if (!value) return fail(EIO);
    std::vector<uint8_t> reply{static_cast<uint8_t>(*value), static_cast<uint8_t>(*value >> 8)};
    if (f) apply_reply_fault(*f, reply, ctx.noise_seed++);
    // If a fault cut the reply short of two bytes, val_out is left as the caller set it.
    if (reply.size() == 2) mii->val_out = static_cast<uint16_t>(reply[0] | reply[1] << 8);
    return 0;
}

// --- private request --------------------------------------------------------

// Offsets in the private request: a 4-byte command, then the payload.
constexpr size_t kPayload = 4;
constexpr size_t kMemAddr = kPayload + 0;
constexpr size_t kMemLen = kPayload + 8;
constexpr size_t kMemData = kPayload + 12;
constexpr size_t kPcieNumRegs = kPayload + 0;
constexpr size_t kPcieData = kPayload + 4;
constexpr size_t kLinkStatus = kPayload + 0;
// The payload is 32 bytes. The error-register payload spends its first 4 bytes on the count, which
// leaves room for (32-4)/4 = 7 registers.
constexpr size_t kPayloadSize = 32;
// The request's payload has room for this many PCI Express error registers.
constexpr uint32_t kPcieRegsRoom = (kPayloadSize - 4) / 4;

// Number of structures in an SMBIOS image, up to the end-of-table one.
uint16_t smbios_structures(const std::vector<uint8_t> &image) {
    uint16_t count = 0;
    size_t at = 0;
    // Each structure has a header whose second byte is its length; its strings follow, ending at a
    // double zero. A header shorter than 4 bytes or running past the image stops the count.
    while (image.size() - at >= 4) {
        uint8_t type = image[at];
        uint8_t length = image[at + 1];
        if (length < 4 || image.size() - at < length) break;
        ++count;
        size_t s = at + length;  // strings: up to a double zero
        while (s + 1 < image.size() && !(image[s] == 0 && image[s + 1] == 0)) ++s;
        // The end-of-table structure (type 127) is counted, then ends the walk. A missing double
        // zero also ends it.
        if (type == 127 || s + 1 >= image.size()) break;
        at = s + 2;
    }
    return count;
}

int smbios_probe(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kProbe, path);
    if (fails(f)) return fail(EIO);
    const std::vector<uint8_t> &image = ctx.host.layout().smbios;
    // The SMBIOS 2.1 entry point: "_SM_" part, then the "_DMI_" part.
    std::vector<uint8_t> ep(31, 0);
    memcpy(&ep[0], "_SM_", 4);
    ep[5] = 0x1F;  // entry point length
    ep[6] = 2;
    ep[7] = 7;
    ep[8] = 0x00;  // largest structure: 256 bytes
    ep[9] = 0x01;
    memcpy(&ep[16], "_DMI_", 5);
    // The table length field is 16 bits, so a larger image is reported as 0xFFFF.
    uint16_t table_length = static_cast<uint16_t>(std::min<size_t>(image.size(), 0xFFFF));
    ep[22] = static_cast<uint8_t>(table_length);
    ep[23] = static_cast<uint8_t>(table_length >> 8);
    put_u32(&ep[24], 0x000E0010);  // where a BIOS keeps the table
    uint16_t structures = smbios_structures(image);
    ep[28] = static_cast<uint8_t>(structures);
    ep[29] = static_cast<uint8_t>(structures >> 8);
    ep[30] = 0x27;
    uint8_t sum = 0;
    // Sets the intermediate checksum so bytes 16-30 sum to 0 mod 256. It must be set before the
    // whole checksum below, which covers those bytes too.
    for (size_t i = 16; i < 31; ++i) sum = static_cast<uint8_t>(sum + ep[i]);
    ep[21] = static_cast<uint8_t>(0x100 - sum);
    sum = 0;
    for (uint8_t b : ep) sum = static_cast<uint8_t>(sum + b);
    // Bytes 0-30 then also sum to 0 mod 256: the value at 4 is whatever the other bytes lack.
    ep[4] = static_cast<uint8_t>(0x100 - sum);
    deliver(ctx, f, ep, record + kPayload);
    return 0;
}

bool in_memory(NodeContext &ctx, uint64_t address, uint64_t length) {
    uint64_t limit = ctx.host.scenario().memory_limit;
    // Written so that address + length cannot wrap. Example: with a limit of 0x1000, address 0xF00
    // and length 0x100 fit, while length 0x101 gives EFAULT.
    return address <= limit && length <= limit - address;
}

// Pages a legacy transfer touches (at least one: a request is never free).
uint64_t legacy_pages(uint64_t address, uint32_t len) {
    if (len == 0) return 1;
    // Counts every page from the one holding the first byte to the one holding the last. Example:
    // a 2-byte transfer starting on a page's final byte touches 2 pages.
    return (address + len - 1) / kPageSize - address / kPageSize + 1;
}

int memory_write(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    uint64_t address = get_u64(record + kMemAddr);
    uint32_t len = get_u32(record + kMemLen);
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kMemWrite, path);
    if (fails(f)) return fail(EIO);
    if (!in_memory(ctx, address, len)) return fail(EFAULT);
    // Charged before the write happens, so a request that later fails in mem_write still costs its
    // pages.
    ctx.host.charge("mem.legacy_page", legacy_pages(address, len));
    ctx.host.access_point(AccessPoint::Kind::LegacyWrite, address, len);
    // Judged as the agent asked, before a fault garbles or cuts it.
    ctx.host.product_writing(address, record + kMemData, len, false);
    size_t n = len;
    std::vector<uint8_t> garbage;
    const uint8_t *src = record + kMemData;
    if (f && f->effect == FaultEffect::Garbage) {
        garbage.assign(src, src + len);
        apply_reply_fault(*f, garbage, ctx.noise_seed++);
        src = garbage.data();
    } else if (f && f->effect == FaultEffect::Short) {
        // A short fault writes only the first f->length bytes, and the counters and product_wrote
        // see that shorter length.
        n = std::min<size_t>(len, f->length);
    }
    if (!ctx.host.mem_write(address, src, n)) return fail(EFAULT);
    ctx.host.count("mem.legacy_writes");
    ctx.host.count("mem.legacy_bytes_written", n);
    // A zero-length write, or one a fault cut to zero, is not reported as written.
    if (n > 0) ctx.host.product_wrote(address, n);
    return 0;
}

int memory_read(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    uint64_t address = get_u64(record + kMemAddr);
    uint32_t len = get_u32(record + kMemLen);
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kMemRead, path);
    if (fails(f)) return fail(EIO);
    if (!in_memory(ctx, address, len)) return fail(EFAULT);
    ctx.host.charge("mem.legacy_page", legacy_pages(address, len));
    ctx.host.access_point(AccessPoint::Kind::LegacyRead, address, len);
    uint8_t *dest = record + kMemData;
    size_t n = len;
    if (f && f->effect == FaultEffect::Short) n = std::min<size_t>(len, f->length);
    // A short fault leaves the rest of the caller's buffer as it was, and the byte counter reports
    // only what was read.
    if (!ctx.host.mem_read(address, dest, n)) return fail(EFAULT);
    ctx.host.count("mem.legacy_reads");
    ctx.host.count("mem.legacy_bytes_read", n);
    ctx.host.product_read(address, n);
    // Garbling happens after product_read, so the bytes reported as read are the real ones and
    // only the caller's copy is garbled.
    if (f && f->effect == FaultEffect::Garbage) apply_reply_fault(*f, dest, n, ctx.noise_seed++);
    return 0;
}

int pcie_errors(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kPcieError, path);
    if (fails(f)) return fail(EIO);
    const std::array<uint32_t, 7> &regs = function_of(ctx, o).pcie_errors;
    uint32_t asked = get_u32(record + kPcieNumRegs);
    // A request for zero registers is refused with EINVAL, not answered with an empty list.
    if (asked == 0) return fail(EINVAL);
    // Never more than the driver has, nor more than the request holds.
    uint32_t n = std::min<uint32_t>({asked, static_cast<uint32_t>(regs.size()), kPcieRegsRoom});
    std::vector<uint8_t> reply(n * 4);
    for (uint32_t i = 0; i < n; ++i) put_u32(&reply[i * 4], regs[i]);
    deliver(ctx, f, reply, record + kPcieData);
    put_u32(record + kPcieNumRegs, n);
    return 0;
}

int link_status(NodeContext &ctx, const NodeOwner &o, const std::string &path, uint8_t *record) {
    std::optional<Fault> f = request_fault(ctx, o, legacy_op::kLinkStatus, path);
    if (fails(f)) return fail(EIO);
    uint16_t word = function_of(ctx, o).link_status;
    std::vector<uint8_t> reply{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
    deliver(ctx, f, reply, record + kLinkStatus);
    return 0;
}

int private_request(NodeContext &ctx, const NodeOwner &o, const std::string &path, ifreq *ifr) {
    if (!o.legacy) return fail(EOPNOTSUPP);
    auto *record = reinterpret_cast<uint8_t *>(ifr->ifr_data);
    if (record == nullptr) return fail(EFAULT);
    // Dispatches on the command word at the start of the record. Any unknown command fails with
    // EOPNOTSUPP.
    switch (get_u32(record)) {
    case 3: return smbios_probe(ctx, o, path, record);
    case 5: return memory_write(ctx, o, path, record);
    case 6: return memory_read(ctx, o, path, record);
    case 7: return pcie_errors(ctx, o, path, record);
    case 8: return link_status(ctx, o, path, record);
    default: return fail(EOPNOTSUPP);
    }
}

}  // namespace

std::vector<uint8_t> legacy_register_dump(Host &host, int card, int function) {
    // Takes the same recursive mutex as answer_node_ioctl, which may already hold it when it
    // reaches get_regs.
    std::lock_guard<std::recursive_mutex> lock(host.state_mutex());
    const Card &c = host.scenario().cards.at(static_cast<size_t>(card));
    const Function &fn = c.functions.at(static_cast<size_t>(function));
    const LegacyDriverModel *m = legacy_driver_model(c.driver);
    if (m == nullptr) return {};
    std::vector<uint32_t> words(m->regdump_words, 0);
    // Indexes past the driver's dump size are ignored, so a model with fewer words simply loses
    // those registers. Values are cut to 32 bits.
    auto set = [&](uint32_t index, uint64_t value) {
        if (index < words.size()) words[index] = static_cast<uint32_t>(value);
    };
    set(0, 0x00100240);  // control: full duplex, link reset clear, auto speed
    // Bit 0 is always set, bit 1 follows the port's link state, and bits 2-3 hold the port's low
    // two bits.
    uint32_t status = 0x1 | (fn.port_data.linkstat ? 0x2u : 0u) | uint32_t(fn.port & 3) << 2;
    set(m->status, status);
    PortCounters counters = host.counters_now(card, function);
    set(m->gprc, counters.rxframes);
    set(m->mprc, counters.rxmpacks);
    set(m->bprc, counters.rxbpacks);
    set(m->gptc, counters.txframes);
    set(m->mptc, counters.txmpacks);
    set(m->bptc, counters.txbpacks);
    // Registers the scenario names, by word number, have the last word.
    for (const auto &[index, value] : fn.registers) set(index, value);
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) put_u32(&bytes[i * 4], words[i]);
    return bytes;
}

int answer_node_ioctl(NodeContext &ctx, const std::string &path, unsigned long request, void *arg) {
    std::lock_guard<std::recursive_mutex> lock(ctx.host.state_mutex());
    std::optional<NodeOwner> owner = node_owner(ctx, path);
    // A path inside the device-node directory that does not resolve fails with ENODEV. Any other
    // path fails with ENOTTY, as a file that is no device node.
    if (!owner) return fail(path.rfind(kDeviceNodeDir, 0) == 0 ? ENODEV : ENOTTY);
    auto *ifr = static_cast<ifreq *>(arg);
    // Every request reads or writes through the ifreq, so a null argument is refused before the
    // dispatch.
    if (ifr == nullptr) return fail(EFAULT);
    switch (request) {
    case SIOCETHTOOL: return ethtool(ctx, *owner, path, ifr);
    case SIOCGMIIREG: return mii_read(ctx, *owner, path, ifr);
    case kPrivateRequest: return private_request(ctx, *owner, path, ifr);
    default: return fail(EOPNOTSUPP);
    }
}

}  // namespace hostsim
