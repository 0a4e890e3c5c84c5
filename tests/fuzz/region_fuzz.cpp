// libFuzzer target for what the firmware hands the agent: the SMBIOS image
// with the "$OCS"/"$OCB" pointers, the two region headers and their
// option-card arrays and instances, read through a legacy driver's memory
// transfers. With any bytes the library lists its cards, writes and reads
// each card's sensors, takes and gives back each OCBB window and writes the
// boot data and records into it, and lets go of everything (the leak checker
// sees the rest).
//
// Input: a 16-bit little-endian SMBIOS length, the SMBIOS image, then
// physical memory from address 0. Memory past the input reads as zero up to
// 4 GiB; a transfer that reaches 4 GiB fails, as the driver refuses it.
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common_api/common_api.h"
#include "common_api/orvek_ids.h"
#include "fuzz_host.h"
#include "platform/legacy_request.h"
#include "support/pci_config.h"

namespace {

constexpr uint64_t kMemoryLimit = 1ull << 32;

struct Memory {
    std::string_view image;
    std::map<uint64_t, uint8_t> written;  // the agent's writes, over the image

    uint8_t at(uint64_t a) const {
        auto it = written.find(a);
        if (it != written.end()) return it->second;
        return a < image.size() ? static_cast<uint8_t>(image[a]) : 0;
    }
};

Memory g_memory;

int answer_private(void *request) {
    auto *req = static_cast<varne_orvekcim_ioctl_req *>(request);
    switch (req->cmd) {
    case ORVEKCIM_CMD_GET_SMBIOS_EP:
        return 0;
    case ORVEKCIM_CMD_READ_MEM:
    case ORVEKCIM_CMD_WRITE_MEM: {
        const uint64_t addr = req->cmd_req.buf.addr;
        const uint32_t len = req->cmd_req.buf.len;
        if (addr >= kMemoryLimit || len > kMemoryLimit - addr) {
            errno = EFAULT;
            return -1;
        }
        auto *data = reinterpret_cast<uint8_t *>(request) + ORVEKCIM_MEM_DATA_OFFSET;
        for (uint32_t i = 0; i < len; i++) {
            if (req->cmd == ORVEKCIM_CMD_READ_MEM)
                data[i] = g_memory.at(addr + i);
            else
                g_memory.written[addr + i] = data[i];
        }
        return 0;
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

// The one legacy interface: an "olk" driver that carries the private request.
int answer_ioctl(const char *, unsigned long request, void *arg) {
    auto *ifr = static_cast<ifreq *>(arg);
    if (request == ORVEKCIM_PRIVATE_IOCTL) return answer_private(ifr->ifr_data);
    if (request == SIOCETHTOOL) {
        auto *info = reinterpret_cast<ethtool_drvinfo *>(ifr->ifr_data);
        if (info->cmd == ETHTOOL_GDRVINFO) {
            strcpy(info->driver, "olk");
            return 0;
        }
    }
    errno = EOPNOTSUPP;
    return -1;
}

void set_up(fuzz::Host &host) {
    host.ioctl = answer_ioctl;
    host.write_file("/dev/char/vmkdriver/vmnic0", "");
    // Supported cards at the built-in scenario's addresses, one of another
    // maker beside them.
    struct {
        unsigned bus;
        uint16_t vendor, device, subsystem;
    } cards[] = {
        {3, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_QUENDRA, ORVEK_SUBSYS_GENERIC},
        {4, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_BROMSEL_D, ORVEK_SUBSYS_BROMSEL_D_2P_A},
        {5, ORVEK_PCI_VENDOR_ID, ORVEK_DEVICE_ID_TALVERN_B, ORVEK_SUBSYS_GENERIC},
        {6, 0x1AF4, 0x1000, 0x0001},
    };
    for (const auto &c : cards) {
        auto header = test_support::pci_identity_header(c.vendor, c.device, c.vendor, c.subsystem);
        host.write_file(test_support::procfs_pci_path(c.bus, 0),
                        std::string_view(reinterpret_cast<const char *>(header.data()), header.size()));
    }
}

void exercise_sensors(COMMON_AGENT_HANDLE h) {
    OPTION_CARD *cards = nullptr;
    const UINT32 n = GetSosDevices(h, &cards);
    for (UINT32 i = 0; i < n; i++) {
        THERMAL_SENSOR_DATA data;
        memset(&data, 0x2A, sizeof data);
        WriteSosThermalInfo(h, cards[i].OcId, &data);
        ReadSosThermalInfo(h, cards[i].OcId, &data);
    }
    GetSosUpdateInterval(h);
    FreeDevices(h, cards);
}

void exercise_instances(COMMON_AGENT_HANDLE h) {
    OPTION_CARD *cards = nullptr;
    const UINT32 n = GetOcbDevices(h, &cards);
    for (UINT32 i = 0; i < n; i++) {
        const UINT16 id = cards[i].OcId;
        UINT16 ports = 0, funcs = 0;
        UINT32 speed = 0;
        GetNumPorts(h, id, &ports);
        GetNumFuncs(h, id, &funcs);
        GetPortSpeed(h, id, &speed);
        GetLowPriorityUpdateInterval(h, id);
        if (!AcquireOcbDeviceAccessSemaphore(h, id)) continue;
        HP_OCB_BOOT_DATA boot;
        memset(&boot, 0, sizeof boot);
        WriteInitialOcb(h, id, &boot);
        for (UINT16 p = 0; p < ports && p < 8; p++) {
            HP_OCB_LOW_PRIORITY_PORT_DATA pd;
            memset(&pd, 0, sizeof pd);
            pd.PortId = static_cast<UINT8>(p);
            WriteOcbLowPriorityPort(h, id, &pd);
        }
        for (UINT16 f = 0; f < funcs && f < 8; f++) {
            HP_OCB_LOW_PRIORITY_FUNC_DATA fd;
            memset(&fd, 0, sizeof fd);
            fd.PcieFuncNumber = static_cast<UINT8>(f);
            WriteOcbLowPriorityFunc(h, id, &fd);
        }
        HP_OCB_LOW_PRIORITY_DEVICE_DATA dd;
        memset(&dd, 0, sizeof dd);
        WriteOcbLowPriorityDevice(h, id, &dd);
        ReleaseOcbDeviceAccessSemaphore(h, id);
    }
    FreeDevices(h, cards);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Host &host = fuzz::Host::get();
    static bool ready = false;
    if (!ready) {
        set_up(host);
        ready = true;
    }
    host.reset();
    fuzz::Reader in(data, size);
    const uint16_t smbios_len = in.u16();
    host.write_file("/dev/char/mem/smbios", in.bytes(smbios_len));
    g_memory.image = in.rest();
    g_memory.written.clear();

    COMMON_AGENT_HANDLE h = nullptr;
    if (CommonAgentInit(&h) && h != nullptr) {
        exercise_sensors(h);
        exercise_instances(h);
        CommonAgentExit(h);
    }
    return 0;
}
