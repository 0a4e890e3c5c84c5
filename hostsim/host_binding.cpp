// The host boundary table of a Host: paths under its root, the virtual clock
// and sleep, log capture, exit, and the ioctl and command hooks.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "hostsim/host_state.h"
#include "hostsim/legacy_device_nodes.h"

namespace hostsim {

namespace {

// The table's ctx is the host's state.
Host::State &state_of(void *p) { return *static_cast<Host::State *>(p); }

int clock_realtime(void *p, timespec *now) {
    if (!now) {
        errno = EFAULT;
        return -1;
    }
    Host::State &s = state_of(p);
    s.host->charge("clock.read");
    Host::FaultQuery q;
    q.op = "clock";
    std::optional<Fault> fault = s.host->take_fault(q);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    s.stats.clock_read();
    s.invariants.request("clock read", s.now_ns);
    if (fault && fault->effect == FaultEffect::Fail) {
        errno = EINVAL;  // what clock_gettime says of a clock it cannot read
        return -1;
    }
    *now = s.host->realtime();
    if (fault && fault->effect == FaultEffect::Jump) {
        // Stepped wall clock: the offset in whole nanoseconds, carried into
        // the seconds so tv_nsec stays in range.
        int64_t ns = int64_t{now->tv_sec} * kNsPerSecond + now->tv_nsec + llround(fault->offset_s * 1e9);
        int64_t sec = ns / kNsPerSecond, rest = ns % kNsPerSecond;
        if (rest < 0) {
            rest += kNsPerSecond;
            sec -= 1;
        }
        now->tv_sec = static_cast<time_t>(sec);
        now->tv_nsec = static_cast<long>(rest);
    }
    return 0;
}

// Host time moves by the sleep's duration (paced against wall time when a
// speed is set), running the events that fall due. A sleep never passes the
// time limit: it stops there and waits for the wake-up. After a wake-up every
// sleep returns EINTR at once, without passing time, until the host is
// attached again.
int sleep_for(void *p, const timespec *duration) {
    Host::State &s = state_of(p);
    Host &host = *s.host;
    if (!duration || duration->tv_sec < 0 || duration->tv_nsec < 0 || duration->tv_nsec >= kNsPerSecond) {
        errno = EINVAL;
        return -1;
    }
    int64_t want = duration->tv_sec > (INT64_MAX / kNsPerSecond) - 1
                       ? INT64_MAX / 2
                       : int64_t{duration->tv_sec} * kNsPerSecond + duration->tv_nsec;
    // File activity before the sleep takes its host time before the sleep.
    host.charge("");
    // A sleep fault: only a share of the time passes, then the sleep fails
    // with EINTR (a signal) or returns early as if it had slept it all.
    Host::FaultQuery q;
    q.op = "sleep";
    std::optional<Fault> fault = host.take_fault(q);
    if (fault && fault->effect != FaultEffect::Fail && fault->effect != FaultEffect::Short) fault.reset();
    // Rounded up, so that a share of a sleep always passes some time.
    if (fault) want = static_cast<int64_t>(ceil(static_cast<double>(want) * fault->fraction));
    // A sleep never passes the time limit: it paces and advances only up to it.
    int64_t now = host.now_ns();
    // A sleep ends the agent's job run, unless it is a semaphore pause.
    {
        std::lock_guard<std::recursive_mutex> lock(s.state_mu);
        s.stats.sleep_begins(now);
        s.invariants.request("sleep", now);
        s.invariants.drain_files(true, now);
    }
    struct SleepEnd {
        Host::State &s;
        ~SleepEnd() {
            std::lock_guard<std::recursive_mutex> lock(s.state_mu);
            s.stats.sleep_ends(s.now_ns);
        }
    } sleep_end{s};
    bool woken = false;
    bool hits_limit = false;
    int64_t passed = want;
    {
        std::unique_lock<std::mutex> lock(s.wait_mu);
        if (s.woken) {
            errno = EINTR;
            return -1;
        }
        if (s.time_limit_ns > 0) {
            int64_t room = s.time_limit_ns > now ? s.time_limit_ns - now : 0;
            hits_limit = want > room;
            if (hits_limit) passed = room;
        }
        if (s.speed > 0 && passed > 0) {
            auto start = std::chrono::steady_clock::now();
            // Capped so the deadline cannot overflow the steady clock.
            double wall_ns = std::min(static_cast<double>(passed) / s.speed, 1e17);
            auto wall = std::chrono::nanoseconds(static_cast<int64_t>(wall_ns));
            woken = s.wait_cv.wait_for(lock, wall, [&s] { return s.woken; });
            if (woken) {
                auto real = std::chrono::steady_clock::now() - start;
                double host_ns = static_cast<double>(real.count()) * s.speed;
                passed = host_ns < static_cast<double>(passed) ? static_cast<int64_t>(host_ns) : passed;
            }
        }
    }
    host.advance(passed);
    if (woken) {
        errno = EINTR;
        return -1;
    }
    if (!hits_limit) {
        if (fault && fault->effect == FaultEffect::Fail) {
            errno = EINTR;
            return -1;
        }
        return 0;
    }
    std::unique_lock<std::mutex> lock(s.wait_mu);
    s.at_limit = true;
    s.wait_cv.notify_all();
    s.wait_cv.wait(lock, [&s] { return s.woken; });
    errno = EINTR;
    return -1;
}

void wake(void *p) {
    Host::State &s = state_of(p);
    std::lock_guard<std::mutex> lock(s.wait_mu);
    s.woken = true;
    s.wait_cv.notify_all();
}

[[noreturn]] void park() {
    for (;;) pause();
}

void exit_process(void *p, int status) {
    Host::State &s = state_of(p);
    std::function<void(int)> handler;
    {
        std::lock_guard<std::mutex> lock(s.wait_mu);
        s.exited = true;
        s.exit_status = status;
        handler = s.exit_handler;
        s.wait_cv.notify_all();
    }
    if (handler) handler(status);
    // The product never continues after its exit: the thread stays here until
    // the process ends.
    park();
}

void log_open(void *p, const char *ident, int, int) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    s.log_ident = ident ? ident : "";
}

void log_line(void *p, int priority, const char *text) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    s.host->charge("log.line");
    s.log.push_back({s.now_ns, priority, text ? text : ""});
    s.invariants.request("log line", s.now_ns);
    if (s.log_echo) {
        fprintf(s.log_echo, "[%lld.%09lld] %s%s", static_cast<long long>(s.now_ns / kNsPerSecond),
                static_cast<long long>(s.now_ns % kNsPerSecond), text ? text : "",
                (text && *text && text[strlen(text) - 1] == '\n') ? "" : "\n");
        fflush(s.log_echo);
    }
}

