// The native drivers "olkn" and "varnen": kernel-side callbacks of the
// driver-management channel. Each request arrives as one envelope: the command
// at byte 0, the payload from byte 4, the driver's status in the last four
// bytes. Every field is placed by its byte offset here, on purpose apart from
// the product's record layouts.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "hostsim/host_state.h"
#include "standin/vmkmgmt/vmkmgmt.h"

namespace hostsim {

namespace {

// Envelope sizes of the four callbacks (16..19).
constexpr size_t kEnvelopeSize[4] = {108, 508, 3008, 5008};
// The payload starts after the 4-byte command word. With the 4-byte status word at the end, a
// payload is its envelope less 8, e.g. 108 - 8 = 100 bytes for callback 16.
constexpr size_t kPayload = 4;

// Reply status values.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusFailure = 1;
constexpr int32_t kStatusNotSupported = 4;
constexpr int32_t kStatusErrorIo = 8;
constexpr int32_t kStatusNotFound = 16;

// Sub-commands in the first payload word: reg_access takes 9 and 10, nvm_read takes 11, and any
// other value is answered NotSupported.
constexpr uint32_t kRegRead32 = 9;
constexpr uint32_t kRegWrite32 = 10;
constexpr uint32_t kNvmRead = 11;
constexpr uint32_t kDataMax = 4096;
// Bit 30 is forced in the bitswap register from the card's flag. mii answers the three PHY
// registers from the card's sensor on that PHY address.
constexpr uint32_t kBitSwapBit = 1u << 30;
constexpr uint16_t kPhyAddress = 0x801e;
constexpr uint16_t kPhyTemp = 0xc820, kPhyThresh = 0xc421, kPhyWarn = 0xc423;

// Port information payload offsets.
namespace port {
constexpr size_t macburn = 0, macadmn = 8, maclla1 = 16, rxframes = 24, rxbytes = 32, txframes = 40,
                 txbytes = 48, rxupacks = 56, rxmpacks = 64, rxbpacks = 72, txupacks = 80, txmpacks = 88,
                 txbpacks = 96, txqavg = 104, rxqavg = 112, fwbanner = 128, rxdrops = 132, rxerrors = 136,
                 portspeed = 140, txerrors = 144, txdrops = 148, tempStats = 156, mtusize = 168,
                 featflag = 170, lsominct = 172, txdscqsz = 174, rxdscqsz = 176, funcid = 178,
                 iovotype = 182, funcnbr = 183, funcvers = 184, wqlflag = 216, xflowctl = 217,
                 prommode = 218, linkstat = 219, size = 220;
}

// Maps callback 16..19 and command 0..3 to an operation name, used for metric keys, fault queries
// and messages. Out-of-range pairs and the empty slots of callback 18 give "unknown".
const char *op_name(uint64_t callback, uint32_t cmd) {
    static const char *const names[4][4] = {
        {"link_info", "mii", "diag_test", "reg_read"},
        {"pcie_error", "pci_config", "port_info", "drv_info"},
        {"device_list", nullptr, nullptr, nullptr},
        {"nvm_read", "mem_write", "mem_read", "regs_set"},
    };
    if (callback < 16 || callback > 19 || cmd > 3) return "unknown";
    const char *n = names[callback - 16][cmd];
    return n ? n : "unknown";
}

// A request in flight.
struct Request {
    NativeDriverCtx &ctx;
    Host &host;
    Host::State &s;
    uint64_t callback;
    // rec is the whole envelope and size its length; pay points 4 bytes in, and the status word is
    // the last 4 bytes.
    uint8_t *rec;
    size_t size;
    uint8_t *pay;
    // Decoded little-endian from envelope bytes 0-3.
    uint32_t cmd;
    int card = -1;  // the addressed function, when the handle names one
    int function = -1;
    // Log entry that run fills as the request proceeds and appends to native_calls before each of
    // its returns.
    NativeCall call;

