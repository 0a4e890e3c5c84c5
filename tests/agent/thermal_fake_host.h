// A small fake host for the thermal side's tests: the shared virtual host
// (a temporary root for procfs and device files, a virtual clock, captured
// log lines) with legacy interfaces answering ethtool and MII ioctls, the
// platform's NIC list, and native drivers registered with the
// driver-management stand-in.
#ifndef ORVEK_TESTS_AGENT_THERMAL_FAKE_HOST_H
#define ORVEK_TESTS_AGENT_THERMAL_FAKE_HOST_H

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/indrv_records.h"
#include "platform/mgmt_signatures.h"
#include "platform/native_channel.h"
#include "standin/vmkmgmt/vmkmgmt.h"
#include "support/pci_config.h"
#include "support/virtual_host.h"

namespace thermal_test {

// One legacy interface behind "/dev/char/vmkdriver/vmnic<N>".
struct FakeInterface {
    // Driver name that ETHTOOL_GDRVINFO copies into the fixed-width driver field; a longer name is
    // cut to the field's width.
    std::string driver = "varne";
    // Copied the same way into bus_info, so a value at or over the field's width arrives with no
    // terminating zero.
    std::string bus_info;
    std::vector<uint32_t> dump;              // register dump words
    // When unset, GDRVINFO reports the dump's size in bytes: three words give 12.
    std::optional<uint32_t> regdump_len;     // reported length; default: the dump's size
    // When unset, GREGS writes back the number of bytes it actually copied; setting this lets a
    // reply disagree with the data.
    std::optional<uint32_t> regs_len_reply;  // len the driver writes back after the dump
    // Makes GREGS fail with EOPNOTSUPP, but only after the request's len has been recorded in
    // gregs_requested.
    bool fail_gregs = false;
    // A request also fails with EIO when its phy id is anything but 0x801e, even if the register
    // is present.
    std::map<int, int> mii;  // register -> value; a missing register fails with EIO
};

// The shared virtual host on a temporary root, bound while the object lives.
class FakeHost : public test_support::VirtualHost {
public:
    // Any failure aborts the whole test program, since no test can run without its root or without
    // the bound host.
    FakeHost() {
        if (!make_root("/tmp/orvek-thermal-")) abort();
        orvek_host_ops o = ops();
        o.ioctl = &FakeHost::ioctl;
        o.command_open = &FakeHost::command_open;
        o.command_close = &FakeHost::command_close;
        if (orvek_host_bind(&o) != 0) abort();
        // The current native device is process-wide: start from none.
        baseDriverId = -1;
        deviceHandle = ~static_cast<vmk_uint64>(0);
    }
    // Unbinds first, so nothing reaches the host while its root is being removed, and resets the
    // stop flag and the native device globals so the next test starts from none.
    ~FakeHost() {
        orvek_host_bind(nullptr);
        host_clear_stop();
        baseDriverId = -1;
        deviceHandle = ~static_cast<vmk_uint64>(0);
        remove_root();
    }
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;

    // Going through a std::string keeps embedded zero bytes, which a PCI header may hold.
    void write_bytes(const std::string &host_path, const std::vector<uint8_t> &bytes) {
        write_file(host_path, std::string(bytes.begin(), bytes.end()));
    }

    // A 64-byte PCI configuration header with the four identity words.
    void write_pci_config(int bus, int dev, uint16_t vendor, uint16_t device, uint16_t subvendor,
                          uint16_t subdevice) {
        write_bytes(test_support::procfs_pci_path(static_cast<unsigned>(bus), static_cast<unsigned>(dev)),
                    test_support::pci_identity_header(vendor, device, subvendor, subdevice));
    }

    // The empty file makes the device path exist under the root; calling again with the same
    // number replaces the interface, and the returned reference stays valid as other interfaces
    // are added.
    FakeInterface &add_interface(int n, FakeInterface iface) {
        std::string path = "/dev/char/vmkdriver/vmnic" + std::to_string(n);
        write_file(path, "");
        return ifaces[path] = std::move(iface);
    }

