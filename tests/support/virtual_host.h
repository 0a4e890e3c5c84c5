// The virtual host the test programs bind through orvek_host_bind(): a
// CLOCK_REALTIME clock that only moves when the product sleeps, captured log
// lines (and the log_open call), a wake flag, and an optional temporary
// directory standing for the host's "/".
//
// Every hook takes the host's lock, so an agent running on its own thread
// may use it while the test reads it through log(), count() or wait_for().
// Single-threaded tests read and set the fields directly.
//
// A test's own host derives from VirtualHost, starts from ops() and adds or
// replaces hooks; its hooks get their object back with self_as<Derived>().
#ifndef ORVEK_TESTS_SUPPORT_VIRTUAL_HOST_H
#define ORVEK_TESTS_SUPPORT_VIRTUAL_HOST_H

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host.h"

namespace test_support {

// t += d, carrying whole seconds out of the nanoseconds.
inline void advance(timespec &t, const timespec &d) {
    t.tv_sec += d.tv_sec;
    t.tv_nsec += d.tv_nsec;
    while (t.tv_nsec > 999999999L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec += 1;
    }
}

class VirtualHost {
public:
    VirtualHost() = default;
    ~VirtualHost() { remove_root(); }
    VirtualHost(const VirtualHost &) = delete;
    VirtualHost &operator=(const VirtualHost &) = delete;

    std::string root;  // "": host paths as they are

    timespec now{1000, 0};
    std::vector<timespec> sleeps;  // every sleep asked for, in order
    int sleep_errno = 0;           // nonzero: every sleep fails with it
    int clock_errno = 0;           // nonzero: every clock read fails with it

    std::vector<std::string> lines;  // log lines, as formatted
    int log_opens = 0;
    std::string ident;
    int option = -1;
    int facility = -1;
    bool woken = false;

    mutable std::mutex lock;
    std::condition_variable changed;  // notified on every log line and wake

    // Root path, clock, sleep and log line. log_open and wake stay unbound
    // (the real ones) unless a host adds them.
    orvek_host_ops ops() {
        orvek_host_ops o{};
        o.size = sizeof o;
        o.ctx = this;
        o.root = root.c_str();
        o.clock_realtime = clock;
        o.sleep = sleep;
        o.log_line = log_line;
        return o;
    }

    template <typename Derived>
    static Derived *self_as(void *ctx) {
        return static_cast<Derived *>(static_cast<VirtualHost *>(ctx));
    }

    static int clock(void *ctx, timespec *t) {
        VirtualHost *h = self_as<VirtualHost>(ctx);
        std::lock_guard<std::mutex> g(h->lock);
        if (h->clock_errno != 0) {
            errno = h->clock_errno;
            return -1;
        }
        *t = h->now;
        return 0;
    }
    static int sleep(void *ctx, const timespec *d) {
        VirtualHost *h = self_as<VirtualHost>(ctx);
        std::lock_guard<std::mutex> g(h->lock);
        h->sleeps.push_back(*d);
        if (h->sleep_errno != 0) {
            errno = h->sleep_errno;
            return -1;
        }
        advance(h->now, *d);
        return 0;
    }
    static void log_line(void *ctx, int, const char *text) {
        VirtualHost *h = self_as<VirtualHost>(ctx);
        std::lock_guard<std::mutex> g(h->lock);
        h->lines.emplace_back(text);
        h->changed.notify_all();
    }
    static void log_open(void *ctx, const char *id, int opt, int fac) {
        VirtualHost *h = self_as<VirtualHost>(ctx);
        std::lock_guard<std::mutex> g(h->lock);
        h->log_opens++;
        h->ident = id;
        h->option = opt;
        h->facility = fac;
    }
    static void wake(void *ctx) {
        VirtualHost *h = self_as<VirtualHost>(ctx);
        std::lock_guard<std::mutex> g(h->lock);
        h->woken = true;
        h->changed.notify_all();
    }

    // --- the log, safe while another thread logs ---
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    size_t count(const std::string &text) const {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
    bool logged(const std::string &text) const { return count(text) != 0; }

    // Waits (at most a few seconds of real time, as a safety net only) until
    // `done` holds under the lock.
    template <typename Pred>
    bool wait_for(Pred done) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return done(); });
    }

    // --- the root directory ---
    // Makes a fresh directory "<prefix>XXXXXX" the root; it is removed with
    // the host (or by remove_root). False when it cannot be made.
    bool make_root(const char *prefix) {
        std::string templ = std::string(prefix) + "XXXXXX";
        std::vector<char> dir(templ.begin(), templ.end());
        dir.push_back('\0');
        if (mkdtemp(dir.data()) == nullptr) return false;
        root = dir.data();
        owns_root_ = true;
        return true;
    }
    // Removes the root made by make_root and all it holds; false on failure.
    bool remove_root() {
        if (!owns_root_) return true;
        owns_root_ = false;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return !ec;
    }

    std::string local(const std::string &host_path) const { return root + host_path; }
    void make_dir(const std::string &host_path) const {
        std::filesystem::create_directories(local(host_path));
    }
    // Creates or replaces a file under the root, making its directories.
    void write_file(const std::string &host_path, const std::string &content) const {
        std::filesystem::path p = local(host_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

private:
    bool owns_root_ = false;
};

}  // namespace test_support

#endif