    // Later calls overwrite earlier ones, so run sets Success first and handlers or faults replace
    // it.
    void status(int32_t v) { put_le(rec + size - 4, static_cast<uint32_t>(v), 4); }
    size_t payload_size() const { return size - kPayload - 4; }
    // Precondition: find_handle has set card and function; both are scenario indices, not PCI
    // numbers.
    const Card &the_card() const { return s.scenario.cards[static_cast<size_t>(card)]; }
    const Function &the_function() const { return the_card().functions[static_cast<size_t>(function)]; }
};

// The functions a driver lists, in card and function order.
struct Listed {
    int card, function;
};
// Orders by card index, then function index, and takes only listed functions of this driver.
// device_list numbers its entries in this order and find_handle searches only these, so an
// unlisted function cannot be addressed.
std::vector<Listed> listed_functions(const Host::State &s, const std::string &driver) {
    std::vector<Listed> out;
    const auto &cards = s.scenario.cards;
    for (size_t c = 0; c < cards.size(); ++c) {
        if (cards[c].driver != driver) continue;
        for (size_t f = 0; f < cards[c].functions.size(); ++f)
            if (cards[c].functions[f].listed) out.push_back({static_cast<int>(c), static_cast<int>(f)});
    }
    return out;
}

// Recomputes each listed function's handle and compares it. On a match it sets card and function
// and returns true; otherwise both are left as they were.
bool find_handle(const Host::State &s, const NativeDriverCtx &ctx, uint64_t handle, int &card, int &function) {
    for (const auto &l : listed_functions(s, ctx.name)) {
        const Card &c = s.scenario.cards[static_cast<size_t>(l.card)];
        uint8_t fn = c.functions[static_cast<size_t>(l.function)].number;
        if (Host::device_handle(ctx.driver_id, c.bus, c.device, fn) == handle) {
            card = l.card;
            function = l.function;
            return true;
        }
    }
    return false;
}

// Copies at most room - 1 bytes and writes no terminator, so the field must already be zero. A
// 40-character text in a 32-byte field keeps 31 characters, and byte 31 stays 0.
void put_text(uint8_t *at, size_t room, const std::string &text) {
    size_t n = std::min(room - 1, text.size());
    memcpy(at, text.data(), n);
}

int8_t signed_byte(int v) { return static_cast<int8_t>(v); }

// --- size class 100 -----------------------------------------------------

void link_info(Request &r) { put_le(r.pay, r.the_function().link_status, 4); }

// Takes the PHY address from payload bytes 0-1 and the register from bytes 2-3, and replies in
// bytes 4-5. A scenario entry keyed phy<<16|reg wins; otherwise the sensor value goes in the high
// byte as a signed 8-bit number: 45 gives 0x2D00, -5 gives 0xFB00.
void mii(Request &r) {
    uint16_t phy = static_cast<uint16_t>(get_le(r.pay, 2));
    uint16_t reg = static_cast<uint16_t>(get_le(r.pay + 2, 2));
    const PhySensor &p = r.the_card().phy;
    uint32_t key = uint32_t{phy} << 16 | reg;
    auto extra = p.extra.find(key);
    uint16_t value;
    if (extra != p.extra.end()) {
        value = extra->second;
    } else if (p.present && phy == kPhyAddress && (reg == kPhyTemp || reg == kPhyThresh || reg == kPhyWarn)) {
        int v = reg == kPhyTemp ? p.temp : reg == kPhyThresh ? p.thresh : p.warn;
        value = static_cast<uint16_t>(static_cast<uint8_t>(signed_byte(v)) << 8);
    } else {
        // Bytes 4-5 are left as the caller sent them.
        r.status(kStatusNotSupported);
        return;
    }
    put_le(r.pay + 4, value, 2);
}

// The diagnostic result is 40 zero bytes, over whatever the caller sent there.
void diag_test(Request &r) { memset(r.pay, 0, 40); }

// Unset registers read 0. On every read, the register chosen by driver id has bit 30 set or
// cleared from the card's bitswap flag, whatever was stored or written.
uint32_t register_value(const Request &r, uint32_t address) {
    const Function &f = r.the_function();
    auto it = f.registers.find(address);
    uint32_t v = it != f.registers.end() ? it->second : 0;
    uint32_t bitswap_reg = r.ctx.driver_id == 1 ? 0x5B30 : 0x10150;
    if (address == bitswap_reg) v = r.the_card().bitswap ? (v | kBitSwapBit) : (v & ~kBitSwapBit);
    return v;
}

// Payload: sub-command at byte 0, register address at 4, value at 8. A write goes straight into
// the scenario's register map, so later reads and regs_set dumps see it.
void reg_access(Request &r) {
    uint32_t cmd = static_cast<uint32_t>(get_le(r.pay, 4));
    uint32_t address = static_cast<uint32_t>(get_le(r.pay + 4, 4));
    if (cmd == kRegRead32) {
        put_le(r.pay + 8, register_value(r, address), 4);
    } else if (cmd == kRegWrite32) {
        Card &c = r.s.scenario.cards[static_cast<size_t>(r.card)];
        c.functions[static_cast<size_t>(r.function)].registers[address] = static_cast<uint32_t>(get_le(r.pay + 8, 4));
    } else {
        r.status(kStatusNotSupported);
    }
}

// --- size class 500 -----------------------------------------------------

void pcie_error(Request &r) {
    // Reply: register count at byte 0, then each value as a 32-bit word from byte 4, over 132
    // cleared bytes.
    const auto &regs = r.the_function().pcie_errors;
    memset(r.pay, 0, 132);
    put_le(r.pay, regs.size(), 4);
    for (size_t i = 0; i < regs.size(); ++i) put_le(r.pay + 4 + 4 * i, regs[i], 4);
}

void pci_config(Request &r) {
    // Built anew for each request, so the function's current link status and config patches
    // appear.
    auto space = build_config_space(r.the_card(), r.the_function());
    memcpy(r.pay, space.data(), space.size());
}

// Fills the 220-byte record field by field over a cleared buffer. Traffic counters come from the
// host at the moment of the request; everything else comes from the scenario's port data.
void port_info(Request &r) {
    const Card &c = r.the_card();
    const Function &f = r.the_function();
    const PortData &p = f.port_data;
    PortCounters k = r.host.counters_now(r.card, r.function);
    uint8_t *o = r.pay;
    memset(o, 0, port::size);
    put_le(o + port::macburn, p.macburn, 8);
    put_le(o + port::macadmn, p.macadmn, 8);
    put_le(o + port::maclla1, p.maclla1, 8);
    put_le(o + port::rxframes, k.rxframes, 8);
    put_le(o + port::rxbytes, k.rxbytes, 8);
    put_le(o + port::txframes, k.txframes, 8);
    put_le(o + port::txbytes, k.txbytes, 8);
    put_le(o + port::rxupacks, k.rxupacks, 8);
    put_le(o + port::rxmpacks, k.rxmpacks, 8);
    put_le(o + port::rxbpacks, k.rxbpacks, 8);
    put_le(o + port::txupacks, k.txupacks, 8);
    put_le(o + port::txmpacks, k.txmpacks, 8);
    put_le(o + port::txbpacks, k.txbpacks, 8);
    put_le(o + port::txqavg, p.txqavg, 8);
    put_le(o + port::rxqavg, p.rxqavg, 8);
    put_le(o + port::fwbanner, p.fwbanner, 4);
    put_le(o + port::rxdrops, k.rxdrops, 4);
    put_le(o + port::rxerrors, k.rxerrors, 4);
    put_le(o + port::portspeed, p.portspeed, 4);
    put_le(o + port::txerrors, k.txerrors, 4);
    put_le(o + port::txdrops, k.txdrops, 4);
    // Sensor word: temperature in bits 0-7, maximum operating threshold in
    // 8-15, caution threshold in 16-23.
    for (const Sensor &sn : c.sensors) {
        if (!sn.present || sn.index >= kSensorsPerCard) continue;
        // Example: temp 60, maxop 95, caution 85 gives 0x00555F3C. The mask keeps a negative
        // temperature to one byte, so -1 becomes 0xFF. Absent sensors and indexes past
        // kSensorsPerCard leave their slot zero.
        uint32_t word = (uint32_t(sn.temp) & 0xFF) | (uint32_t(sn.maxop) & 0xFF) << 8 |
                        (uint32_t(sn.caution) & 0xFF) << 16;
        put_le(o + port::tempStats + 4 * sn.index, word, 4);
    }
    put_le(o + port::mtusize, p.mtusize, 2);
    put_le(o + port::featflag, p.featflag, 2);
    put_le(o + port::lsominct, p.lsominct, 2);
    put_le(o + port::txdscqsz, p.txdscqsz, 2);
    put_le(o + port::rxdscqsz, p.rxdscqsz, 2);
    put_le(o + port::funcid, p.funcid, 2);
    o[port::iovotype] = p.iovotype;
    o[port::funcnbr] = p.funcnbr;
    put_text(o + port::funcvers, 32, p.funcvers);
    o[port::wqlflag] = p.wqlflag;
    o[port::xflowctl] = p.xflowctl;
    o[port::prommode] = p.prommode;
    o[port::linkstat] = p.linkstat;
}

// Four 32-byte texts (driver name, driver version, firmware, PCI address) come first, then the
// dump length at byte 128. The 144-byte clear gives each text its terminator.
void drv_info(Request &r) {
    const Card &c = r.the_card();
    memset(r.pay, 0, 144);
    put_text(r.pay, 32, r.ctx.name);
    put_text(r.pay + 32, 32, c.driver_version);
    put_text(r.pay + 64, 32, c.firmware.text);
    put_text(r.pay + 96, 32, pci_address_text(c.bus, c.device, r.the_function().number));
    put_le(r.pay + 128, kDataMax, 4);  // register dump length
}

// --- size class 3K ------------------------------------------------------

void device_list(Request &r) {
    auto listed = listed_functions(r.s, r.ctx.name);
    // devCount is one byte: a driver never reports more than 255 devices.
    size_t n = std::min<size_t>(listed.size(), 255);
    // Clears the count byte and 256 ten-byte entries (2561 bytes, inside the 3000-byte payload).
    // An entry holds the bus, then the device in bits 0-4 and the function in bits 5-7, then the
    // 8-byte handle; device 3 function 1 packs as 0x23.
    memset(r.pay, 0, 1 + 256 * 10);
    r.pay[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const Card &c = r.s.scenario.cards[static_cast<size_t>(listed[i].card)];
        uint8_t fn = c.functions[static_cast<size_t>(listed[i].function)].number;
        uint8_t *e = r.pay + 1 + 10 * i;
        e[0] = c.bus;
        e[1] = static_cast<uint8_t>((c.device & 0x1F) | (fn & 0x07) << 5);
        put_le(e + 2, Host::device_handle(r.ctx.driver_id, c.bus, c.device, fn), 8);
    }
}

// --- size class 5K ------------------------------------------------------

void nvm_read(Request &r) {
    // Head: sub-command at byte 0, config at 4, offset at 8, length at 12; data returns from byte
    // 16. Offset and length are logged before any check, so refused reads keep them.
    uint32_t cmd = static_cast<uint32_t>(get_le(r.pay, 4));
    uint32_t offset = static_cast<uint32_t>(get_le(r.pay + 8, 4));
    uint32_t len = static_cast<uint32_t>(get_le(r.pay + 12, 4));
    r.call.address = offset;
    r.call.length = len;
    if (cmd != kNvmRead) {
        r.status(kStatusNotSupported);
        return;
    }
    // One NVM image per card, shared by all its functions.
    const auto &nvm = r.s.nvm[static_cast<size_t>(r.card)];
    // Ordered so nothing can overflow: with a 1024-byte image, offset 1000 and length 100 fail on
    // 100 > 24. Length 0 at an offset equal to the size passes and copies nothing.
    if (len > kDataMax || offset > nvm.size() || len > nvm.size() - offset) {
        r.status(kStatusErrorIo);
        return;
    }
    memcpy(r.pay + 16, nvm.data() + offset, len);
}

// Payload: 8-byte address, 4-byte length, data from byte 12. Steps run in this order: access
// point, then (for a write) product_writing with the incoming bytes, then the transfer. Only a
// transfer that succeeds is counted and reported through product_wrote or product_read.
void mem_buf(Request &r, bool write) {
    uint64_t addr = get_le(r.pay, 8);
    uint32_t len = static_cast<uint32_t>(get_le(r.pay + 8, 4));
    r.call.address = addr;
    r.call.length = len;
    // The memory-buffer commands move exactly one page at a page address.
    if (len != kPageSize || addr % kPageSize != 0) {
        char why[96];
        snprintf(why, sizeof why, "%s: %s of %u bytes at 0x%llx, not one page at a page address", r.ctx.name.c_str(),
                 write ? "mem_write" : "mem_read", len, static_cast<unsigned long long>(addr));
        r.s.invariants.violation(Invariant::WellFormedRequests, r.s.now_ns, why);
        r.status(kStatusFailure);
        return;
    }
    r.host.access_point(write ? AccessPoint::Kind::NativePageWrite : AccessPoint::Kind::NativePageRead, addr, len);
    if (write) r.host.product_writing(addr, r.pay + 12, len, true);
    bool ok = write ? r.s.memory.write(addr, r.pay + 12, len) : r.s.memory.read(addr, r.pay + 12, len);
    // Memory refuses a range past its limit; this is answered as ErrorIo.
    if (!ok) {
        r.status(kStatusErrorIo);
        return;
    }
    r.host.count_memory_request(write ? "mem.native_pages_written" : "mem.native_pages_read");
    if (write)
        r.host.product_wrote(addr, len);
    else
        r.host.product_read(addr, len);
}

// Register dump: byte 1 carries the port in bits 2-3 (the status register's
// port field); 32-bit words from byte 4 hold the function's registers by
// word index, where the scenario sets them.
void regs_set(Request &r) {
    // The requested length is capped at 4096. The whole data area is cleared, only the first len
    // bytes of the built dump are copied, and the capped length is written back at byte 8.
    uint32_t len = static_cast<uint32_t>(get_le(r.pay + 8, 4));
    if (len > kDataMax) len = kDataMax;
    uint8_t *data = r.pay + 12;
    memset(data, 0, kDataMax);
    const Function &f = r.the_function();
    uint8_t dump[kDataMax] = {};
    for (const auto &[address, value] : f.registers)
        if (address >= 1 && uint64_t{address} * 4 + 4 <= kDataMax) put_le(dump + address * 4, value, 4);
    dump[0] = 0x02;
    // Example: port 2 gives byte 1 = 0x08.
    dump[1] = static_cast<uint8_t>((f.port & 0x3) << 2);
    memcpy(data, dump, len);
    put_le(r.pay + 4, 1, 4);  // dump version
    put_le(r.pay + 8, len, 4);
}

// Bytes of the payload the sender fills, by callback and command; the rest
// of the envelope, and the status word, arrive zero-filled.
size_t sent_payload(uint64_t callback, uint32_t cmd) {
    // Callback 18 gives 0, so every byte after a device list's command word must be zero.
    switch (callback) {
        case 16: return cmd == 3 ? 12 : cmd == 1 ? 4 : cmd == 2 ? 40 : 0;  // register; MII phy and register
        case 17: return cmd == 0 ? 132 : cmd == 2 ? 220 : 0;              // the caller's whole record
        case 19: return cmd == 0 ? 16 : cmd == 1 ? 12 + kDataMax : 12;      // NVM head; page with its data
        default: return 0;
    }
}

// A request as the records define it: the device list on handle 0, every
// byte the sender does not set left zero.
bool well_formed(Request &r, uint64_t handle, std::string &why) {
    char text[160];
    const char *op = op_name(r.callback, r.cmd);
    // Checked first, so a device list on a device is reported for its handle, not for stray bytes.
    if (r.callback == 18 && r.cmd == 0 && handle != 0) {
        snprintf(text, sizeof text, "%s: device_list on device handle 0x%llx, not 0", r.ctx.name.c_str(),
                 static_cast<unsigned long long>(handle));
        why = text;
        return false;
    }
    // Every byte from 4 plus the sent payload to the end, status word included, must be zero. mii
    // sends 4 bytes, so bytes 8..107 are checked.
    const size_t sent = std::min(kPayload + sent_payload(r.callback, r.cmd), r.size);
    for (size_t i = sent; i < r.size; ++i)
        if (r.rec[i] != 0) {
            snprintf(text, sizeof text, "%s: %s envelope not zero-filled: byte %zu of %zu is 0x%02x", r.ctx.name.c_str(),
                     op, i, r.size, r.rec[i]);
            why = text;
            return false;
        }
    // The config word at payload byte 4 is checked only once the zero-fill check has passed.
    if (r.callback == 19 && r.cmd == 0 && get_le(r.pay + 4, 4) != 0) {
        snprintf(text, sizeof text, "%s: nvm_read with config 0x%x, not 0", r.ctx.name.c_str(),
                 static_cast<unsigned>(get_le(r.pay + 4, 4)));
        why = text;
        return false;
    }
    return true;
}

// Noise for a garbage reply: the same every time for the same request.
void fill_garbage(uint8_t *p, size_t n, const std::string &data, uint64_t seed) {
    // Fault data repeats cyclically: "ab" over 5 bytes gives "ababa". Without data, a linear
    // congruential sequence started from the seed gives each byte the state's top 8 bits.
    if (!data.empty()) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(data[i % data.size()]);
        return;
    }
    uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        p[i] = static_cast<uint8_t>(x >> 56);
    }
}

