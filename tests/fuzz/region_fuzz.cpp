// libFuzzer target for what the firmware hands the agent: the SMBIOS image
// with the "$OCS"/"$OCB" pointers, the two region headers and their
// option-card arrays and instances, read through a legacy driver's memory
// transfers. With any bytes the library lists its cards, writes and reads
// each card's sensors, takes and gives back each OCBB window and writes the
// boot data and records into it, and lets go of everything (the leak checker
// sees the rest).
//
// Input: a transport byte (bit 0 set: a native driver's 4096-byte page
// requests, else the legacy driver's transfers), a 16-bit little-endian
// SMBIOS length, the SMBIOS image, then physical memory from address 0.
// Memory past the input reads as zero up to 4 GiB; a transfer that reaches
// 4 GiB fails, as the driver refuses it.
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common_api/common_api.h"
#include "common_api/orvek_ids.h"
#include "fuzz_host.h"
#include "platform/indrv_records.h"
#include "platform/legacy_request.h"
#include "platform/mgmt_signatures.h"
#include "standin/vmkmgmt/vmkmgmt.h"
#include "support/pci_config.h"

namespace {

constexpr uint64_t kMemoryLimit = 1ull << 32;

// The input's image, with the agent's writes laid over it page by page.
struct Memory {
    static constexpr uint64_t kPage = 4096;
    std::string_view image;
    std::map<uint64_t, std::array<uint8_t, kPage>> written;

    uint8_t original(uint64_t a) const { return a < image.size() ? static_cast<uint8_t>(image[a]) : 0; }
    void read(uint64_t addr, uint8_t *out, uint64_t len) const {
        for (uint64_t done = 0; done < len;) {
            const uint64_t a = addr + done, page = a - a % kPage;
            const uint64_t n = std::min(len - done, page + kPage - a);
            auto it = written.find(page);
            if (it != written.end())
                memcpy(out + done, it->second.data() + (a - page), n);
            else
                for (uint64_t i = 0; i < n; i++) out[done + i] = original(a + i);
            done += n;
        }
    }
    void write(uint64_t addr, const uint8_t *in, uint64_t len) {
        for (uint64_t done = 0; done < len;) {
            const uint64_t a = addr + done, page = a - a % kPage;
            const uint64_t n = std::min(len - done, page + kPage - a);
            auto [it, fresh] = written.try_emplace(page);
            if (fresh)
                for (uint64_t i = 0; i < kPage; i++) it->second[i] = original(page + i);
            memcpy(it->second.data() + (a - page), in + done, n);
            done += n;
        }
    }
};

Memory g_memory;

bool in_memory(uint64_t addr, uint64_t len) { return addr < kMemoryLimit && len <= kMemoryLimit - addr; }

int answer_private(void *request) {
    auto *req = static_cast<varne_orvekcim_ioctl_req *>(request);
    switch (req->cmd) {
    case ORVEKCIM_CMD_GET_SMBIOS_EP:
        return 0;
    case ORVEKCIM_CMD_READ_MEM:
    case ORVEKCIM_CMD_WRITE_MEM: {
        const uint64_t addr = req->cmd_req.buf.addr;
        const uint32_t len = req->cmd_req.buf.len;
        if (!in_memory(addr, len)) {
            errno = EFAULT;
            return -1;
        }
        auto *data = reinterpret_cast<uint8_t *>(request) + ORVEKCIM_MEM_DATA_OFFSET;
        if (req->cmd == ORVEKCIM_CMD_READ_MEM)
            g_memory.read(addr, data, len);
        else
            g_memory.write(addr, data, len);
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

constexpr const char *kLegacyNode = "/dev/char/vmkdriver/vmnic0";
constexpr uint64_t kNativeHandle = 0x5EED;

// The native driver: one device (on a bus no region card uses, so the cards
// are told apart by their procfs headers) and its memory-buffer pages.
int answer_native(void *, vmk_uint64 callback, vmk_uint64 handle, void *record, size_t size) {
    if (callback == INDRV_CB_ACCESS_3KB && size == sizeof(indrv_Data3Kbytes)) {
        auto *env = static_cast<indrv_Data3Kbytes *>(record);
        if (env->cmd != INDRV_CMD_GET_DEVICE_INFO) return 1;
        env->cmdReq.devices.devCount = 1;
        env->cmdReq.devices.devList[0].bus = 0xEE;
        env->cmdReq.devices.devList[0].handle = kNativeHandle;
        return 0;
    }
    if (callback == INDRV_CB_ACCESS_5KB && size == sizeof(indrv_Data5Kbytes) && handle == kNativeHandle) {
        auto *env = static_cast<indrv_Data5Kbytes *>(record);
        indrv_DrvMemBuf &buf = env->cmdReq.memBuf;
        if (env->cmd != INDRV_CMD_READ_MEM_BUF && env->cmd != INDRV_CMD_WRITE_MEM_BUF) return 1;
        // The driver moves whole pages only.
        if (buf.addr % sizeof buf.data != 0 || buf.len != sizeof buf.data || !in_memory(buf.addr, buf.len)) {
            env->status = 1;
            return 1;
        }
        if (env->cmd == INDRV_CMD_READ_MEM_BUF)
            g_memory.read(buf.addr, buf.data, buf.len);
        else
            g_memory.write(buf.addr, buf.data, buf.len);
        return 0;
    }
    return 1;
}

void set_up(fuzz::Host &host) {
    host.ioctl = answer_ioctl;
    const std::string signature = std::string(indrv_MgmtSignatures[INDRV_DRIVER_ID_OLKN].name.string);
    if (vmk_StandinRegisterDriver(signature.c_str(), answer_native, nullptr) != 0) abort();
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
    // Without the legacy node every transfer goes the native way.
    if (in.u8() & 1)
        host.remove(kLegacyNode);
    else
        host.write_file(kLegacyNode, "");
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
