// The simulated host: the scenario that describes it, and the Host that runs it.
//
// A scenario is plain data: the option cards with their PCI functions, the
// drivers, the firmware's regions, the management processor's settings, timed
// events and faults. A Host is built from one scenario and owns everything the
// product can reach through its host boundary: physical memory, the firmware's
// SMBIOS image and regions, the PCI functions, the native drivers registered
// with the driver-management stand-in, a virtual clock with timed events, the
// files under its root directory and the captured log.
//
// The legacy drivers (procfs tree, device nodes, esxcli) and the management
// processor are added to a Host by their own code through the hooks here:
// ioctl and command handlers, scheduled events, memory watches, listeners and
// faults. Everything is deterministic: the same scenario gives the same bytes,
// the same events and the same log.
//
// Threads: the product's agent thread drives the host (driver requests,
// ioctls, sleeps that run the timed events). Another thread may read or change
// host state only while holding state_mutex(), or while the agent sleeps at
// the time limit or has ended.
#ifndef ORVEK_HOSTSIM_HOST_MODEL_H
#define ORVEK_HOSTSIM_HOST_MODEL_H

#include <stdio.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/host_costs.h"
#include "hostsim/host_stats.h"
#include "hostsim/invariant_report.h"
#include "platform/host.h"

namespace hostsim {

// invariants.h
struct NodeUse;

constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint64_t kPageSize = 4096;
constexpr int kMaxFunctionsPerCard = 4;
constexpr int kSensorsPerCard = 3;
constexpr int kMaxInterfaces = 32;        // vmnic0 .. vmnic31
constexpr size_t kSmbiosNodeLimit = 6094;  // what the agent reads at most

// ---------------------------------------------------------------------------
// Scenario: the data model
// ---------------------------------------------------------------------------

// The driver that serves a card's functions.
enum class DriverKind {
    None,    // not one of ours (another maker's card, or no driver bound)
    Native,  // "olkn" or "varnen": the driver-management channel
    Legacy,  // "varne" or "olk": procfs, device nodes, ioctls
};

// Traffic and error counters of one port, as its driver counts them.
struct PortCounters {
    uint64_t rxframes = 0, rxbytes = 0, txframes = 0, txbytes = 0;
    uint64_t rxupacks = 0, rxmpacks = 0, rxbpacks = 0;
    uint64_t txupacks = 0, txmpacks = 0, txbpacks = 0;
    uint32_t rxdrops = 0, rxerrors = 0, txerrors = 0, txdrops = 0;
};

// Growth of the counters per second of host time (frames also count as
// unicast packets). Counters read at host time t are base + rate * (t - the
// time the function started counting, 0 until a restart).
struct TrafficRate {
    uint64_t rx_frames = 0, rx_bytes = 0, tx_frames = 0, tx_bytes = 0;
};

// What a driver reports for the port a function serves: the fields of the
// native port information and of the legacy per-port files.
struct PortData {
    uint64_t macburn = 0;  // 48-bit addresses, first octet in bits 47-40
    uint64_t macadmn = 0;
    uint64_t maclla1 = 0xFFFFFFFFFFFFull;  // all ones: no additional address
    uint64_t maclla2 = 0xFFFFFFFFFFFFull;
    uint32_t portspeed = 10000;  // Mbit/s
    uint8_t wqlflag = 0, xflowctl = 1, prommode = 0, linkstat = 1;
    uint8_t iovotype = 0, funcnbr = 0;
    uint16_t mtusize = 1500, featflag = 0, lsominct = 2;
    uint16_t txdscqsz = 1024, rxdscqsz = 1024, funcid = 0;
    uint64_t txqavg = 0, rxqavg = 0;
    uint32_t fwbanner = 0;
    std::string funcvers;  // driver version text of the function
    PortCounters counters;
    TrafficRate rate;
    // Host time the counters started from: a counter reset or a driver load
    // zeroes `counters` and sets it.
    int64_t counting_since_ns = 0;
};

// One PCI function of a card. Identity fields left unset take the card's.
struct Function {
    uint8_t number = 0;             // 0..3
    std::string interface;          // "vmnic<N>"; empty: no interface
    uint8_t port = 0;               // the port this function serves
    bool listed = true;             // the driver lists it (native) / serves it (legacy)
    std::optional<uint16_t> vendor_id, device_id, subsystem_vendor_id, subsystem_id;
    // PCI Express Link Status word: bits 0-3 speed code, 4-9 width.
    uint16_t link_status = 0x0082;  // 5 GT/s, x8
    // The first seven registers of the AER capability (header, uncorrectable
    // status, mask, severity, correctable status, mask, capabilities/control).
    std::array<uint32_t, 7> pcie_errors{0x14820001u, 0, 0, 0x00062030u, 0, 0x00002000u, 0x000000A0u};
    // Extra registers the native register read answers (address -> value);
    // the bit-swap register is set from Card::bitswap.
    std::map<uint32_t, uint32_t> registers;
    // Raw bytes laid over the generated configuration space.
    struct ConfigPatch {
        uint8_t offset = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<ConfigPatch> config_patches;
    PortData port_data;
};

// One thermal sensor of a card (index 0..2 in the OCSD sensor array).
struct Sensor {
    uint8_t index = 0;
    bool present = true;
    uint8_t location = 1;
    int temp = 40;     // degrees C
    int caution = 80;  // caution threshold
    int maxop = 90;    // maximum operating threshold
};

// The temperature sensor in a 10-gigabit copper PHY, read through MII
// registers 0xc820 (temperature), 0xc421 (threshold), 0xc423 (warning) at
// PHY address 0x801e; each value is a signed byte in bits 8-15.
struct PhySensor {
    bool present = false;
    int temp = 50;
    int thresh = 95;
    int warn = 105;
    std::map<uint32_t, uint16_t> extra;  // other (phy_id << 16 | reg) values
};

// Where the native NVM keeps the VPD image.
enum class VpdLayout {
    Image,    // the image itself at byte 94
    Pointer,  // byte 94 holds a 16-bit little-endian word pointer; the image
              // lies at twice it (0 or 0xFFFF: no image)
};

// Vital Product Data of the card, built into a real PCI VPD image.
struct VpdFields {
    std::string product_name = "Orvek Ethernet Adapter";  // identifier string
    std::string part_number;
    std::string serial_number;
    std::string engineering_change;
    std::string manufacturer_id;
    std::vector<std::pair<std::string, std::string>> extra_readonly;  // e.g. {"V0", "..."}
    std::vector<std::pair<std::string, std::string>> extra_readwrite;
    std::vector<uint8_t> raw;  // when not empty: the image itself, used as given
    // Native NVM only; the legacy EEPROM has its own pointer word.
    VpdLayout layout = VpdLayout::Image;
    uint16_t pointer = 0x100;  // VpdLayout::Pointer: the image at byte 0x200
};

// Firmware version as the drivers report it.
struct FirmwareInfo {
    std::string text = "1.2.3";  // driver information firmware text
    // Native NVM: the firmware block as the agent prints it ("0x%08x"); held
    // in the NVM as bytes (bits 15-8, 7-0, 31-24, 23-16), and marked valid
    // by bits 31-16 being 0x8000.
    uint32_t nvm_word = 0x80001203;
    // Byte offset of those bytes in the native NVM: 90 (read when the bytes at
    // 132 are not marked) or 132 (only when the VPD image ends by then).
    uint32_t nvm_offset = 90;
    // Legacy EEPROM: major.minor.build in the two words of the firmware block.
    uint8_t major = 1;
    uint16_t minor = 2;
    uint8_t build = 3;
};

struct Card {
    std::string name;  // label for scenario references and the table
    uint8_t bus = 0;
    uint8_t device = 0;  // 0..31
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint16_t subsystem_vendor_id = 0;
    uint16_t subsystem_id = 0;
    uint8_t revision = 1;
    DriverKind driver_kind = DriverKind::None;
    std::string driver;          // "olkn", "varnen", "varne", "olk", or another maker's
    std::string driver_version;  // driver information version text
    std::vector<Function> functions;
    std::vector<Sensor> sensors;  // file sensors (legacy) / tempStats words (native)
    PhySensor phy;
    VpdFields vpd;
    FirmwareInfo firmware;
    bool bitswap = false;  // bit 30 of the driver's bit-swap register
    // Raw NVM / EEPROM image; built from vpd and firmware when empty.
    std::vector<uint8_t> nvm;
};

// One entry of a region's option-card array.
struct RegionSlot {
    std::string card;  // card name; empty: a slot with only bus/device
    uint16_t bus = 0;
    uint16_t device = 0;
};

// Values laid over a region header instead of the correct ones, for hostile
// firmware on demand.
struct HeaderOverrides {
    std::optional<uint32_t> option_card_count;
    std::optional<uint64_t> buffer_address;  // OCSD: OptionCardBufferStart (32 bits)
    std::optional<uint32_t> instance_size;   // OCBB only
    std::optional<uint32_t> request_interval;  // OCSD only
};

struct OcsdRegion {
    bool present = true;          // "$OCS" in the SMBIOS image and the header in memory
    uint64_t header_address = 0x1000;
    uint32_t array_address = 0x1040;  // OptionCardBufferStart
    uint32_t request_interval = 5;    // seconds
    std::vector<RegionSlot> slots;    // empty in JSON: every card in card order
    HeaderOverrides overrides;
};

struct OcbbRegion {
    bool present = true;
    uint64_t header_address = 0x2000;
    uint64_t buffer_address = 0x3000;
    uint32_t instance_size = 0x1000;
    uint32_t initial_data_access = 0;  // DataAccess of every instance at boot
    std::vector<RegionSlot> slots;
    HeaderOverrides overrides;
};

// The SMBIOS image as the node "/dev/char/mem/smbios" delivers it.
struct SmbiosSettings {
    bool node_present = true;
    bool include_ocs = true;  // the "$OCS" signature and its address
    bool include_ocb = true;
    std::optional<uint64_t> ocs_address;  // published instead of the header's
    std::optional<uint64_t> ocb_address;
    uint32_t pad_to = 0;                  // grow the image with zeros to this size
    std::optional<uint32_t> truncate_to;  // cut the image (a signature may lose its address)
};

struct Regions {
    OcsdRegion ocsd;
    OcbbRegion ocbb;
    SmbiosSettings smbios;
};

// The management processor (semaphore and decoding); used by its own code.
struct MpBusy {
    int slot = -1;             // OCBB slot, -1 every slot
    double from_s = 0;         // host seconds
    double for_s = -1;         // < 0: for ever
};
struct MpSettings {
    bool enabled = true;
    double first_grant_s = 0;       // when the first grant is written
    uint32_t poll_ms = 50;          // how often it looks at DataAccess
    uint32_t grant_pause_ms = 200;  // pause after the agent's release before granting again
    bool check_checksums = true;
    std::vector<MpBusy> busy;
};

enum class FaultEffect {
    Fail,     // the request fails (native: invocation result; file: missing)
    Status,   // native: the callback runs and replies with a nonzero status
    Garbage,  // the reply / file holds `data` (or noise) instead
    Short,    // the reply / file is cut to `length` bytes
    Missing,  // the node / file does not exist
    Jump,     // clock: reads `offset_s` seconds off
};

// A fault on demand. `op` names the request; the other fields narrow it.
// Native ops: "device_list", "pci_config", "mii", "port_info", "link_info",
// "pcie_error", "drv_info", "reg_read", "regs_set", "nvm_read", "mem_read",
// "mem_write", or "*" for any. Legacy ops are named by the legacy drivers.
// The host's own ops: "clock" (the agent's clock reads: Fail, Jump) and
// "sleep" (its sleeps: Fail ends one with EINTR, Short returns early); "*"
// does not reach them.
struct Fault {
    std::string op;
    std::string driver;  // empty: any driver
    int bus = -1, device = -1, function = -1;  // -1: any
    std::string path;    // files and device nodes: exact host path, empty: any
    FaultEffect effect = FaultEffect::Fail;
    int times = -1;      // how many hits fail: 1 once, n, -1 always
    int skip = 0;        // matching requests let through before the first hit
    double from_s = 0;   // active from this host time ...
    double until_s = -1; // ... until this one (< 0: no end)
    int32_t status = 1;  // reply status for FaultEffect::Status
    int32_t result = 1;  // invocation result for FaultEffect::Fail
    std::string data;    // content for FaultEffect::Garbage
    uint32_t length = 0; // bytes kept for FaultEffect::Short
    double offset_s = 0;   // clock Jump: seconds added to the reading (may be negative)
    double fraction = 0.5; // sleep Fail / Short: share of the asked time that passes
};

// A timed change of the host, from the scenario.
// Actions: "set_sensor" (card, sensor, temp / present), "set_phy" (card,
// temp), "set_link" (card, function, value = linkstat), "add_traffic" (card,
// function, value = frames; bytes = value * 1000), "reset_counters" (card,
// function), "load_driver", "unload_driver" and "reload_driver" (driver),
// "add_fault" (fault), "clear_faults", "write_memory" (address, bytes).
struct EventSpec {
    double at_s = 0;
    std::string action;
    std::string card;
    int function = -1;
    int sensor = -1;
    std::optional<int64_t> value;
    std::optional<bool> present;
    std::string driver;
    Fault fault;
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};

struct DriverSetting {
    std::string name;
    bool loaded = true;
};

struct Scenario {
    std::string name = "default";
    int64_t clock_start_s = 1700000000;  // CLOCK_REALTIME at host time 0
    uint64_t memory_limit = 1ull << 32;  // physical addresses at or above fail
    std::vector<Card> cards;
    std::vector<DriverSetting> drivers;  // drivers absent from the list are loaded
    Regions regions;
    MpSettings mp;
    std::vector<EventSpec> events;
    std::vector<Fault> faults;
    // Host time each operation of the agent takes (host_costs.h).
    HostCosts costs = HostCosts::defaults();
};

// Built-in scenario: a native two-port card, a legacy card with file sensors,
// a legacy card with the PHY sensor and another maker's card; regions low in
// memory.
Scenario default_scenario();

// JSON scenario (format in docs/scenario.md). False and an error naming the
// field ("cards[1].bus: ...") on bad input; never throws.
bool parse_scenario(std::string_view json_text, Scenario &out, std::string &error);
// A scenario file is a regular file of at most kMaxScenarioBytes, checked
// before it is read (a device or FIFO could stream for ever).
constexpr size_t kMaxScenarioBytes = size_t{16} << 20;
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error);
// Cross-checks of a whole scenario (unique addresses and names, references,
// sizes). parse_scenario runs it too.
bool validate_scenario(const Scenario &scenario, std::string &error);

// A real PCI VPD image (identifier string, read-only area with "RV", end tag)
// of at most 256 bytes; raw when given.
std::vector<uint8_t> build_vpd_image(const VpdFields &vpd);
// Byte offsets in the legacy EEPROM image (what the legacy drivers serve).
// Word 0x2F holds the VPD's word address; words 0x17 and 0x3D (the two
// drivers' firmware-block pointers) hold kEepromFwPointer, and the firmware
// words lie at byte kEepromFwPointer * 2 + 262.
constexpr uint32_t kEepromVpdPointerWord = 0x2F;
constexpr uint32_t kEepromVpdWordAddress = 0x100;  // VPD at byte 0x200
constexpr uint32_t kEepromFwPointer = 0x180;
constexpr uint32_t kEepromFwBlockExtra = 262;
// Native NVM layout: the VPD image, or its word pointer, at byte 94; firmware
// bytes at FirmwareInfo::nvm_offset. The agent reads 256 bytes at a time.
constexpr uint32_t kNvmVpdOffset = 94;
constexpr uint32_t kNvmVpdRead = 256;
constexpr uint32_t kNvmSize = 4096;

// "0000:bb:dd.f"
std::string pci_address_text(uint8_t bus, uint8_t device, uint8_t function);

// ---------------------------------------------------------------------------
// Host: the running simulated host
// ---------------------------------------------------------------------------

struct LogLine {
    int64_t time_ns = 0;  // host time
    int priority = 0;
    std::string text;
};

// One request that reached a native driver, for tests and diagnosis.
struct NativeCall {
    int64_t time_ns = 0;
    std::string driver;
    uint64_t callback = 0;
    uint32_t cmd = 0;
    uint64_t handle = 0;
    uint64_t address = 0;  // memory requests
    uint32_t length = 0;   // memory and NVM requests
    int result = 0;        // what the callback returned
    int32_t status = 0;    // what it put in the reply
};

// Where the firmware placed everything (after overrides).
struct RegionLayout {
    bool ocsd_present = false;
    uint64_t ocsd_header = 0;
    uint64_t ocsd_array = 0;
    uint32_t ocsd_count = 0;  // as written in the header
    bool ocbb_present = false;
    uint64_t ocbb_header = 0;
    uint64_t ocbb_buffer = 0;
    uint32_t ocbb_instance_size = 0;
    uint32_t ocbb_count = 0;
    uint64_t end = 0;  // one past the last byte of the highest region
    // Card index (into Scenario::cards) of each slot, -1 for a bare slot.
    std::vector<int> ocsd_cards;
    std::vector<int> ocbb_cards;
    std::vector<uint8_t> smbios;  // the image as the node delivers it
};

// What changed, for listeners (e.g. the legacy procfs tree re-renders).
struct HostChange {
    enum class Kind { TimeAdvanced, Card, Driver, Faults, Memory } kind = Kind::Card;
    int card = -1;
    std::string driver;
};

// ioctl on a descriptor opened through the boundary, `path` its host path.
// Returns the ioctl result and sets errno, as ioctl(2).
using IoctlHandler = std::function<int(int fd, const std::string &path, unsigned long request, void *arg)>;
// Runs a shell command: false when it cannot be started; otherwise its
// standard output and wait status.
using CommandHandler = std::function<bool(const std::string &command, std::string &output, int &wait_status)>;
using MemoryWatch = std::function<void(uint64_t address, size_t length)>;
// Told of an open through the boundary before it is made (host path, open(2)
// flags), so the host can lay out what that one open sees.
using OpenHandler = std::function<void(const std::string &path, int flags)>;

// One access of the agent to physical memory, just before it is carried out:
// a legacy transfer or a native page request. The semaphore is memory too:
// its reads and writes are such accesses. Numbered from 0 in the order they
// come, from attach() on.
struct AccessPoint {
    enum class Kind { LegacyRead, LegacyWrite, NativePageRead, NativePageWrite } kind = Kind::LegacyRead;
    uint64_t index = 0;
    int64_t time_ns = 0;
    uint64_t address = 0;
    uint64_t length = 0;
};
const char *access_kind_name(AccessPoint::Kind kind);
using AccessHook = std::function<void(const AccessPoint &)>;

class Host {
public:
    // Builds the host: memory, firmware, PCI files under the root directory
    // (`root` empty: a new temporary directory, removed with the host).
    // Null and an error on failure.
    static std::unique_ptr<Host> create(const Scenario &scenario, std::string &error,
                                        const std::string &root = "");
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // --- model ---------------------------------------------------------
    Scenario &scenario();  // live state; notify() after changing it
    const RegionLayout &layout() const;
    const std::string &root() const;  // local directory standing for "/"
    // Removes the root now when the host made it, for a process about to end
    // without destroying the host (exit hook, signal). The caller holds
    // state_mutex() from before this until the process ends, so no file of
    // the host is written meanwhile and the root cannot come back.
    void remove_root();
    std::string local_path(const std::string &host_path) const;
    int card_index(const std::string &name) const;  // -1 when unknown
    bool driver_loaded(const std::string &driver) const;
    // Loading a driver that was not loaded restarts the counters of every
    // function it serves, as a real driver starts its statistics afresh.
    void set_driver_loaded(const std::string &driver, bool loaded);
    // Native handle of a function, as the driver lists it.
    static uint64_t device_handle(int driver_id, uint8_t bus, uint8_t device, uint8_t function);
    // The 256-byte configuration space of a card's function.
    std::array<uint8_t, 256> config_space(int card, int function) const;
    // Counters of a function's port at the current host time.
    PortCounters counters_now(int card, int function) const;
    // The function's counters start again from 0 now (notify() after).
    void restart_counters(int card, int function);
    // Whole NVM / EEPROM image of a card.
    const std::vector<uint8_t> &nvm(int card) const;
    void add_listener(std::function<void(const HostChange &)> listener);
    void notify(const HostChange &change);
    std::recursive_mutex &state_mutex();

