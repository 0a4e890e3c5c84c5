// Which of the known network drivers are loaded.
#include <dirent.h>
#include <string.h>

#include "agent/agent_main.h"
#include "agent/agent_state.h"
#include "agent/driver_tables.h"
#include "platform/host.h"
#include "platform/mgmt_signatures.h"

namespace {

void append_driver(const struct driver_info *row) {
    if (ndrivers < MAX_LOADED_DRIVERS) drivers[ndrivers++] = row;
}

// Native rows in table order with the driver identifier each belongs to.
// The third declared signature (tamrn) has no row and is not tried.
constexpr int kNativeDriverIds[native_driver_count] = {INDRV_DRIVER_ID_OLKN,
                                                       INDRV_DRIVER_ID_VARNEN};

}  // namespace

// A legacy driver is loaded when its procfs directory exists.
void find_loaded_drivers() {
    for (int i = 0; i < driver_count; ++i) {
        DIR *dir = host_opendir(driver_info[i].driver_path);
        if (dir == nullptr) {
            host_log("find_loaded_drivers: Unable to stat driver path for driver_info[%d]\n", i);
            continue;
        }
        closedir(dir);
        append_driver(&driver_info[i]);
    }
}

// A native driver is loaded when its management signature opens. The handle
// only proves that; every later request opens its own.
void find_loaded_native_drivers() {
    for (int row = 0; row < native_driver_count; ++row) {
        int id = kNativeDriverIds[row];
        QRX_OS_SPEC_BASE_DRIVER_INTERFACE *bdi = &BaseDriverInterfaces[id];
        const char *name = native_driver_info[row].driver_name;
        if (vmk_MgmtUserInit(&indrv_MgmtSignatures[id], 0, &bdi->Handle) != 0) {
            host_log("find_loaded_native_drivers: Unable connect to driver %s", name);
            continue;
        }
        bdi->Signature = &indrv_MgmtSignatures[id];
        strncpy(bdi->BaseDriverName, name, sizeof bdi->BaseDriverName - 1);
        bdi->BaseDriverName[sizeof bdi->BaseDriverName - 1] = '\0';
        vmk_MgmtUserDestroy(bdi->Handle);
        bdi->Handle = nullptr;
        append_driver(&native_driver_info[row]);
    }
}
