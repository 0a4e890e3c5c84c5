// The low-priority port and function records of an OCBB card: from a native
// driver's port, driver and PCI error information, or from a legacy driver's
// files in each port's directory and its private request.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "agent/device_identification.h"
#include "agent/ocb_card.h"
#include "platform/host.h"
#include "platform/host_guards.h"
#include "platform/legacy_ioctl.h"
#include "platform/native_channel.h"

namespace {

// Written into every function record before the range check, whichever driver serves the function;
// no driver value replaces it.
constexpr UINT32 kLsoMaxOffloadSize = 0x40000;
// Only this exact value means no address. A value with any of the upper 16 bits set is stored as
// given, and store_mac keeps only its low 48 bits.
constexpr uint64_t kMac48AllOnes = 0x0000FFFFFFFFFFFFull;

// The instance is truncated to 8 bits, so 300 becomes 44. Both callers have already zeroed the
// record, yet the reserved fields are cleared here too.
void set_header(HP_OCB_REGION_SUBCODE_HDR *hdr, UINT8 subcode, int instance) {
    hdr->RegionSignature = OCB_SIGNATURE_LOPD;
    hdr->Subcode = subcode;
    hdr->SubcodeInstanceNumber = static_cast<UINT8>(instance);
    hdr->Reserved0 = 0;
    hdr->Reserved1 = 0;
}

// The native device behind PCI function `fn` of the card, or else the
// claiming function's; false when no native driver knows either (the legacy
// path then runs).
bool find_card_function(const struct ocb_dev_info *di, unsigned fn, vmk_uint64 *handle) {
    unsigned bus, dev, claimed;
    if (!parse_devaddr(di->dev.devaddr, &bus, &dev, &claimed)) return false;
    if (find_native_device(static_cast<UINT8>(bus), static_cast<UINT8>(dev), static_cast<UINT8>(fn), handle))
        return true;
    // When fn is the claimed function, devaddr names the function the first lookup already tried.
    // So the second lookup runs only for another function of the card.
    return fn != claimed && find_native_devaddr(di->dev.devaddr, handle);
}

// set_mac_addr builds eight bytes, so each destination field must hold at least eight. Copying
// through a local keeps the store byte-wise, whatever the field's alignment.
void store_mac(UINT8 *field, unsigned long long mac) {
    UINT64 stored;
    set_mac_addr(&stored, mac);
    memcpy(field, &stored, sizeof stored);
}

// The additional addresses: 48 one bits mean none.
unsigned long long additional_mac(unsigned long long mac) { return mac == kMac48AllOnes ? 0 : mac; }

void copy_port_info(HP_OCB_LOW_PRIORITY_PORT_DATA *pd, const indrv_DrvPortInfo &info) {
    pd->PortSpeed = info.portspeed;
    pd->PortWoL = info.wqlflag;
    pd->FlowControl8023x = info.xflowctl;
    pd->RxDiscards = info.rxdrops;
    pd->RxErrors = info.rxerrors;
    pd->RxUnicastPackets = info.rxupacks;
    pd->RxMulticastPackets = info.rxmpacks;
    pd->RxBroadcastPackets = info.rxbpacks;
    pd->TxUnicastPackets = info.txupacks;
    pd->TxMulticastPackets = info.txmpacks;
    pd->TxBroadcastPackets = info.txbpacks;
    pd->TxErrors = info.txerrors;
    pd->TxDiscards = info.txdrops;
    pd->RxFramesReceived = info.rxframes;
    pd->RxBytesReceived = info.rxbytes;
    pd->TxFramesSent = info.txframes;
    pd->TxBytesSent = info.txbytes;
    pd->PortPLinkStatus = info.linkstat;
}

// The legacy counterpart of copy_port_info, field for field. Narrower fields keep only the low
// bits of each value read.
void read_port_files(HP_OCB_LOW_PRIORITY_PORT_DATA *pd, struct ocb_port_info *pi) {
    auto v = [pi](const char *name) { return get_port_value(pi, name); };
    // In this order: each read reuses the port's one path buffer.
    pd->PortSpeed = static_cast<UINT32>(v("/portspeed"));
    pd->PortWoL = static_cast<UINT8>(v("/wqlflag"));
    pd->FlowControl8023x = static_cast<UINT8>(v("/xflowctl"));
    pd->RxDiscards = static_cast<UINT32>(v("/rxdrops"));
    pd->RxErrors = static_cast<UINT32>(v("/rxerrors"));
    pd->RxUnicastPackets = v("/rxupacks");
    pd->RxMulticastPackets = v("/rxmpacks");
    pd->RxBroadcastPackets = v("/rxbpacks");
    pd->TxUnicastPackets = v("/txupacks");
    pd->TxMulticastPackets = v("/txmpacks");
    pd->TxBroadcastPackets = v("/txbpacks");
    pd->TxErrors = static_cast<UINT32>(v("/txerrors"));
    pd->TxDiscards = static_cast<UINT32>(v("/txdrops"));
    pd->RxFramesReceived = v("/rxframes");
    pd->RxBytesReceived = v("/rxbytes");
    pd->TxFramesSent = v("/txframes");
    pd->TxBytesSent = v("/txbytes");
    pd->PortPLinkStatus = static_cast<UINT8>(v("/linkstat"));
}

// regs must hold at least seven words; the native path copies exactly seven from the driver's
// record.
void copy_pcie_errors(HP_OCB_LOW_PRIORITY_FUNC_DATA *f, const UINT32 *regs) {
    // Register 3 (uncorrectable error severity) is not reported.
    f->PciErrorsCapId = regs[0];
    f->PciErrorsUncorrectableErrorStatus = regs[1];
    f->PciErrorsUncorrectableErrorMask = regs[2];
    f->PciErrorsCorrectableErrorStatus = regs[4];
    f->PciErrorsCorrectableErrorMask = regs[5];
    f->PciErrorsAdvancedErrorCapabilitiesAndControlRegister = regs[6];
}

// A failed driver-info query is only logged. A failed port or PCI-error query returns at once,
// leaving every later field as get_func_data zeroed it.
void native_func_data(HP_OCB_LOW_PRIORITY_FUNC_DATA *f, struct ocb_dev_info *di, vmk_uint64 handle) {
    indrv_DrvInfo drv;
    memset(&drv, 0, sizeof drv);
    if (GetDrvInfo(handle, baseDriverId, &drv) == 0) {
        // At most size-1 bytes go into a zeroed field, so the version always ends in a NUL, even
        // when the driver's string fills its buffer.
        size_t n = strnlen(reinterpret_cast<const char *>(drv.version), sizeof f->DriverVersion - 1);
        memset(f->DriverVersion, 0, sizeof f->DriverVersion);
        memcpy(f->DriverVersion, drv.version, n);
    } else {
        host_log("Can't read driver info for device %s\n", di->dev.devaddr);
    }

    indrv_DrvPortInfo info;
    memset(&info, 0, sizeof info);
    if (GetPortInfo(handle, baseDriverId, &info) != 0) return;
    store_mac(f->MacAddress, info.macburn);
    // A locally administered address equal to the burnt-in one is reported as none. For example,
    // burnt 0x001122334455 with admin 0x001122334455 stores 0.
    store_mac(f->LocalAdminAddress, info.macadmn == info.macburn ? 0 : info.macadmn);
    // The driver's record carries one additional address: both fields show it.
    store_mac(f->AdditionalMacAddress1, additional_mac(info.maclla1));
    store_mac(f->AdditionalMacAddress2, additional_mac(info.maclla1));
    f->MtuSize = info.mtusize;
    f->FeatureFlags = info.featflag;
    f->LsoMinSegmentCount = info.lsominct;
    f->PromiscuousMode = info.prommode;
    f->TxDescriptorsQueueSize = info.txdscqsz;
    f->RxDescriptorsQueueSize = info.rxdscqsz;
    f->RxFramesReceived = info.rxframes;
    f->RxBytesReceived = info.rxbytes;
    f->TxFramesSent = info.txframes;
    f->TxBytesSent = info.txbytes;
    f->IovOffload = info.iovotype;
    f->NumberOfVfAssigned = info.funcnbr;

    indrv_DrvPcieErrorInfo err;
    memset(&err, 0, sizeof err);
    if (GetPciErrorInfo(handle, baseDriverId, &err) != 0) return;
    // Only the first seven 32-bit words of the driver's data are taken, which is the count
    // copy_pcie_errors reads.
    UINT32 regs[7];
    memcpy(regs, err.data, sizeof regs);
    copy_pcie_errors(f, regs);
}

// Without a port directory this returns at once, so the record keeps only what get_func_data set.
void legacy_func_data(HP_OCB_LOW_PRIORITY_FUNC_DATA *f, int func, struct ocb_port_info *pi) {
    if (pi->port_path == nullptr) return;
    uint8_t version[sizeof f->DriverVersion] = {};
    // version starts zeroed and get_bin zero-fills after a short read, so a failed or short read
    // leaves only zeros past the data. A failure is only logged.
    int r = get_port_bin(pi, "/funcvers", version, sizeof version);
    if (r <= 0) host_log("get_port_bin, func %d returned %d\n", func, r);
    memcpy(f->DriverVersion, version, sizeof version);

    auto v = [pi](const char *name) { return get_port_value(pi, name); };
    unsigned long long burnt = v("/macburn");
    unsigned long long admin = v("/macadmn");
    unsigned long long extra1 = v("/maclla1");
    unsigned long long extra2 = v("/maclla2");
    store_mac(f->MacAddress, burnt);
    store_mac(f->LocalAdminAddress, admin == burnt ? 0 : admin);
    store_mac(f->AdditionalMacAddress1, additional_mac(extra1));
    store_mac(f->AdditionalMacAddress2, additional_mac(extra2));

    f->MtuSize = static_cast<UINT16>(v("/mtusize"));
    f->FeatureFlags = static_cast<UINT16>(v("/featflag"));
    f->LsoMinSegmentCount = static_cast<UINT16>(v("/lsominct"));
    f->PromiscuousMode = static_cast<UINT8>(v("/prommode"));
    f->TxDescriptorsQueueSize = static_cast<UINT16>(v("/txdscqsz"));
    f->RxDescriptorsQueueSize = static_cast<UINT16>(v("/rxdscqsz"));
    f->RxFramesReceived = v("/rxframes");
    f->RxBytesReceived = v("/rxbytes");
    f->TxFramesSent = v("/txframes");
    f->TxBytesSent = v("/txbytes");
    f->IovOffload = static_cast<UINT8>(v("/iovotype"));
    f->NumberOfVfAssigned = static_cast<UINT8>(v("/funcnbr"));

    // Zeroed first because the result of get_pcie_error_info is not checked. When that call fails,
    // all PCIe fields stay 0.
    uint32_t regs[ORVEKCIM_PCIE_ERROR_REGS] = {};
    get_pcie_error_info(pi, regs, ORVEKCIM_PCIE_ERROR_REGS);
    copy_pcie_errors(f, regs);
}

}  // namespace