// Callback 18 and commands without a handler fall through to NotSupported; run serves the device
// list before reaching here.
void dispatch(Request &r) {
    switch (r.callback) {
        case 16:
            if (r.cmd == 0) return link_info(r);
            if (r.cmd == 1) return mii(r);
            if (r.cmd == 2) return diag_test(r);
            if (r.cmd == 3) return reg_access(r);
            break;
        case 17:
            if (r.cmd == 0) return pcie_error(r);
            if (r.cmd == 1) return pci_config(r);
            if (r.cmd == 2) return port_info(r);
            if (r.cmd == 3) return drv_info(r);
            break;
        case 19:
            if (r.cmd == 0) return nvm_read(r);
            if (r.cmd == 1) return mem_buf(r, true);
            if (r.cmd == 2) return mem_buf(r, false);
            if (r.cmd == 3) return regs_set(r);
            break;
        default:
            break;
    }
    r.status(kStatusNotSupported);
}

// Order: log entry, well-formedness check, count and time charge, fault lookup, reply. A violation
// is recorded but the request still runs, except a device list on a non-zero handle, which is
// answered NotFound. A Fail fault returns its result with the envelope unchanged; every other path
// returns 0, with the outcome in the status word.
int run(NativeDriverCtx &ctx, uint64_t callback, uint64_t handle, uint8_t *rec, size_t size) {
    Host::State &s = *ctx.state;
    Request r{ctx, *ctx.host, s, callback, rec, size, rec + kPayload, static_cast<uint32_t>(get_le(rec, 4)),
              -1, -1, NativeCall{}};
    r.call.time_ns = s.now_ns;
    r.call.driver = ctx.name;
    r.call.callback = callback;
    r.call.cmd = r.cmd;
    r.call.handle = handle;

    bool is_list = callback == 18 && r.cmd == 0;
    s.invariants.request("native driver request", s.now_ns);
    std::string malformed;
    if (!well_formed(r, handle, malformed)) {
        s.invariants.violation(Invariant::WellFormedRequests, s.now_ns, malformed);
        // A device list asked on a device is refused as a real driver would.
        if (is_list && handle != 0) {
            r.status(kStatusNotFound);
            r.call.status = kStatusNotFound;
            s.native_calls.push_back(r.call);
            return 0;
        }
    }
    // A memory request leaves the semaphore read before it open: the write
    // of a read-modify-write follows its read.
    const std::string invoke = std::string("mgmt.invoke.") + op_name(callback, r.cmd);
    if (callback == 19 && (r.cmd == 1 || r.cmd == 2))
        ctx.host->count_memory_request(invoke);
    else
        ctx.host->count(invoke);
    // The request takes its host time before it is answered.
    ctx.host->charge(invoke);
    Host::FaultQuery q;
    q.op = op_name(callback, r.cmd);
    q.driver = ctx.name;
    // The handle is resolved once here. A device list skips this step, and a handle that does not
    // resolve leaves card at -1 for the NotFound branch below.
    if (!is_list && find_handle(s, ctx, handle, r.card, r.function)) {
        const Card &c = r.the_card();
        q.bus = c.bus;
        q.device = c.device;
        q.function = r.the_function().number;
    }
    std::optional<Fault> fault = ctx.host->take_fault(q);
    if (fault && fault->effect == FaultEffect::Fail) {
        r.call.result = fault->result;
        s.native_calls.push_back(r.call);
        return fault->result;
    }

    // Success is written first, so handlers that never touch status reply Success. Status and
    // Missing faults replace the reply without running any handler.
    r.status(kStatusSuccess);
    if (fault && fault->effect == FaultEffect::Status) {
        r.status(fault->status);
    } else if (fault && fault->effect == FaultEffect::Missing) {
        r.status(kStatusNotFound);
    } else if (is_list) {
        device_list(r);
    } else if (r.card < 0) {
        r.status(kStatusNotFound);
    } else {
        dispatch(r);
    }
    // Applied only to the payload, never to the status word. The seed is callback<<8|cmd, e.g.
    // 0x1301 for mem_write. A Short fault of length 10 on a 100-byte payload zeroes bytes 10..99.
    if (fault && fault->effect == FaultEffect::Garbage)
        fill_garbage(r.pay, r.payload_size(), fault->data, callback << 8 | r.cmd);
    if (fault && fault->effect == FaultEffect::Short && fault->length < r.payload_size())
        memset(r.pay + fault->length, 0, r.payload_size() - fault->length);
    // The status is read back from the envelope, so the log shows whichever step above wrote it
    // last.
    r.call.status = static_cast<int32_t>(get_le(rec + size - 4, 4));
    s.native_calls.push_back(r.call);
    return 0;
}

}  // namespace

