// Thermal sensors that a legacy driver publishes as text files: one
// directory per present sensor under the device directory, each holding the
// location, temperature and two thresholds as decimal text.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>

#include "agent/ocs_sensor.h"
#include "platform/host.h"
#include "platform/host_guards.h"

namespace {

bool opens_as_directory(const char *path) {
    DIR *d = host_opendir(path);
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

// The text as atoi reads it: leading blanks, a sign, then digits up to the
// first other character. Kept in 64 bits: at most 16 digits arrive.
long long parse_decimal(const char *text) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    while (isdigit(static_cast<unsigned char>(*text))) value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}

}  // namespace

bool check_sensor(int snum, char *path, size_t *slen, size_t *remain) {
    int n = snprintf(path + *slen, *remain, "/sensor_%d", snum);
    if (n < 0) return false;
    size_t written = static_cast<size_t>(n) < *remain ? static_cast<size_t>(n) : *remain;
    *slen += written;
    *remain -= written;
    return opens_as_directory(path);
}

void get_sensor(UINT8 *data, char *path, size_t len, size_t remain, const char *sstr) {
    // A name that does not fit with its terminator would leave the path open
    // ended; such a file is treated as missing.
    if (strlen(sstr) >= remain) return;
    strncpy(path + len, sstr, remain);

    HostFd fd(host_open(path, O_RDONLY));
    if (!fd.valid()) return;
    char text[17] = {};
    int got = read_nointr(fd.get(), text, 16);
    fd.reset();
    if (got < 1) return;
    *data = static_cast<UINT8>(parse_decimal(text) & 0xff);
}

int probe_varne_sensors(struct dev_info *di) {
    if (di->devpath == nullptr || !opens_as_directory(di->devpath)) return -2;
    int mask = 0;
    for (int n = 0; n < THERMAL_SENSOR_SLOTS; ++n) {
        size_t len = di->path_length;
        size_t remain = di->path_remain;
        if (check_sensor(n, di->devpath, &len, &remain)) mask |= 1 << n;
    }
    // The spare bytes were scratch: devpath reads as the device directory again.
    di->devpath[di->path_length] = '\0';
    return mask;
}

int get_varne_sensors(struct dev_info *di, THERMAL_SENSOR_DATA *sdp, int mask) {
    char path[256];
    size_t len = sizeof path;
    if (!get_dev_path(di, di->devaddr, path, &len)) {
        host_log("Unable to get device path");
        return 0;
    }
    for (int n = 0; n < THERMAL_SENSOR_SLOTS; ++n) {
        if ((mask & (1 << n)) == 0) continue;
        size_t slen = len;
        size_t remain = sizeof path - len;
        if (!check_sensor(n, path, &slen, &remain)) {
            host_log("sensor at %s not found\n", path);
            continue;
        }
        THERMAL_DIODE_DATA &d = sdp->diode[n];
        get_sensor(&d.caution_thresh, path, slen, remain, "/cautionthresh");
        get_sensor(&d.location, path, slen, remain, "/location");
        get_sensor(&d.max_op_thresh, path, slen, remain, "/maxopthresh");
        get_sensor(&d.temp, path, slen, remain, "/temp");
    }
    return 0;
}
