// Our own declarations of the CMPI 2.0 instance-provider interface: only what
// this provider uses, laid out as a CMPI 2.0 broker expects it on x86-64.
#ifndef ORVEK_STANDIN_CMPI_PROVIDER_H
#define ORVEK_STANDIN_CMPI_PROVIDER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// One byte wide; the loader passes clean-up's terminating flag as exactly 0 or 1.
typedef unsigned char CMPIBoolean;

// Only the codes this code uses are named, and their values must equal the broker's, because a
// status crosses between provider and broker as a plain integer.
typedef enum _CMPIrc {
    CMPI_RC_OK = 0,
    CMPI_RC_ERR_FAILED = 1,
    CMPI_RC_ERR_NOT_SUPPORTED = 7,
    CMPI_RC_DO_NOT_UNLOAD = 50,
    CMPI_RC_NEVER_UNLOAD = 51
} CMPIrc;

// The broker's objects are opaque to this provider.
typedef struct _CMPIBroker CMPIBroker;
typedef struct _CMPIContext CMPIContext;
typedef struct _CMPIResult CMPIResult;
typedef struct _CMPIObjectPath CMPIObjectPath;
typedef struct _CMPIInstance CMPIInstance;
typedef struct _CMPIString CMPIString;

// Every function-table entry returns this by value; msg may be null, as in the loader's failure
// status.
typedef struct _CMPIStatus {
    CMPIrc rc;
    CMPIString *msg;
} CMPIStatus;

typedef struct _CMPIInstanceMIFT CMPIInstanceMIFT;

// The loader reaches every operation through ft, so ft must stay valid for as long as the instance
// MI is kept.
typedef struct _CMPIInstanceMI {
    const void *hdl;
    const CMPIInstanceMIFT *ft;
} CMPIInstanceMI;

// The member order is the binary layout a provider fills in, and each entry is called at a fixed
// offset, so reordering or inserting members makes calls land on the wrong function.
struct _CMPIInstanceMIFT {
    int ftVersion;
    int miVersion;
    const char *miName;
    // A nonzero terminating flag marks the broker's shutdown, when the provider may end the
    // calling thread instead of returning.
    CMPIStatus (*cleanup)(CMPIInstanceMI *mi, const CMPIContext *ctx, CMPIBoolean terminating);
    CMPIStatus (*enumerateInstanceNames)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                         const CMPIResult *rslt, const CMPIObjectPath *op);
    CMPIStatus (*enumerateInstances)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *op,
                                     const char **properties);
    CMPIStatus (*getInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                              const CMPIObjectPath *op, const char **properties);
    CMPIStatus (*createInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op,
                                 const CMPIInstance *inst);
    CMPIStatus (*modifyInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op,
                                 const CMPIInstance *inst, const char **properties);
    CMPIStatus (*deleteInstance)(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                 const CMPIResult *rslt, const CMPIObjectPath *op);
    CMPIStatus (*execQuery)(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *rslt,
                            const CMPIObjectPath *op, const char *query, const char *lang);
};

#ifdef __cplusplus
}

// CMPIStatus is 16 bytes: a 4-byte enum padded to 8, then an 8-byte pointer at offset 8.
static_assert(sizeof(CMPIStatus) == 16);
static_assert(offsetof(CMPIStatus, msg) == 8);
static_assert(sizeof(CMPIInstanceMI) == 16);
static_assert(offsetof(CMPIInstanceMI, ft) == 8);
// Two 4-byte ints fill offsets 0 to 7, miName sits at 8, and eight 8-byte function pointers start
// at 16, giving 16 + 8 × 8 = 80.
static_assert(sizeof(CMPIInstanceMIFT) == 80);
static_assert(offsetof(CMPIInstanceMIFT, miName) == 8);
static_assert(offsetof(CMPIInstanceMIFT, cleanup) == 16);
static_assert(offsetof(CMPIInstanceMIFT, enumerateInstanceNames) == 24);
static_assert(offsetof(CMPIInstanceMIFT, enumerateInstances) == 32);
static_assert(offsetof(CMPIInstanceMIFT, getInstance) == 40);
static_assert(offsetof(CMPIInstanceMIFT, createInstance) == 48);
static_assert(offsetof(CMPIInstanceMIFT, modifyInstance) == 56);
static_assert(offsetof(CMPIInstanceMIFT, deleteInstance) == 64);
static_assert(offsetof(CMPIInstanceMIFT, execQuery) == 72);
#endif

#endif