// Two zero bytes come first, then the 48-bit address, most significant byte first. For example,
// 0x001122334455 gives 00 00 00 11 22 33 44 55, and bits above bit 47 are dropped.
void set_mac_addr(UINT64 *dest, unsigned long long mac) {
    uint8_t bytes[8] = {0, 0};
    for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
    memcpy(dest, bytes, sizeof bytes);
}

// Returns the number of bytes read, or a negative errno. errno is saved before host_log so the
// logged and returned codes match. A zero-byte read counts as -EIO, so success is never 0.
int get_bin(const char *path, uint8_t *buf, size_t len) {
    if (path == nullptr) return -EINVAL;
    HostFd fd(host_open(path, O_RDONLY));
    if (!fd.valid()) {
        int err = errno;
        host_log("open of %s failed with %d\n", path, err);
        return -err;
    }
    int got = read_nointr(fd.get(), buf, len);
    if (got <= 0) return -EIO;
    // Short reads are padded: with len 16 and 5 bytes read, bytes 5 to 15 are zeroed and 5 is
    // returned. On any failure buf is left as the caller gave it.
    if (static_cast<size_t>(got) < len) memset(buf + got, 0, len - static_cast<size_t>(got));
    return got;
}

int get_port_bin(struct ocb_port_info *pi, const char *name, uint8_t *buf, size_t len) {
    if (pi->port_path == nullptr) return -EINVAL;
    return get_bin(port_file_path(pi, name), buf, len);
}

