// The request cycle shared by every native driver request: a user handle that
// lives for one request, and one callback invocation with an envelope.
#ifndef ORVEK_PLATFORM_NATIVE_REQUEST_CYCLE_H
#define ORVEK_PLATFORM_NATIVE_REQUEST_CYCLE_H

#include <string.h>

#include "platform/driver_memo.h"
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
    // `device_request`: a failure means the devices the agent knows may be
    // stale (driver_memo.h). A device-list request's own failure does not.
    explicit UserHandle(bool device_request) : device_request_(device_request) {}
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
        if (rc == 0)
            handle_ = h;
        else if (device_request_)
            driver_memo_native_failed();  // the driver may be gone: search again
        return rc;
    }

    // Invokes one callback with the device handle and the envelope in place.
    template <typename Envelope>
    int invoke(INDRV_MGMT_CB_TYPES callback, vmk_uint64 device, Envelope *envelope) {
        vmk_uint64 param1 = device;
        int rc = vmk_MgmtUserCallbackInvokeInt(handle_, 0, static_cast<vmk_uint64>(callback), 2,
                                               static_cast<void *>(&param1),
                                               static_cast<void *>(envelope));
        if (rc != 0 && device_request_) driver_memo_native_failed();  // the device handle may be stale
        return rc;
    }

private:
    vmk_MgmtUserHandle handle_ = nullptr;
    bool device_request_ = true;
};

// A zero-filled envelope with its command set.
template <typename Envelope>
void prepare(Envelope *envelope, UINT32 cmd) {
    memset(envelope, 0, sizeof *envelope);
    envelope->cmd = cmd;
}

}  // namespace native_cycle

#endif
