// Device lists of the native drivers and the selection of the current native
// device.
#include <string.h>

#include "platform/driver_memo.h"
#include "platform/native_channel.h"
#include "platform/native_request_cycle.h"

using native_cycle::prepare;
using native_cycle::UserHandle;

namespace {

// The drivers searched for devices, in order; the first match wins.
constexpr int kSearchedDrivers[] = {INDRV_DRIVER_ID_OLKN, INDRV_DRIVER_ID_VARNEN};

// One device-list request on callback 18 (device handle 0). Fills `env` and
// returns the device count; -1 when the driver is not loaded, the invocation
// fails or the status is nonzero.
int ask_device_list(int driverId, indrv_Data3Kbytes *env) {
    prepare(env, INDRV_CMD_GET_DEVICE_INFO);
    UserHandle handle(false);
    if (handle.open(driverId) != 0) return -1;
    if (handle.invoke(INDRV_CB_ACCESS_3KB, 0, env) != 0 || env->status != 0) return -1;
    // devCount is one byte, so it never reaches past the 256 entries.
    return env->cmdReq.devices.devCount;
}

// A driver's answer as the current job last had it.
struct KeptList {
    unsigned devices = 0;  // driver_memo_devices() when asked; 0: nothing kept
    int count = -1;
    indrv_Data3Kbytes env;
};
KeptList g_kept[INDRV_DRIVER_ID_NUMBER_OF_DRIVERS];

// The device list of one driver: the answer already had in this job while it
// is still valid, else a new request (its answer, failure included, kept).
int request_device_list(int driverId, indrv_Data3Kbytes *env) {
    const unsigned now = driver_memo_devices();
    const bool keepable = now != 0 && driverId >= 0 && driverId < INDRV_DRIVER_ID_NUMBER_OF_DRIVERS;
    if (keepable && g_kept[driverId].devices == now) {
        memcpy(env, &g_kept[driverId].env, sizeof *env);
        return g_kept[driverId].count;
    }
    const int count = ask_device_list(driverId, env);
    if (keepable) {
        g_kept[driverId].devices = now;
        g_kept[driverId].count = count;
        memcpy(&g_kept[driverId].env, env, sizeof *env);
    }
    return count;
}

void select_device(int driverId, vmk_uint64 handle) {
    baseDriverId = driverId;
    deviceHandle = handle;
}

}  // namespace

int GetDevicesListByDriverId(int BaseDriverId, indrv_DrvDevices *DevicesList) {
    indrv_Data3Kbytes env;
    int count = request_device_list(BaseDriverId, &env);
    if (count < 0) return -1;
    memcpy(DevicesList->devList, env.cmdReq.devices.devList, sizeof DevicesList->devList);
    return count;
}

bool find_native_device(UINT8 bus, UINT8 dev, UINT8 func, vmk_uint64 *DeviceHandle) {
    indrv_Data3Kbytes env;
    for (int driverId : kSearchedDrivers) {
        int count = request_device_list(driverId, &env);
        for (int i = 0; i < count; ++i) {
            const indrv_DrvDevice &entry = env.cmdReq.devices.devList[i];
            // Device and function are 5- and 3-bit fields: wider values never match.
            if (entry.bus == bus && entry.device == dev && entry.function == func) {
                *DeviceHandle = entry.handle;
                select_device(driverId, entry.handle);
                return true;
            }
        }
    }
    return false;
}

namespace native {

bool find_loaded_driver() {
    indrv_Data3Kbytes env;
    for (int driverId : kSearchedDrivers) {
        if (request_device_list(driverId, &env) >= 1) {
            select_device(driverId, env.cmdReq.devices.devList[0].handle);
            return true;
        }
    }
    return false;
}

}  // namespace native
