// The status line of a long run: host time and the management processor's
// counts on one line of a terminal, rewritten in place.
#ifndef ORVEK_HOSTSIM_PROGRESS_LINE_H
#define ORVEK_HOSTSIM_PROGRESS_LINE_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace hostsim {

// Wall time between two drawings: a few a second is enough to watch, and
// each takes the host's lock for a moment.
constexpr int64_t kProgressIntervalMs = 250;

// "host time 12.5 / 150 s (8%), OCB releases 3, sensor updates 27"
std::string progress_text(int64_t host_ns, double limit_s, uint64_t releases, uint64_t sensor_updates);

// Safe to use from several threads: the run's waiting thread draws, and the
// exit hook, on the agent's thread, closes it before the table.
class ProgressLine {
public:
    // `stream` null: nothing is ever written. `columns` (0: unknown) cuts
    // the line short of the terminal's width, since a line that wraps
    // cannot be rewritten in place.
    explicit ProgressLine(FILE *stream, size_t columns = 0, int64_t interval_ms = kProgressIntervalMs);
    ~ProgressLine() { close(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Draws `text` at wall time `wall_ms` (any steady origin): the first
    // time at once, then once the interval has passed since the last.
    void update(int64_t wall_ms, const std::string &text);
    // Blanks the line; nothing is drawn after.
    void close();

private:
    std::mutex mu_;
    FILE *stream_;
    size_t columns_;
    int64_t interval_ms_;
    bool drawn_ = false;
    int64_t last_ms_ = 0;
    size_t width_ = 0;  // of the line on screen
};

}  // namespace hostsim

#endif