// The table is static because the signature still points at it after this returns. Each
// registration rewrites it with the same values, since none depends on ctx. Callback ids run
// 16..19: an 8-byte handle in, and the envelope of its size in and out.
int register_native_driver(NativeDriverCtx &ctx) {
    // What the driver offers the user side: its own copy of the management
    // API, to which an open must present the same signature.
    static vmk_MgmtCallbackInfo callbacks[4];
    for (int i = 0; i < 4; ++i) {
        vmk_MgmtCallbackInfo &c = callbacks[i];
        c = vmk_MgmtCallbackInfo{};
        c.location = VMK_MGMT_CALLBACK_KERNEL;
        c.callback = nullptr;
        c.synchronous = 1;
        c.numParms = 2;
        c.parmTypes[0] = VMK_MGMT_PARMTYPE_IN;
        c.parmTypes[1] = VMK_MGMT_PARMTYPE_INOUT;
        c.parmSizes[0] = sizeof(uint64_t);
        c.parmSizes[1] = kEnvelopeSize[i];
        c.callbackId = 16 + static_cast<uint64_t>(i);
    }
    vmk_MgmtApiSignature sig{};
    sig.version = 0x01000001;
    // The API name is the driver name with "_DrvMgmtToKernel" appended, e.g.
    // "olkn_DrvMgmtToKernel".
    snprintf(sig.name.string, sizeof sig.name.string, "%s_DrvMgmtToKernel", ctx.name.c_str());
    snprintf(sig.vendor.string, sizeof sig.vendor.string, "%s", "Orvek Corporation");
    sig.numCallbacks = 4;
    sig.callbacks = callbacks;
    return vmk_StandinRegisterApi(&sig, native_driver_callback, &ctx);
}

int native_driver_callback(void *ctx_ptr, uint64_t callback_id, uint64_t device_handle, void *record,
                           size_t record_size) {
    auto *ctx = static_cast<NativeDriverCtx *>(ctx_ptr);
    if (!ctx || !ctx->state || !record) return VMK_STANDIN_ERR_BAD_CALLBACK;
    // The caller's signature fixes the record size; a record of another size
    // than the callback's envelope is refused before any byte is touched.
    if (callback_id < 16 || callback_id > 19 || record_size != kEnvelopeSize[callback_id - 16])
        return VMK_STANDIN_ERR_BAD_CALLBACK;
    // The state lock is held for the whole request, so no other holder of state_mu can interleave
    // with it.
    std::lock_guard<std::recursive_mutex> lock(ctx->state->state_mu);
    return run(*ctx, callback_id, device_handle, static_cast<uint8_t *>(record), record_size);
}

}  // namespace hostsim