    // --- physical memory (page-granular, sparse, zero where never written)
    // False when the range reaches memory_limit.
    bool mem_read(uint64_t address, void *out, size_t length) const;
    bool mem_write(uint64_t address, const void *data, size_t length);
    // Called after every write the product makes (through a driver) that
    // touches [address, address + length).
    void watch_memory(uint64_t address, size_t length, MemoryWatch watch);
    // Flat image [0, end) and the touched pages.
    std::vector<uint8_t> mem_image(uint64_t end) const;
    void product_wrote(uint64_t address, size_t length);  // runs the watches

    // --- clock and events ----------------------------------------------
    int64_t now_ns() const;
    timespec realtime() const;
    // Runs `fn` when host time reaches `at_ns` (at once if already past, at
    // the next advance). Same time: in order of scheduling.
    void schedule(int64_t at_ns, std::function<void()> fn);
    // Moves host time forward by `ns`, running due events in order.
    void advance(int64_t ns);
    // An operation of the agent of this kind (host_costs.h), `units` times:
    // host time moves on by its cost, and by the cost of the file activity
    // seen since the last charge, running the events that fall due, but
    // never past the time limit. Called before the operation takes effect.
    void charge(const std::string &kind, uint64_t units = 1);
    // The agent is about to access physical memory: the operation's cost has
    // passed, its effect has not happened yet. Runs the access hook.
    void access_point(AccessPoint::Kind kind, uint64_t address, uint64_t length);
    // Called at every access point (one hook; null: none).
    void set_access_hook(AccessHook hook);
    uint64_t access_points() const;  // how many since attach()
    // Sleeps never pass this host time: a sleep that would stops there and
    // waits for wake(); 0 or negative: no limit.
    void set_time_limit(int64_t limit_ns);
    // Host time runs `speed` times faster than wall time in sleeps (0: at once).
    void set_speed(double speed);
    // Blocks until a sleep reached the time limit, the product asked to exit,
    // or `wall_timeout_ms` passed (0: no timeout). True unless timed out.
    bool wait_until_settled(int64_t wall_timeout_ms = 0);
    bool at_time_limit() const;

