// A small host for the fuzz targets that call product code directly: one
// temporary root for the whole process (removed at exit), a clock that moves
// only in sleeps, the log dropped, and an ioctl hook the target sets. Files
// are written under the root per input; nothing here runs in real time.
#ifndef ORVEK_TESTS_FUZZ_FUZZ_HOST_H
#define ORVEK_TESTS_FUZZ_FUZZ_HOST_H

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace fuzz {

// Reads an input front to back; past its end every read gives zeros or
// empty bytes, so any input is a complete script.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - pos_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    // Up to `n` bytes, fewer at the input's end.
    std::string_view bytes(size_t n) {
        n = n < left() ? n : left();
        std::string_view out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    // A chunk: one length byte, then that many bytes.
    std::string_view chunk() { return bytes(u8()); }
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

class Host {
public:
    using IoctlHook = std::function<int(const char *path, unsigned long request, void *arg)>;

    // The process's one host, bound on first use.
    static Host &get() {
        static Host host;
        return host;
    }

    IoctlHook ioctl;  // null: every ioctl fails with ENOTTY

    std::string local(const std::string &host_path) const { return root_ + host_path; }

    void write_file(const std::string &host_path, std::string_view content) const {
        std::filesystem::path p = local(host_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void remove(const std::string &host_path) const {
        std::error_code ec;
        std::filesystem::remove_all(local(host_path), ec);
    }
    void make_dir(const std::string &host_path) const {
        std::filesystem::create_directories(local(host_path));
    }

    // Each input starts from the same clock and no stop request.
    void reset() {
        now_ = {1700000000, 0};
        host_clear_stop();
    }

    ~Host() {
        orvek_host_bind(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    Host() {
        // In memory where the machine has it: files are rewritten for every
        // input, and a disk would flush each of them.
        std::string templ = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        templ += "/orvek-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) abort();
        root_ = templ;
        orvek_host_ops ops{};
        ops.size = sizeof ops;
        ops.ctx = this;
        ops.root = root_.c_str();
        ops.clock_realtime = [](void *ctx, timespec *t) {
            *t = static_cast<Host *>(ctx)->now_;
            return 0;
        };
        ops.sleep = [](void *ctx, const timespec *d) {
            Host *h = static_cast<Host *>(ctx);
            h->now_.tv_sec += d->tv_sec + (h->now_.tv_nsec + d->tv_nsec) / 1000000000L;
            h->now_.tv_nsec = (h->now_.tv_nsec + d->tv_nsec) % 1000000000L;
            return 0;
        };
        ops.wake = [](void *) {};
        ops.log_open = [](void *, const char *, int, int) {};
        ops.log_line = [](void *, int, const char *) {};
        ops.ioctl = [](void *ctx, int, const char *path, unsigned long request, void *arg) {
            Host *h = static_cast<Host *>(ctx);
            if (!h->ioctl) {
                errno = ENOTTY;
                return -1;
            }
            return h->ioctl(path, request, arg);
        };
        // No shell on the fuzzing machine is ever run.
        ops.command_open = [](void *, const char *) -> FILE * {
            errno = ENOENT;
            return nullptr;
        };
        ops.command_close = [](void *, FILE *) { return -1; };
        ops.exit_process = [](void *, int) { abort(); };  // the product never ends the process
        if (orvek_host_bind(&ops) != 0) abort();
    }

    std::string root_;
    timespec now_{1700000000, 0};
};

}  // namespace fuzz

#endif