// Sends the PCIe-error request to the port's interface node and copies back at most n registers.
// Returns 0, or -1 on any failure with buf untouched.
int get_pcie_error_info(struct ocb_port_info *pi, uint32_t *buf, size_t n) {
    if (pi->port_path == nullptr) return -1;
    char path[256];
    interface_node_path(path, sizeof path, pi->netdev_name);
    HostFd fd(host_open(path, O_RDONLY));
    if (!fd.valid()) return -1;

    MallocPtr<varne_orvekcim_ioctl_req> req(
        static_cast<varne_orvekcim_ioctl_req *>(calloc(1, ORVEKCIM_PCIE_ERROR_REQ_SIZE)));
    if (!req) return -1;
    req->cmd = ORVEKCIM_CMD_PCIE_ERROR_INFO;
    req->cmd_req.info.num_regs = ORVEKCIM_PCIE_ERROR_REGS;
    if (send_private_request(fd.get(), req.get()) < 0) return -1;

    // Clamped to the request's register count: n of 4 copies four words, while a larger n copies
    // only ORVEKCIM_PCIE_ERROR_REGS.
    size_t count = n < ORVEKCIM_PCIE_ERROR_REGS ? n : ORVEKCIM_PCIE_ERROR_REGS;
    memcpy(buf, req->cmd_req.info.data, count * sizeof *buf);
    return 0;
}