    // --- log -----------------------------------------------------------
    std::vector<LogLine> log_lines() const;
    std::string log_ident() const;
    void set_log_echo(FILE *stream);  // also print each line (null: off)

    // --- product exit --------------------------------------------------
    bool exit_requested() const;
    int exit_status() const;
    // What the exit hook does after recording the status. Default: park the
    // calling thread until the host is destroyed (the product never continues).
    void set_exit_handler(std::function<void(int status)> handler);

    // --- faults --------------------------------------------------------
    void add_fault(const Fault &fault);
    void clear_faults();
    // The active fault matching this request, counting one hit; null if none.
    struct FaultQuery {
        std::string op;
        std::string driver;
        int bus = -1, device = -1, function = -1;
        std::string path;
    };
    std::optional<Fault> take_fault(const FaultQuery &query);
    // The fault take_fault would answer now, without counting a hit.
    std::optional<Fault> peek_fault(const FaultQuery &query) const;
    // Told of every query take_fault answers (whether a fault hit or not):
    // each point of a run where a fault could strike. Null: none.
    void set_fault_observer(std::function<void(const FaultQuery &query, bool hit)> observer);

    // --- native drivers ------------------------------------------------
    std::vector<NativeCall> native_calls() const;
    void clear_native_calls();

    // --- counted costs (host_stats.h) ------------------------------------
    // The agent's host activity per job kind since attach().
    RunStats stats() const;
    // Around the host's own writes of files under its root, which are not
    // the agent's file activity.
    void host_files_begin();
    void host_files_end();
    // A memory read the product made through a driver.
    void product_read(uint64_t address, size_t length);
    // A memory write the product asked a driver for, before it is carried
    // out (`page`: a native page request), judged by the invariants.
    void product_writing(uint64_t address, const void *data, size_t length, bool page);

