/*
 * Sends each host access of the product either to the real POSIX call or to a hook of the bound
 * orvek_host_ops table, chosen on every call by bound(). Paths get the bound root prefix, and each
 * descriptor from host_open is recorded with its host path, so a bound ioctl hook is told which
 * path it acts on. Sleeps wait on a monotonic-clock condition that host_request_stop broadcasts,
 * and each sleep or bind also marks or ends the driver memo. Log lines go to syslog or the log
 * hook, or into the calling thread's hold when one is set, to be sent or dropped later.
 */
#include "platform/host.h"

#include "platform/driver_memo.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

namespace {

// A zero-initialised table has size 0, so bound() is false and every call takes the real POSIX
// path until orvek_host_bind copies in a table.
orvek_host_ops g_ops{};  // size 0: nothing bound, real host
// Atomic because the stop may be requested from another thread than the sleeper's; it is still set
// under g_sleep_lock so a sleeper cannot miss the broadcast between its check and its wait.
std::atomic<bool> g_stop{false};

// Default sleep waits on a condition so that a stop request can cut it short.
pthread_mutex_t g_sleep_lock = PTHREAD_MUTEX_INITIALIZER;
// Not statically initialised: init_sleep_cond sets it up once through g_sleep_once, because the
// static initialiser cannot select the monotonic clock.
pthread_cond_t g_sleep_cond;
pthread_once_t g_sleep_once = PTHREAD_ONCE_INIT;

// The wait measures its deadline on the monotonic clock, so a change of the
// wall clock neither stretches nor cuts a sleep.
void init_sleep_cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_sleep_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Descriptors opened through host_open(), so a bound ioctl hook learns which
// host path a descriptor stands for.
constexpr int kOpenSlots = 32;
// A slot is free when path[0] is '\0'; fd means something only in a used slot.
struct OpenSlot {
    int fd;
    char path[256];
};
// At most 32 host_open descriptors can be open at once; the 33rd open fails with EMFILE.
OpenSlot g_open[kOpenSlots];
pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;

bool bound() { return g_ops.size != 0; }

// Host path to local path: the root prefix, when one is bound.
bool map_path(const char *path, char *out, size_t out_len) {
    const char *root = (bound() && g_ops.root) ? g_ops.root : "";
    int n = snprintf(out, out_len, "%s%s", root, path);
    // snprintf returns the untruncated length, so a result that does not fit fails. Example: a
    // 9-character root plus a 503-character path gives n = 512, not below 512, so false.
    return n >= 0 && static_cast<size_t>(n) < out_len;
}

// Takes the first free slot; a path longer than 255 characters is stored cut short. False only
// when all 32 slots are used.
bool remember_fd(int fd, const char *path) {
    pthread_mutex_lock(&g_open_lock);
    bool stored = false;
    for (auto &slot : g_open) {
        if (slot.path[0] == '\0') {
            slot.fd = fd;
            snprintf(slot.path, sizeof slot.path, "%s", path);
            stored = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_open_lock);
    return stored;
}

// Clears only the first matching slot; a descriptor that was not opened through host_open matches
// none.
void forget_fd(int fd) {
    pthread_mutex_lock(&g_open_lock);
    for (auto &slot : g_open) {
        if (slot.path[0] != '\0' && slot.fd == fd) {
            slot.path[0] = '\0';
            break;
        }
    }
    pthread_mutex_unlock(&g_open_lock);
}

bool path_of_fd(int fd, char *out, size_t out_len) {
    pthread_mutex_lock(&g_open_lock);
    bool found = false;
    for (const auto &slot : g_open) {
        if (slot.path[0] != '\0' && slot.fd == fd) {
            snprintf(out, out_len, "%s", slot.path);
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_open_lock);
    return found;
}

// Deadline is now plus duration, with nanoseconds carried into seconds. Example: 5 s 900 ms plus
// 300 ms gives 5 s and 1.2e9 ns, normalised to 6 s 200 ms.
int real_sleep(const struct timespec *duration) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += duration->tv_sec;
    deadline.tv_nsec += duration->tv_nsec;
    while (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    pthread_once(&g_sleep_once, init_sleep_cond);
    int result = 0;
    pthread_mutex_lock(&g_sleep_lock);
    // A wakeup before the deadline without a stop, spurious or not, simply waits again.
    while (!g_stop.load()) {
        int rc = pthread_cond_timedwait(&g_sleep_cond, &g_sleep_lock, &deadline);
        if (rc == ETIMEDOUT) break;
    }
    // A stop wins over a timeout that happened at the same time: the result is -1 with EINTR.
    if (g_stop.load()) result = -1;
    pthread_mutex_unlock(&g_sleep_lock);
    if (result != 0) errno = EINTR;
    return result;
}

void tell_open(const char *path, int flags) {
    if (bound() && g_ops.before_open) g_ops.before_open(g_ops.ctx, path, flags);
}

// open(2) flags of an fopen mode: its first letter, and "+" for both ways.
int stream_flags(const char *mode) {
    // Example: "r+" gives O_RDWR; "a" gives O_WRONLY | O_CREAT | O_APPEND. The flags only inform
    // before_open; the stream itself is opened by fopen with the mode.
    bool both = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'w': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return both ? O_RDWR : O_RDONLY;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvek_host_bind(const struct orvek_host_ops *ops) {
    // Nothing learnt about the drivers of one host holds for another, nor
    // after an agent that ended without closing its job.
    driver_memo_end();
    if (ops == nullptr) {
        g_ops = orvek_host_ops{};
        return 0;
    }
    // A table of the wrong size is refused and the previous binding stays, though the memo has
    // already been ended. The copy keeps ctx and root as pointers, so what they point to must
    // outlive the binding.
    if (ops->size != sizeof(orvek_host_ops)) return -1;
    g_ops = *ops;
    return 0;
}

int host_open(const char *path, int flags) {
    char local[512];
    if (!map_path(path, local, sizeof local)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    tell_open(path, flags);
    // O_CLOEXEC keeps the descriptor out of programs that host_popen starts.
    int fd = ::open(local, flags | O_CLOEXEC);
    // When the path table is full the descriptor is closed again, so no open descriptor is left
    // without its path.
    if (fd >= 0 && !remember_fd(fd, path)) {
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int host_close(int fd) {
    // Forgetting before closing means the descriptor number, once the system can reuse it, no
    // longer maps to the old path.
    forget_fd(fd);
    return ::close(fd);
}

FILE *host_fopen(const char *path, const char *mode) {
    char local[512];
    if (!map_path(path, local, sizeof local)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    tell_open(path, stream_flags(mode));
    // Streams are not recorded in the descriptor table.
    return ::fopen(local, mode);
}

DIR *host_opendir(const char *path) {
    char local[512];
    if (!map_path(path, local, sizeof local)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    tell_open(path, O_RDONLY | O_DIRECTORY);
    return ::opendir(local);
}

int host_ioctl(int fd, unsigned long request, void *arg) {
    if (bound() && g_ops.ioctl) {
        // Stays empty when the descriptor did not come from host_open, so the hook is told "".
        char path[256] = "";
        path_of_fd(fd, path, sizeof path);
        return g_ops.ioctl(g_ops.ctx, fd, path, request, arg);
    }
    return ::ioctl(fd, request, arg);
}

FILE *host_popen(const char *command) {
    if (bound() && g_ops.command_open) return g_ops.command_open(g_ops.ctx, command);
    return ::popen(command, "r");
}

int host_pclose(FILE *stream) {
    if (bound() && g_ops.command_close) return g_ops.command_close(g_ops.ctx, stream);
    return ::pclose(stream);
}

int host_clock_realtime(struct timespec *now) {
    if (bound() && g_ops.clock_realtime) return g_ops.clock_realtime(g_ops.ctx, now);
    return ::clock_gettime(CLOCK_REALTIME, now);
}

int host_sleep(const struct timespec *duration) {
    // Drivers may load, unload or renumber their devices while host time passes.
    driver_memo_host_time_passed();
    if (g_stop.load()) {
        errno = EINTR;
        return -1;
    }
    // A bound sleep hook does not wait on g_sleep_cond; only the wake hook can cut it short.
    if (bound() && g_ops.sleep) return g_ops.sleep(g_ops.ctx, duration);
    return real_sleep(duration);
}

void host_exit(int status) {
    if (bound() && g_ops.exit_process) g_ops.exit_process(g_ops.ctx, status);
    ::exit(status);
}

void host_openlog(const char *ident, int option, int facility) {
    if (bound() && g_ops.log_open) {
        g_ops.log_open(g_ops.ctx, ident, option, facility);
        return;
    }
    ::openlog(ident, option, facility);
}

namespace {

// Per thread, so a hold set by one thread never takes lines logged by another.
thread_local host_log_hold *t_hold = nullptr;

void send_line(const char *text) {
    if (bound() && g_ops.log_line) {
        g_ops.log_line(g_ops.ctx, LOG_ERR, text);
        return;
    }
    ::syslog(LOG_ERR, "%s", text);
}

// False when the hold cannot grow: the line is then sent at once.
bool keep_line(host_log_hold *hold, const char *text) {
    const size_t len = strlen(text) + 1;
    if (hold->size - hold->used < len) {
        // Grows from 1024 by doubling until the line fits. Example: size 0, used 0, a 1500-byte
        // line: 1024, then 2048.
        size_t size = hold->size != 0 ? hold->size : 1024;
        while (size - hold->used < len) size *= 2;
        char *grown = static_cast<char *>(realloc(hold->text, size));
        // realloc leaves the old block in place on failure, so the lines already held are kept.
        if (grown == nullptr) return false;
        hold->text = grown;
        hold->size = size;
    }
    memcpy(hold->text + hold->used, text, len);
    hold->used += len;
    return true;
}

}  // namespace

void host_log(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Lines longer than 1023 characters are cut short.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (t_hold != nullptr && keep_line(t_hold, text)) return;
    send_line(text);
}

void host_log_hold_set(host_log_hold *hold) { t_hold = hold; }

void host_log_send_held(host_log_hold *hold) {
    if (hold == nullptr) return;
    // Lines follow one another, each ended by '\0'; the next starts one past that '\0'.
    for (size_t at = 0; at < hold->used; at += strlen(hold->text + at) + 1) send_line(hold->text + at);
    // Keeps the buffer for the next collection; only host_log_drop_held frees it.
    hold->used = 0;
}

void host_log_drop_held(host_log_hold *hold) {
    if (hold == nullptr) return;
    free(hold->text);
    hold->text = nullptr;
    hold->used = 0;
    hold->size = 0;
}

void host_request_stop() {
    pthread_once(&g_sleep_once, init_sleep_cond);
    pthread_mutex_lock(&g_sleep_lock);
    g_stop.store(true);
    pthread_cond_broadcast(&g_sleep_cond);
    pthread_mutex_unlock(&g_sleep_lock);
    if (bound() && g_ops.wake) g_ops.wake(g_ops.ctx);
}

bool host_stop_requested() { return g_stop.load(); }

// No broadcast is needed: clearing only lets later sleeps wait again.
void host_clear_stop() { g_stop.store(false); }