    std::map<std::string, FakeInterface> ifaces;
    std::vector<uint32_t> gregs_requested;  // len asked for by every register-dump request
    std::string nic_list;                   // output of "esxcli network nic list"

private:
    static FakeHost &self(void *ctx) { return *self_as<FakeHost>(ctx); }

    // Requests are routed by path: an unknown path or request fails with ENOTTY, an unknown
    // ethtool command with EOPNOTSUPP.
    static int ioctl(void *ctx, int, const char *path, unsigned long request, void *arg) {
        FakeHost &h = self(ctx);
        auto it = h.ifaces.find(path);
        if (it == h.ifaces.end()) {
            errno = ENOTTY;
            return -1;
        }
        FakeInterface &f = it->second;
        auto *ifr = static_cast<ifreq *>(arg);
        if (request == SIOCGMIIREG) {
            auto *mii = reinterpret_cast<mii_ioctl_data *>(&ifr->ifr_ifru);
            auto reg = f.mii.find(mii->reg_num);
            if (mii->phy_id != 0x801e || reg == f.mii.end()) {
                errno = EIO;
                return -1;
            }
            mii->val_out = static_cast<uint16_t>(reg->second);
            return 0;
        }
        if (request != SIOCETHTOOL) {
            errno = ENOTTY;
            return -1;
        }
        uint32_t cmd;
        // The ethtool command is the first 32-bit word of the buffer that ifr_data points to, read
        // before the buffer is reinterpreted as a command-specific struct.
        memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        if (cmd == ETHTOOL_GDRVINFO) {
            auto *d = reinterpret_cast<ethtool_drvinfo *>(ifr->ifr_data);
            // Fixed-width fields, not necessarily terminated.
            memcpy(d->driver, f.driver.data(), std::min(f.driver.size(), sizeof d->driver));
            memcpy(d->bus_info, f.bus_info.data(), std::min(f.bus_info.size(), sizeof d->bus_info));
            d->regdump_len = f.regdump_len.value_or(static_cast<uint32_t>(f.dump.size() * 4));
            return 0;
        }
        if (cmd == ETHTOOL_GREGS) {
            auto *r = reinterpret_cast<ethtool_regs *>(ifr->ifr_data);
            h.gregs_requested.push_back(r->len);
            if (f.fail_gregs) {
                errno = EOPNOTSUPP;
                return -1;
            }
            // Copies no more than the caller asked for: with a 4-word dump (16 bytes) and len 8, 8
            // bytes are copied and len 8 is written back.
            size_t n = std::min<size_t>(r->len, f.dump.size() * 4);
            if (n > 0) memcpy(r->data, f.dump.data(), n);
            r->len = f.regs_len_reply.value_or(static_cast<uint32_t>(n));
            return 0;
        }
        errno = EOPNOTSUPP;
        return -1;
    }

    // "esxcli network nic list | grep <address>": the NIC list lines that
    // hold the address.
    static FILE *command_open(void *ctx, const char *command) {
        // The key is the text after the last space; with no space, rfind gives npos, npos + 1
        // wraps to 0, and the whole command becomes the key.
        FakeHost &h = self(ctx);
        std::string c = command;
        std::string key = c.substr(c.rfind(' ') + 1);
        FILE *out = tmpfile();
        if (out == nullptr) return nullptr;
        size_t start = 0;
        // Splits nic_list on newlines, treating a last line without a newline as a line too, and
        // copies each line holding the key with a newline added.
        while (start < h.nic_list.size()) {
            size_t end = h.nic_list.find('\n', start);
            if (end == std::string::npos) end = h.nic_list.size();
            std::string line = h.nic_list.substr(start, end - start);
            if (line.find(key) != std::string::npos) fprintf(out, "%s\n", line.c_str());
            start = end + 1;
        }
        // Rewound so the caller reads the lines from the start, as from a pipe; a failed tmpfile
        // gives null, like a failed popen.
        rewind(out);
        return out;
    }
    // Always reports status 0, whatever the command matched.
    static int command_close(void *, FILE *stream) {
        fclose(stream);
        return 0;
    }
};

// A native driver registered under its management signature while the
// object lives.
class FakeNativeDriver {
public:
    struct Device {
        uint8_t bus, dev, fn;
        vmk_uint64 handle;
        uint32_t temp_stats[3];
        uint32_t swap_register;  // bit 30: port swapping
        std::map<int, int> mii;
    };

