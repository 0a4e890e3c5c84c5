// One function per native driver request. Each is a whole cycle: open, one
// invocation, release (by the handle guard, on every path after the open).
#include <string.h>

#include <algorithm>

#include "platform/host.h"
#include "platform/native_channel.h"
#include "platform/native_request_cycle.h"

using native_cycle::prepare;
using native_cycle::UserHandle;

namespace {

// A length a caller asks for, bounded by the data a record can carry.
size_t bounded_len(UINT32 len) { return std::min<size_t>(len, INDRV_DATA_BUFFER_SIZE); }

}  // namespace

// Reads one register. The whole RegisterAccess goes to the driver, and only its value field is
// copied back, once both the invocation and the driver's status succeed. Any failure, including a
// failed open, returns -1 rather than the platform's code.
int GetRegisterValue(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_RegisterAccess *RegisterAccess) {
    indrv_Data100Bytes env;
    prepare(&env, INDRV_CMD_RW_REG);
    env.cmdReq.registerAccess = *RegisterAccess;

    // A default-constructed handle counts as a device request, so a failed open or invocation
    // marks the known devices as possibly stale. The handle is destroyed when the function
    // returns.
    UserHandle handle;
    if (handle.open(BaseDriverId) != 0) {
        host_log("Cannot init user handle\n");
        return -1;
    }
    int rc = handle.invoke(INDRV_CB_ACCESS_100B, DeviceHandle, &env);
    if (rc != 0 || env.status != 0) {
        host_log("GetRegisterValue: Cannot read registers value!\n");
        return -1;
    }
    RegisterAccess->value = env.cmdReq.registerAccess.value;
    return 0;
}

// The caller's buffer receives sizeof env.cmdReq.pciConfSpace bytes and must hold that many;
// Get4PartId passes 128 words (256 bytes).
int GetPciConfSpace(vmk_uint64 DeviceHandle, int BaseDriverId, UINT16 *PciConfSpaceBuffer) {
    indrv_Data500Bytes env;
    prepare(&env, INDRV_CMD_GET_PCI_CONFIG);

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_500B, DeviceHandle, &env);
    if (rc != 0 || env.status != 0) {
        host_log("GetPciConfSpace status %d", rc);
        return rc;
    }
    memcpy(PciConfSpaceBuffer, env.cmdReq.pciConfSpace.pciConfSpace, sizeof env.cmdReq.pciConfSpace);
    return 0;
}

// The request names no device: it opens the driver whose identifier is in baseDriverId and targets
// deviceHandle, both set outside this function. phyID and regNum select the register, and only
// value is copied back.
int GetMiiData(indrv_DrvMiiData *MiiData) {
    indrv_Data100Bytes env;
    prepare(&env, INDRV_CMD_GET_MII_DATA);
    env.cmdReq.miiData.phyID = MiiData->phyID;
    env.cmdReq.miiData.regNum = MiiData->regNum;

    UserHandle handle;
    int rc = handle.open(baseDriverId);
    if (rc != 0) {
        host_log("GetMiiData status %d", rc);
        return rc;
    }
    rc = handle.invoke(INDRV_CB_ACCESS_100B, deviceHandle, &env);
    if (rc != 0 || env.status != 0) return rc;
    MiiData->value = env.cmdReq.miiData.value;
    return 0;
}

// The caller's PortInfo is sent as the request and is overwritten whole by the driver's reply once
// the invocation succeeds.
int GetPortInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvPortInfo *PortInfo) {
    indrv_Data500Bytes env;
    prepare(&env, INDRV_CMD_GET_PORT_INFO);
    env.cmdReq.portInfo = *PortInfo;

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_500B, DeviceHandle, &env);
    if (rc != 0) return rc;
    *PortInfo = env.cmdReq.portInfo;
    return 0;
}

int GetLinkInfo(vmk_uint64 DeviceHandle, int BaseDriverId, vmk_uint16 *LinkInfo) {
    indrv_Data100Bytes env;
    prepare(&env, INDRV_CMD_GET_LINK_INFO);

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_100B, DeviceHandle, &env);
    if (rc != 0) host_log("GetLinkInfo status %d\n", rc);
    // Written on every path past the open: 0 when the driver left it alone.
    *LinkInfo = static_cast<vmk_uint16>(env.cmdReq.linkInfo.linkStatus & 0xFFFF);
    return rc;
}

