// libFuzzer target for the driver files the agent reads as numbers or raw
// bytes: a legacy port's files (its port and function records, the MTU) and
// a legacy card's sensor files. Every file is present with bytes from the
// input, or missing; whatever they hold, the readers stay in their buffers
// and the records keep their shape.
//
// Input: one chunk per file in the order of kPortFiles, then kSensorFiles
// for sensors 0 to 2, then the card's PCI configuration header (a chunk is a
// length byte and that many bytes; length 255 means the file is missing, a
// missing sensor directory when all four of its files are). The header is
// read for the supported-card check, the PHY sensor's device match and the
// legacy boot data's identifiers.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/device_identification.h"
#include "agent/driver_tables.h"
#include "agent/ocb_card.h"
#include "agent/ocs_sensor.h"
#include "fuzz_host.h"
#include "platform/pci_helpers.h"

namespace {

constexpr const char *kDevAddr = "0000:05:00.0";
constexpr const char *kPortDir = "/proc/driver/olk/0000:05:00.0/port0";

constexpr const char *kPortFiles[] = {
    "portspeed", "wqlflag",  "xflowctl", "rxdrops",  "rxerrors", "rxupacks", "rxmpacks",
    "rxbpacks",  "txupacks", "txmpacks", "txbpacks", "txerrors", "txdrops",  "rxframes",
    "rxbytes",   "txframes", "txbytes",  "linkstat", "funcvers", "macburn",  "macadmn",
    "maclla1",   "maclla2",  "mtusize",  "featflag", "lsominct", "prommode", "txdscqsz",
    "rxdscqsz",  "iovotype", "funcnbr",
};
constexpr const char *kSensorFiles[] = {"cautionthresh", "location", "maxopthresh", "temp"};

// Writes or removes one file; true when it was written.
bool place(fuzz::Host &host, fuzz::Reader &in, const std::string &path) {
    const uint8_t len = in.u8();
    if (len == 255) {
        host.remove(path);
        return false;
    }
    host.write_file(path, in.bytes(len));
    return true;
}

char *path_buffer(const char *text, size_t spare) {
    const size_t len = strlen(text);
    char *p = static_cast<char *>(calloc(1, len + spare + 1));
    if (p == nullptr) abort();
    memcpy(p, text, len);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Host &host = fuzz::Host::get();
    host.reset();
    fuzz::Reader in(data, size);

    for (const char *name : kPortFiles) place(host, in, std::string(kPortDir) + "/" + name);

    // The sensor directories of the "olk" row, under the card's info directory.
    const struct driver_info *olk = &driver_info[driver_count - 1];
    const std::string info = std::string(olk->driver_path) + "/" + kDevAddr + "/info";
    host.remove(info);
    host.make_dir(info);
    for (int s = 0; s < THERMAL_SENSOR_SLOTS; ++s) {
        const std::string dir = info + "/sensor_" + std::to_string(s);
        bool any = false;
        for (const char *name : kSensorFiles) any |= place(host, in, dir + "/" + name);
        if (!any) host.remove(dir);
    }

    const std::string pci_header = "/proc/bus/pci/05/00.0";
    place(host, in, pci_header);

    ocb_dev_info card;
    memset(static_cast<void *>(&card), 0, sizeof card);
    card.dev.drv = olk;
    card.dev.devaddr = path_buffer(kDevAddr, 0);
    ocb_port_info &pi = card.port_info[0];
    pi.port_path = path_buffer(kPortDir, OCB_PORT_PATH_SPARE);
    pi.path_length = strlen(kPortDir);
    pi.path_remain = OCB_PORT_PATH_SPARE;

    HP_OCB_LOW_PRIORITY_PORT_DATA port;
    get_port_data(&card, 0, &port);
    HP_OCB_LOW_PRIORITY_FUNC_DATA func;
    get_func_data(&func, 0, &card);
    (void)get_mtu(&pi);
    // The port's path buffer still names its directory after every file.
    if (strncmp(pi.port_path, kPortDir, pi.path_length) != 0) abort();

    (void)_IsBusDeviceOurs(5, 0);
    if (get_dev_info(&card.dev, 5, 0) == 0) {
        (void)match_pci_id(phy_sensor_devices, &card.dev);
        get_boot_data(&card);
        const int mask = probe_varne_sensors(&card.dev);
        if (mask >= 0) {
            if (mask > 7) abort();
            THERMAL_SENSOR_DATA sensors;
            memset(&sensors, 0, sizeof sensors);
            get_varne_sensors(&card.dev, &sensors, mask);
        }
    }
    release_ocb_dev_info(&card);
    return 0;
}