// The counter name of a device-node request: the ethtool command, the MII
// read, or the legacy drivers' private command.
std::string ioctl_name(unsigned long request, void *arg) {
    const auto *ifr = static_cast<const ifreq *>(arg);
    char text[48];
    if (request == SIOCETHTOOL) {
        uint32_t cmd = 0;
        if (ifr && ifr->ifr_data) memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        switch (cmd) {
            case ETHTOOL_GDRVINFO: return "ETHTOOL_GDRVINFO";
            case ETHTOOL_GREGS: return "ETHTOOL_GREGS";
            case ETHTOOL_GEEPROM: return "ETHTOOL_GEEPROM";
            default: snprintf(text, sizeof text, "ethtool_0x%x", cmd); return text;
        }
    }
    if (request == SIOCGMIIREG) return "mii";
    if (request == kPrivateRequest) {
        uint32_t cmd = 0;
        if (ifr && ifr->ifr_data) memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        switch (cmd) {
            case 3: return "private_smbios";
            case 5: return "private_mem_write";
            case 6: return "private_mem_read";
            case 7: return "private_pcie_error";
            case 8: return "private_link_status";
            default: snprintf(text, sizeof text, "private_%u", cmd); return text;
        }
    }
    snprintf(text, sizeof text, "request_0x%lx", request);
    return text;
}

int ioctl_hook(void *p, int fd, const char *path, unsigned long request, void *arg) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    const std::string name = ioctl_name(request, arg);
    s.stats.note("node.ioctl." + name);
    s.invariants.request("device-node request", s.now_ns);
    // The mode the node was opened with, which the request does not carry.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) s.invariants.node_used(NodeUse{path ? path : "", name, flags & O_ACCMODE}, s.now_ns);
    s.host->charge("node.ioctl." + name);
    if (!s.ioctl_handler) {
        errno = ENOTTY;
        return -1;
    }
    return s.ioctl_handler(fd, path ? path : "", request, arg);
}

void before_open(void *p, const char *path, int flags) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    if (path && s.open_handler) s.open_handler(path, flags);
}

// A command's output is handed over as a temporary file, read like the pipe
// of popen; its wait status comes back at close.
FILE *command_open(void *p, const char *command) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    std::string output;
    int wait_status = 0;
    if (!command) {
        errno = EINVAL;
        return nullptr;
    }
    s.stats.note("shell.run");
    s.invariants.request("shell command", s.now_ns);
    s.host->charge("shell.run");
    if (s.command_handler) {
        if (!s.command_handler(command, output, wait_status)) {
            errno = ENOENT;
            return nullptr;
        }
    } else {
        wait_status = 127 << 8;  // the shell found no such command
    }
    FILE *stream = tmpfile();
    if (!stream) return nullptr;
    if (!output.empty() && fwrite(output.data(), 1, output.size(), stream) != output.size()) {
        fclose(stream);
        errno = EIO;
        return nullptr;
    }
    rewind(stream);
    s.commands[stream] = wait_status;
    return stream;
}

int command_close(void *p, FILE *stream) {
    Host::State &s = state_of(p);
    std::lock_guard<std::recursive_mutex> lock(s.state_mu);
    auto it = s.commands.find(stream);
    if (it == s.commands.end()) {
        errno = ECHILD;
        return -1;
    }
    int status = it->second;
    s.commands.erase(it);
    fclose(stream);
    return status;
}

}  // namespace

orvek_host_ops make_host_ops(Host &host, Host::State &s) {
    s.host = &host;
    orvek_host_ops ops{};
    ops.size = sizeof ops;
    ops.ctx = &s;
    ops.root = s.root.c_str();
    ops.clock_realtime = clock_realtime;
    ops.sleep = sleep_for;
    ops.wake = wake;
    ops.exit_process = exit_process;
    ops.log_open = log_open;
    ops.log_line = log_line;
    ops.ioctl = ioctl_hook;
    ops.command_open = command_open;
    ops.command_close = command_close;
    ops.before_open = before_open;
    return ops;
}

}  // namespace hostsim