    // --- invariants (invariants.h) ---------------------------------------
    // The rules of every run, judged since attach(). `final` adds what must
    // hold once the agent is gone (every window closed, every handle
    // destroyed); call it after the provider's clean-up returned.
    InvariantReport check_invariants(bool final = true) const;
    // The provider's clean-up has returned: any later request breaks a rule.
    void cleanup_returned();
    // A broken rule a hook or a strict driver found.
    void report_violation(Invariant rule, const std::string &detail);
    // The device-node requests with the mode their descriptor was opened in.
    std::vector<NodeUse> node_uses() const;
    // An act of the product a hook saw ("shell.run", "node.ioctl.mii", ...).
    void count(const std::string &name, uint64_t n = 1);
    void count_memory_request(const std::string &name);

    // --- legacy hooks --------------------------------------------------
    void set_ioctl_handler(IoctlHandler handler);
    void set_command_handler(CommandHandler handler);
    void set_open_handler(OpenHandler handler);

    // --- binding -------------------------------------------------------
    // Registers the native drivers with the driver-management stand-in (those
    // loaded) and returns the host boundary table to pass to orvek_host_bind.
    // The table stays valid for the life of the host. The boundary's wake-up
    // (the agent's stop request) makes every later sleep return EINTR at once;
    // attach() rearms the sleeps for a new agent.
    const orvek_host_ops *attach();
    // Unregisters the native drivers (also done by the destructor).
    void detach();

    struct State;

private:
    explicit Host(std::unique_ptr<State> state);
    void advance_time(int64_t ns, bool announce);
    std::unique_ptr<State> s_;
};

// Applies a scenario event to a host (what scheduled scenario events run).
void apply_event(Host &host, const EventSpec &event);

}  // namespace hostsim

#endif