// After a successful invocation this returns 0 even when the driver reports a nonzero status. In
// that case the caller's record keeps exactly what it passed in.
int GetPciErrorInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvPcieErrorInfo *PcieErrorInfo) {
    indrv_Data500Bytes env;
    prepare(&env, INDRV_CMD_GET_PCIE_ERROR_INFO);
    env.cmdReq.pcieErrorInfo = *PcieErrorInfo;

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_500B, DeviceHandle, &env);
    if (rc != 0) {
        host_log("GetPciErrorInfo status %d\n", rc);
        return rc;
    }
    if (env.status == 0) *PcieErrorInfo = env.cmdReq.pcieErrorInfo;
    return 0;
}

// As with the error information, a nonzero driver status still returns 0 and leaves DriverInfo as
// the caller passed it.
int GetDrvInfo(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvInfo *DriverInfo) {
    indrv_Data500Bytes env;
    prepare(&env, INDRV_CMD_GET_DRV_INFO);

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_500B, DeviceHandle, &env);
    if (rc != 0) {
        host_log("GetDrvInfo status %d\n", rc);
        return rc;
    }
    if (env.status == 0) *DriverInfo = env.cmdReq.drvInfo;
    return 0;
}

// The request carries cmd, version and len. The data is copied even when the open or the
// invocation fails, so the caller then receives zeros from the prepared envelope. The result is
// rc, so a nonzero driver status alone still gives 0.
int GetRegsData(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvRegsSet *DrvRegsSet) {
    indrv_Data5Kbytes env;
    prepare(&env, INDRV_CMD_GET_REGS_SET);
    env.cmdReq.regsSet.cmd = DrvRegsSet->cmd;
    env.cmdReq.regsSet.version = DrvRegsSet->version;
    env.cmdReq.regsSet.len = DrvRegsSet->len;
    // The caller's len sizes the copy: the reply's own len is the driver's and
    // never reaches past the record.
    const size_t copy_len = bounded_len(DrvRegsSet->len);

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc == 0) {
        rc = handle.invoke(INDRV_CB_ACCESS_5KB, DeviceHandle, &env);
        if (rc != 0 || env.status != 0) host_log("GetRegsData status %d\n", rc);
    }
    // A caller's len above INDRV_DATA_BUFFER_SIZE copies only INDRV_DATA_BUFFER_SIZE bytes, and
    // the caller's data must hold copy_len bytes.
    memcpy(DrvRegsSet->data, env.cmdReq.regsSet.data, copy_len);
    return rc;
}

// Asks for len bytes from offset with config 0. A nonzero driver status is logged and answered
// with 0, leaving data untouched. Otherwise min(len, INDRV_DATA_BUFFER_SIZE) bytes are copied.
int ReadEepromData(vmk_uint64 DeviceHandle, int BaseDriverId, indrv_DrvNvm *DrvReadEeprom) {
    indrv_Data5Kbytes env;
    prepare(&env, INDRV_CMD_RW_DRV_NVM);
    env.cmdReq.nvm.cmd = INDRV_NVM_CMD_READ;
    env.cmdReq.nvm.config = 0;
    env.cmdReq.nvm.offset = DrvReadEeprom->offset;
    env.cmdReq.nvm.len = DrvReadEeprom->len;

    UserHandle handle;
    int rc = handle.open(BaseDriverId);
    if (rc != 0) return rc;
    rc = handle.invoke(INDRV_CB_ACCESS_5KB, DeviceHandle, &env);
    if (rc != 0) {
        host_log("ReadEepromData status %d\n", rc);
        return rc;
    }
    if (env.status != 0) {
        host_log("ReadEepromData status %d\n", 0);
        return 0;
    }
    memcpy(DrvReadEeprom->data, env.cmdReq.nvm.data, bounded_len(DrvReadEeprom->len));
    return 0;
}