void get_port_data(struct ocb_dev_info *di, int port, HP_OCB_LOW_PRIORITY_PORT_DATA *pd) {
    // Header, type and id are filled before the range check. An out-of-range port still yields a
    // valid header with zero data and PortId truncated to 8 bits.
    memset(pd, 0, sizeof *pd);
    set_header(&pd->OcbRegionHdr, OCB_SUBCODE_LP_PORT, port);
    pd->PortType = 1;
    pd->PortId = static_cast<UINT8>(port);
    pd->Flex10ModeEnabled = 0;
    if (port < 0 || port >= OCB_MAX_PORTS) return;
    struct ocb_port_info &pi = di->port_info[port];

    // Each port through the function that serves it, so a card's ports never
    // all carry one function's counters.
    vmk_uint64 handle = 0;
    if (find_card_function(di, pi.func, &handle)) {
        indrv_DrvPortInfo info;
        memset(&info, 0, sizeof info);
        // On failure the counters stay zero and pi.mtu keeps its old value. Only this native path
        // updates pi.mtu; read_port_files never touches it.
        if (GetPortInfo(handle, baseDriverId, &info) != 0) return;
        copy_port_info(pd, info);
        pi.mtu = info.mtusize;
        return;
    }
    // With neither a native driver nor a port directory, the record stays header-only.
    if (pi.port_path == nullptr) return;
    read_port_files(pd, &pi);
}

void get_func_data(HP_OCB_LOW_PRIORITY_FUNC_DATA *lpfd, int func, struct ocb_dev_info *di) {
    memset(lpfd, 0, sizeof *lpfd);
    set_header(&lpfd->OcbRegionHdr, OCB_SUBCODE_LP_FUNC, func);
    lpfd->FuncType = 1;
    lpfd->PcieFuncNumber = static_cast<UINT8>(func);
    lpfd->LsoMaxOffloadSize = kLsoMaxOffloadSize;
    lpfd->NumberOfNetQVmq = 0;
    if (func < 0 || func >= OCB_MAX_FUNCS) return;

    vmk_uint64 handle = 0;
    if (find_card_function(di, static_cast<unsigned>(func), &handle)) {
        native_func_data(lpfd, di, handle);
        return;
    }
    // The directory of the port this function serves holds its files.
    uint16_t port = di->func2port[func];
    // func2port may hold a number past the port table; such a function keeps the header-only
    // record.
    if (port >= OCB_MAX_PORTS) return;
    legacy_func_data(lpfd, func, &di->port_info[port]);
}
