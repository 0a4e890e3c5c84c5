// The agent's record of one OCBB option card and of its ports, the card's
// start-up and its low-priority poll job.
#ifndef ORVEK_AGENT_OCB_CARD_H
#define ORVEK_AGENT_OCB_CARD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "agent/driver_tables.h"
#include "agent/poll_scheduler.h"
#include "common_api/common_api.h"
#include "common_api/region_formats.h"

// A card has at most four ports, and ports x functions per port is at most
// four.
#define OCB_MAX_PORTS 4
#define OCB_MAX_FUNCS 4

// One port of an OCBB card.
struct ocb_port_info {
    char *port_path;     // driver's info directory of the port's function + 32 spare bytes; owned
    size_t path_length;  // length of the directory text
    size_t path_remain;  // spare bytes after it
    char *pci_path;      // set and read by nothing
    size_t pci_length;
    size_t pci_remain;
    int mtu;                             // MTU as last read
    HP_OCB_LOW_PRIORITY_PORT_DATA prev;  // port record of the previous collection
    char netdev_name[16];                // "vmnic<N>", zero-terminated; empty until found
    uint8_t func;                        // PCI function serving the port
    uint8_t first_complete;              // 1 once the boot ioctl list ran through for this port
    uint16_t eeprom_hdr[128];            // first 128 EEPROM words (legacy path, port 0)
};

// One OCBB card. Zero-filled when created.
struct ocb_dev_info {
    struct dev_info dev;  // as settled by find_sensor_driver; drv null when unclaimed
    uint16_t num_ports;   // 0 when unknown
    uint16_t num_funcs;   // functions per port; 0 when unknown
    uint64_t frames_received;  // traffic of all ports during the last poll interval
    uint64_t bytes_received;
    uint64_t frames_sent;
    uint64_t bytes_sent;
    struct timespec last_time;  // time of the last data collection
    struct timespec interval;   // time between the last two collections
    HP_OCB_BOOT_DATA boot_data;
    uint16_t func2port[OCB_MAX_FUNCS];  // port served by each PCI function 0 to 3
    uint16_t sem_tries;                 // polls in a row without the semaphore
    struct ocb_port_info port_info[OCB_MAX_PORTS];
};

// Brings up record i of ocb_devs from card i of ocbd. True: the card is left
// out (no job); false: it is ready for ocb_poll.
//
// Not built yet: answers true for every card, so the OCB side schedules no
// job.
bool ocb_init_one(COMMON_AGENT_HANDLE cah, int i, OPTION_CARD *ocbd);

// The OCB job: refreshes the card's low-priority records; `arg` is the card's
// ocb_dev_info.
//
// Not built yet: does nothing (and is never scheduled while ocb_init_one
// answers true).
void ocb_poll(struct poll_entry *pe, COMMON_AGENT_HANDLE cah, void *arg);

// Releases what a record owns (address text, device and port paths) and
// zeroes it.
void release_ocb_dev_info(struct ocb_dev_info *di);

#endif
