// PCI identities of the adapters this agent serves.
//
// Every value here is invented for this project and stands in for the
// adapter maker's IDs; none is meant to match a registered vendor or a
// real product. Plain macros so that C++ code, tables and the simulated
// host can all use them.
#ifndef ORVEK_COMMON_API_ORVEK_IDS_H
#define ORVEK_COMMON_API_ORVEK_IDS_H

// The adapter maker's PCI vendor ID (invented). A device of any other
// vendor is never a supported card.
#define ORVEK_PCI_VENDOR_ID 0xF3E1

// Subsystem ID value in the capability table that matches any subsystem.
#define ORVEK_SUBSYS_ANY 0xFFFF

// The five supported controllers (invented device IDs), by family.
#define ORVEK_DEVICE_ID_QUENDRA 0x7A01    // dual port, any subsystem
#define ORVEK_DEVICE_ID_TALVERN_B 0x7A21  // dual port, any subsystem
#define ORVEK_DEVICE_ID_TALVERN_C 0x7A22  // one specific single-port board
#define ORVEK_DEVICE_ID_BROMSEL_D 0x7B41  // several boards, quad by default
#define ORVEK_DEVICE_ID_BROMSEL_E 0x7B42  // two dual-port boards, quad by default

// Subsystem IDs (invented) of the boards that have capability rows of
// their own; every other subsystem of the same device takes its wildcard row.
#define ORVEK_SUBSYS_TALVERN_C_1P 0x5C11    // single port
#define ORVEK_SUBSYS_BROMSEL_D_2P_A 0x5D21  // dual port
#define ORVEK_SUBSYS_BROMSEL_D_2P_B 0x5D22  // dual port
#define ORVEK_SUBSYS_BROMSEL_D_2P_C 0x5D23  // dual port
#define ORVEK_SUBSYS_BROMSEL_D_1P 0x5D11    // single port
#define ORVEK_SUBSYS_BROMSEL_E_2P_A 0x5E21  // dual port
#define ORVEK_SUBSYS_BROMSEL_E_2P_B 0x5E22  // dual port

// A subsystem ID that no specific row names: a board built with it falls
// through to its device's wildcard row.
#define ORVEK_SUBSYS_GENERIC 0x5F00

// The 10-gigabit copper controller whose PHY carries a temperature sensor
// readable through MII registers. It is the Talvern-B controller.
#define ORVEK_DEVICE_ID_PHY_10G_COPPER ORVEK_DEVICE_ID_TALVERN_B

#endif
