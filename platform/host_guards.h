// Small owners of what the host boundary hands out: each closes or frees
// what it holds when it goes out of scope.
#ifndef ORVEK_PLATFORM_HOST_GUARDS_H
#define ORVEK_PLATFORM_HOST_GUARDS_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "platform/host.h"

// A descriptor from host_open().
class HostFd {
public:
    HostFd() = default;
    explicit HostFd(int fd) : fd_(fd) {}
    HostFd(const HostFd &) = delete;
    HostFd &operator=(const HostFd &) = delete;
    HostFd(HostFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HostFd &operator=(HostFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~HostFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) host_close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A stream from host_fopen().
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using HostFile = std::unique_ptr<FILE, FileCloser>;

// A command's output stream from host_popen(); closing waits for the command.
struct CommandCloser {
    void operator()(FILE *f) const { host_pclose(f); }
};
using CommandStream = std::unique_ptr<FILE, CommandCloser>;

// Memory from malloc/calloc.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

#endif
