/*
 * Builds the progress text and draws it on one terminal line that a carriage return rewrites in
 * place. update draws at most once per interval, cuts the line to the width and pads over the
 * longer line drawn before. close blanks the line and drops the stream, after which update draws
 * nothing. One mutex guards both.
 */
#include "hostsim/progress_line.h"

#include <algorithm>
#include <cmath>

#include "hostsim/host_model.h"

namespace hostsim {

std::string progress_text(int64_t host_ns, double limit_s, uint64_t releases, uint64_t sensor_updates) {
    const double host_s = static_cast<double>(host_ns) / static_cast<double>(kNsPerSecond);
    // A limit of 0 or less gives 0%; otherwise the percentage is floored and capped at 100.
    // Example: 12.59 s of 150 shows "12.5" and 8%, because host time is floored to tenths and
    // never rounded up.
    const double percent = limit_s > 0 ? std::floor(std::min(100.0, 100.0 * host_s / limit_s)) : 0;
    char text[160];
    std::snprintf(text, sizeof text, "host time %.1f / %.15g s (%.0f%%), OCB releases %llu, sensor updates %llu",
                  std::floor(host_s * 10) / 10, limit_s, percent, static_cast<unsigned long long>(releases),
                  static_cast<unsigned long long>(sensor_updates));
    return text;
}

ProgressLine::ProgressLine(FILE *stream, size_t columns, int64_t interval_ms)
    : stream_(stream), columns_(columns), interval_ms_(interval_ms) {}

void ProgressLine::update(int64_t wall_ms, const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_ || (drawn_ && wall_ms - last_ms_ < interval_ms_)) return;
    std::string line = text;
    // Keeps at most columns - 1 characters; a columns value of 0 or 1 cuts nothing.
    if (columns_ > 1 && line.size() > columns_ - 1) line.resize(columns_ - 1);
    const size_t shown = line.size();
    // Blanks over what is left of a longer line before.
    if (shown < width_) line.append(width_ - shown, ' ');
    std::fprintf(stream_, "\r%s", line.c_str());
    std::fflush(stream_);
    drawn_ = true;
    last_ms_ = wall_ms;
    // The unpadded length is stored so the next drawing pads only over what this one showed.
    width_ = shown;
}

void ProgressLine::close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stream_ && drawn_) {
        std::fprintf(stream_, "\r%s\r", std::string(width_, ' ').c_str());
        std::fflush(stream_);
    }
    stream_ = nullptr;
}

}  // namespace hostsim
