// The request cycle shared by every native driver request: a user handle that
// lives for one request, and one callback invocation with an envelope.
#ifndef ORVEK_PLATFORM_NATIVE_REQUEST_CYCLE_H
#define ORVEK_PLATFORM_NATIVE_REQUEST_CYCLE_H

#include <string.h>

#include "platform/indrv_records.h"
#include "platform/mgmt_signatures.h"
#include "standin/vmkmgmt/vmkmgmt.h"

namespace native_cycle {

// Open result for a driver identifier outside the signature table.
constexpr int kBadDriverId = -1;

// A user handle on one driver's signature; released when it goes out of scope.
class UserHandle {
public:
    UserHandle() = default;
    UserHandle(const UserHandle &) = delete;
    UserHandle &operator=(const UserHandle &) = delete;
    ~UserHandle() {
        if (handle_) vmk_MgmtUserDestroy(handle_);
    }

    // vmk_MgmtUserInit on the driver's signature row with cookie 0; its
    // result (0 success).
    int open(int driverId) {
        if (driverId < 0 || driverId >= INDRV_DRIVER_ID_NUMBER_OF_DRIVERS) return kBadDriverId;
        vmk_MgmtUserHandle h = nullptr;
        int rc = vmk_MgmtUserInit(&indrv_MgmtSignatures[driverId], 0, &h);
        if (rc == 0) handle_ = h;
        return rc;
    }

    // Invokes one callback with the device handle and the envelope in place.
    template <typename Envelope>
    int invoke(INDRV_MGMT_CB_TYPES callback, vmk_uint64 device, Envelope *envelope) {
        vmk_uint64 param1 = device;
        return vmk_MgmtUserCallbackInvokeInt(handle_, 0, static_cast<vmk_uint64>(callback), 2,
                                             static_cast<void *>(&param1),
                                             static_cast<void *>(envelope));
    }

private:
    vmk_MgmtUserHandle handle_ = nullptr;
};

// A zero-filled envelope with its command set.
template <typename Envelope>
void prepare(Envelope *envelope, UINT32 cmd) {
    memset(envelope, 0, sizeof *envelope);
    envelope->cmd = cmd;
}

}  // namespace native_cycle

#endif