    // Only the pointer is kept, so the signature string must outlive the driver, which also
    // unregisters under it.
    explicit FakeNativeDriver(const char *signature) : name_(signature) {
        vmk_StandinRegisterDriver(name_, &FakeNativeDriver::callback, this);
    }
    ~FakeNativeDriver() { vmk_StandinUnregisterDriver(name_); }
    FakeNativeDriver(const FakeNativeDriver &) = delete;
    FakeNativeDriver &operator=(const FakeNativeDriver &) = delete;

    Device &add(uint8_t bus, uint8_t dev, uint8_t fn) {
        // Handles are 0x1000 plus the index, so the first device gets 0x1000 and the second
        // 0x1001; because this is a vector, a later add may invalidate references returned
        // earlier.
        devices.push_back(Device{bus, dev, fn, 0x1000u + devices.size(), {}, 0, {}});
        return devices.back();
    }

    std::vector<Device> devices;

private:
    Device *find(vmk_uint64 handle) {
        for (auto &d : devices)
            if (d.handle == handle) return &d;
        return nullptr;
    }

    // Errors on a known callback go back in the record's status with a return of 0; only an
    // unknown callback id makes the call itself fail.
    static int callback(void *ctx, vmk_uint64 callbackId, vmk_uint64 handle, void *record, size_t) {
        auto &drv = *static_cast<FakeNativeDriver *>(ctx);
        Device *d = drv.find(handle);
        // The device list ignores the handle and lists every added device.
        if (callbackId == INDRV_CB_ACCESS_3KB) {
            auto *env = static_cast<indrv_Data3Kbytes *>(record);
            env->cmdReq.devices.devCount = static_cast<UINT8>(drv.devices.size());
            for (size_t i = 0; i < drv.devices.size(); ++i) {
                indrv_DrvDevice &e = env->cmdReq.devices.devList[i];
                e.bus = drv.devices[i].bus;
                // Device and function are masked to 5 and 3 bits, so a device number of 33 is
                // listed as 1.
                e.device = drv.devices[i].dev & 0x1f;
                e.function = drv.devices[i].fn & 0x7;
                e.handle = drv.devices[i].handle;
            }
            env->status = 0;
            return 0;
        }
        if (callbackId == INDRV_CB_ACCESS_500B) {
            auto *env = static_cast<indrv_Data500Bytes *>(record);
            if (d == nullptr || env->cmd != INDRV_CMD_GET_PORT_INFO) {
                env->status = INDRV_MGMT_NOT_SUPPORTED;
                return 0;
            }
            // Only the tempStats part of portInfo is written; the rest of the record is left as
            // the caller filled it.
            memcpy(reinterpret_cast<char *>(&env->cmdReq.portInfo) + offsetof(indrv_DrvPortInfo, tempStats),
                   d->temp_stats, sizeof d->temp_stats);
            env->status = 0;
            return 0;
        }
        if (callbackId == INDRV_CB_ACCESS_100B) {
            auto *env = static_cast<indrv_Data100Bytes *>(record);
            // Preset so that an unknown handle, an unknown command or a missing MII register all
            // come back as NOT_SUPPORTED.
            env->status = INDRV_MGMT_NOT_SUPPORTED;
            if (d == nullptr) return 0;
            if (env->cmd == INDRV_CMD_RW_REG) {
                env->cmdReq.registerAccess.value = d->swap_register;
                env->status = 0;
            } else if (env->cmd == INDRV_CMD_GET_MII_DATA) {
                auto reg = d->mii.find(env->cmdReq.miiData.regNum);
                if (reg != d->mii.end()) {
                    env->cmdReq.miiData.value = static_cast<UINT16>(reg->second);
                    env->status = 0;
                }
            }
            return 0;
        }
        return VMK_STANDIN_ERR_BAD_CALLBACK;
    }

    const char *name_;
};

}  // namespace thermal_test

#endif
