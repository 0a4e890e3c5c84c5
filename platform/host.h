// The host boundary: the only way product code touches the host.
//
// Every path, device ioctl, shell command, clock read, sleep, process exit and
// system-log line of the product goes through the functions below. By default
// they are the real POSIX calls on the real paths. A process that embeds the
// library (a test, or the simulated host) may bind them once, before the
// provider starts, with orvek_host_bind(); product code never asks which
// binding is in force.
#ifndef ORVEK_PLATFORM_HOST_H
#define ORVEK_PLATFORM_HOST_H

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// The binding a host process supplies. Any hook left null keeps its real
// POSIX behaviour. `size` must be sizeof(struct orvek_host_ops) so that a
// later, longer table can be told apart from this one.
struct orvek_host_ops {
    size_t size;
    void *ctx;  // handed back to every hook

    // Prefix put in front of every absolute host path ("" or null: none).
    // Example: root "/tmp/host" turns "/proc/driver/olk" into
    // "/tmp/host/proc/driver/olk".
    const char *root;

    // CLOCK_REALTIME reading; 0 or -1 with errno, as clock_gettime.
    int (*clock_realtime)(void *ctx, struct timespec *now);
    // Sleep for *duration; 0, or -1 with errno (EINTR when cut short).
    int (*sleep)(void *ctx, const struct timespec *duration);
    // Cut every current and later sleep short (agent stop request).
    void (*wake)(void *ctx);
    // End the process with `status`. Should not return; if it does, the
    // boundary ends the process itself.
    void (*exit_process)(void *ctx, int status);

    // The system log. `text` is the fully formatted message.
    void (*log_open)(void *ctx, const char *ident, int option, int facility);
    void (*log_line)(void *ctx, int priority, const char *text);

    // ioctl on a descriptor opened through host_open(). `path` is the host
    // path the descriptor was opened with (before the root prefix).
    int (*ioctl)(void *ctx, int fd, const char *path, unsigned long request, void *arg);

    // Run a shell command; return a stream of its standard output, closed
    // with command_close (which returns the command's wait status).
    FILE *(*command_open)(void *ctx, const char *command);
    int (*command_close)(void *ctx, FILE *stream);

    // Told of every open of a host path (file, device node or folder) just
    // before it is made, with its open(2) flags: a folder's are O_RDONLY |
    // O_DIRECTORY, a stream's those its mode stands for. The host may change
    // what the path holds for this open.
    void (*before_open)(void *ctx, const char *path, int flags);
};

// Binds the host. Null restores the real host. Returns 0, or -1 when the
// table is of an unknown size. Exported from the product library.
__attribute__((visibility("default"))) int orvek_host_bind(const struct orvek_host_ops *ops);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Product-side calls. Each behaves like the POSIX call it names.
int host_open(const char *path, int flags);
int host_close(int fd);
FILE *host_fopen(const char *path, const char *mode);
DIR *host_opendir(const char *path);
int host_ioctl(int fd, unsigned long request, void *arg);
FILE *host_popen(const char *command);
int host_pclose(FILE *stream);

int host_clock_realtime(struct timespec *now);
int host_sleep(const struct timespec *duration);
[[noreturn]] void host_exit(int status);

void host_openlog(const char *ident, int option, int facility);
// printf-style; sent at LOG_ERR, as every message of the product is.
void host_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Log lines held back: while a hold is set on the calling thread, host_log
// appends each formatted line to it instead of sending it. The agent collects
// a poll's data before it asks for the semaphore and sends what the
// collection said only once the data are written, in the order it always had,
// or drops it with the data. Zero-initialise a hold before first use.
struct host_log_hold {
    char *text;   // the lines, each ending in '\0'; malloc'd
    size_t used;
    size_t size;
};
// Lines of this thread go into `hold` (null: sent again) until changed.
void host_log_hold_set(struct host_log_hold *hold);
// Sends the held lines in order and empties the hold.
void host_log_send_held(struct host_log_hold *hold);
// Forgets the held lines and releases the hold's memory.
void host_log_drop_held(struct host_log_hold *hold);

// The agent's stop request: once set, every sleep returns at once with EINTR
// and long waits give up. Cleared when a new agent starts.
void host_request_stop();
bool host_stop_requested();
void host_clear_stop();
#endif

#endif
