// The dump files of a run: the simulated physical memory, the SMBIOS image,
// the captured log and the management processor's view.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "hostsim/mp_view_format.h"
#include "hostsim/run.h"

namespace hostsim {

namespace {

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool write_file(const std::filesystem::path &path, const void *data, size_t length,
                std::string &error) {
    File f(fopen(path.c_str(), "wb"));
    bool ok = f && (length == 0 || fwrite(data, 1, length, f.get()) == length);
    ok = f && fclose(f.release()) == 0 && ok;
    if (!ok) error = "cannot write " + path.string() + ": " + strerror(errno);
    return ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    File f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) out.insert(out.end(), chunk, chunk + n);
    return ferror(f.get()) == 0;
}

bool write_text(const std::filesystem::path &path, const std::string &text, std::string &error) {
    return write_file(path, text.data(), text.size(), error);
}

// Text that is not valid UTF-8 (garbage a driver handed over and the agent
// logged) is kept as far as JSON can carry it, not refused.
std::string json_text(const nlohmann::ordered_json &j, int indent = -1) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool write_dumps(const std::string &dir, const Host &host, const MpView &view, std::string &error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const std::filesystem::path base(dir);
    const RegionLayout &layout = host.layout();

    std::vector<uint8_t> image = host.mem_image(layout.end);
    if (image.size() != layout.end) {
        error = "physical memory up to " + std::to_string(layout.end) + " cannot be dumped";
        return false;
    }
    if (!write_file(base / "physmem.bin", image.data(), image.size(), error)) return false;
    // The image as the node holds it; a host without the node gets an empty file.
    std::vector<uint8_t> smbios;
    if (!read_file(host.local_path("/dev/char/mem/smbios"), smbios)) smbios.clear();
    if (!write_file(base / "smbios.bin", smbios.data(), smbios.size(), error)) return false;

    std::string log;
    for (const LogLine &line : host.log_lines()) {
        nlohmann::ordered_json j = {{"time_ns", line.time_ns},
                            {"time_s", static_cast<double>(line.time_ns) / 1e9},
                            {"priority", line.priority},
                            {"text", line.text}};
        log += json_text(j) + "\n";
    }
    if (!write_text(base / "log.jsonl", log, error)) return false;
    return write_text(base / "mp-view.json", json_text(mp_view_to_json(view), 2) + "\n", error);
}

bool write_stats(const std::string &dir, const RunStats &stats, std::string &error) {
    const std::filesystem::path base(dir);
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    return write_text(base / "stats.json", json_text(stats_to_json(stats), 2) + "\n", error);
}

}  // namespace hostsim
