// Base types shared by the whole product.
#ifndef ORVEK_COMMON_API_QRXTYPES_H
#define ORVEK_COMMON_API_QRXTYPES_H

#include <stdint.h>

typedef uint8_t BOOLEAN;  // 1 true, 0 false
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef char CHAR;

typedef uint64_t QRX_PHYSICAL_ADDRESS;
typedef uint32_t QRX_STATUS;  // 0 success

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif
