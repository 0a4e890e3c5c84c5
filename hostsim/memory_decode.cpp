/*
 * Reads both regions back from a file: either a dump folder, whose smbios.bin supplies any header
 * address not given, or a raw memory image with addresses given on the command line. decode_memory
 * first rejects bad option combinations. It then resolves each target's address and notes where
 * the address came from. Next it opens the image through ImageFile and checks each header's
 * checksum before passing a PhysRead to decode_regions. A range the decode could not read becomes
 * an error naming the offset and the file's end. Every failure sets kDecodeError and is printed to
 * `err` when that is set.
 */
#include "hostsim/memory_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "hostsim/mp_view_format.h"

namespace hostsim {

namespace {

// Upper-case hex after "0x"; 24 chars hold the 18 of the widest 64-bit value plus the terminator.
std::string hex_text(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// A memory image read in place: a dump may be as large as the host's memory.
class ImageFile {
public:
    ImageFile() = default;
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    // Also closes a descriptor left open when open() failed after ::open succeeded, for example on
    // fstat or a directory.
    ~ImageFile() {
        if (fd_ >= 0) close(fd_);
    }

    // `base` maps physical addresses to file offsets by subtraction, and the fstat size bounds
    // every later read.
    bool open(const std::string &path, uint64_t base, std::string &error) {
        path_ = path;
        base_ = base;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error = path + ": cannot open: " + strerror(errno);
            return false;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            error = path + ": cannot read: " + strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error = path + ": is a directory, not a memory image";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = path + ": not a regular file (a memory image is a file)";
            return false;
        }
        size_ = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // Reads whole ranges or nothing.
    PhysRead reader() const {
        // Captures `this`, so the reader is usable only while this ImageFile lives. The bounds
        // check subtracts rather than adds, so address plus length cannot overflow. Example: base
        // 0x1000, size 0x2000, address 0x2FF0 and length 0x20 give offset 0x1FF0; only 0x10 bytes
        // remain, so the read fails without touching the file.
        return [this](uint64_t address, uint8_t *out, size_t length) {
            if (address < base_ || address - base_ > size_ || length > size_ - (address - base_))
                return false;
            uint64_t offset = address - base_;
            size_t done = 0;
            while (done < length) {
                ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
                // An interrupted pread is retried; an error or a zero return, such as a file that
                // shrank, fails the whole range.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
            return true;
        };
    }

    // "offset 0x1000", with the physical address too when they differ.
    std::string place(uint64_t address) const {
        std::string text = "offset " + hex_text(address - base_);
        if (base_ != 0) text += " (address " + hex_text(address) + ")";
        return text;
    }

    // Why `range` could not be read.
    std::string unread_error(const UnreadRange &range) const {
        // "lies" when the range starts at or past the file's end, "runs" when it starts inside the
        // file and ends past it.
        if (range.address < base_)
            return path_ + ": " + range.what + " at address " + hex_text(range.address) +
                   " lies before the image's base " + hex_text(base_);
        return path_ + ": cut short: " + range.what + " at " + place(range.address) + " (" +
               std::to_string(range.length) + " bytes) " +
               (range.address - base_ >= size_ ? "lies" : "runs") + " past the file's end at " +
               hex_text(size_);
    }

    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }

private:
    std::string path_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    int fd_ = -1;
};

// Opens with base 0 and reads at most 1 MiB from the start; an empty file succeeds with an empty
// vector.
bool read_small_file(const std::string &path, std::vector<uint8_t> &out, std::string &error) {
    ImageFile file;
    if (!file.open(path, 0, error)) return false;
    // An SMBIOS image is a few KiB; the agent reads 6094 bytes of it at most.
    constexpr uint64_t kMaxSmbios = 1u << 20;
    out.resize(static_cast<size_t>(std::min(file.size(), kMaxSmbios)));
    if (!out.empty() && !file.reader()(0, out.data(), out.size())) {
        error = path + ": cannot read";
        return false;
    }
    return true;
}

// One region to decode; `name` and `signature` feed messages and the smbios.bin scan.
struct Target {
    const char *name;       // "OCSD"
    const char *signature;  // "$OCS"
    std::optional<uint64_t> address;
    std::string from;       // where the address came from, or why there is none
};

}  // namespace

// "0x" alone goes to the decimal path and fails on 'x'. Overflow is caught before each digit: for
// "18446744073709551616", value 1844674407370955161 exceeds (UINT64_MAX-6)/10 =
// 1844674407370955160, so nullopt; "...615" passes.
std::optional<uint64_t> parse_address(const std::string &text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        const uint64_t radix = hex ? 16 : 10;
        if (value > (UINT64_MAX - d) / radix) return std::nullopt;
        value = value * radix + d;
    }
    return value;
}

// Only the first occurrence counts. A later complete copy is never looked at when the first is cut
// short. Bytes 00 10 00 00 00 00 00 00 after the signature give address 0x1000.
RegionPointer find_region_pointer(std::span<const uint8_t> smbios, const char *signature) {
    RegionPointer p;
    const size_t sig = std::strlen(signature);
    for (size_t pos = 0; pos + sig <= smbios.size(); ++pos) {
        if (std::memcmp(smbios.data() + pos, signature, sig) != 0) continue;
        p.offset = pos;
        if (smbios.size() - pos - sig < 8) {
            p.cut_short = true;
            return p;
        }
        for (size_t b = 0; b < 8; ++b) p.address |= static_cast<uint64_t>(smbios[pos + sig + b]) << (8 * b);
        p.found = true;
        return p;
    }
    return p;
}

DecodeResult decode_memory(const DecodeOptions &o) {
    DecodeResult r;
    // Returns a copy of `r`, so each early `return fail(...)` hands back the error status and
    // message.
    auto fail = [&r, &o](std::string error) {
        r.status = kDecodeError;
        r.error = std::move(error);
        if (o.err) std::fprintf(o.err, "orvek-hostsim: %s\n", r.error.c_str());
        return r;
    };
    if (!o.dump_dir.empty() && !o.image.empty()) return fail("decode: give a dump folder or --image, not both");
    if (o.dump_dir.empty() && o.image.empty())
        return fail("decode: give a dump folder, or --image FILE with --ocsd or --ocbb");
    if (!o.image.empty() && !o.ocsd && !o.ocbb)
        return fail("decode --image: give --ocsd ADDR, --ocbb ADDR or both");
    if (!o.dump_dir.empty() && o.base != 0)
        return fail("decode: --base applies to --image only (a dump's physmem.bin starts at address 0)");
    // An explicit 0 is refused because decode_regions receives value_or(0), where 0 stands for an
    // absent region.
    for (auto [name, value] : {std::pair{"--ocsd", o.ocsd}, std::pair{"--ocbb", o.ocbb}})
        if (value && *value == 0) return fail(std::string("decode: ") + name + ": 0 is not a header address (0 means no region)");

    // Order matters: targets[0] is passed as the OCSD address and targets[1] as the OCBB address
    // to decode_regions.
    Target targets[] = {{"OCSD", "$OCS", o.ocsd, o.ocsd ? "--ocsd" : "no --ocsd"},
                        {"OCBB", "$OCB", o.ocbb, o.ocbb ? "--ocbb" : "no --ocbb"}};
    std::string image_path = o.image;
    std::vector<std::string> notes;
    if (!o.dump_dir.empty()) {
        namespace fs = std::filesystem;
        const fs::path dir(o.dump_dir);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return fail(o.dump_dir + ": cannot open: " + strerror(errno));
        if (!S_ISDIR(st.st_mode))
            return fail(o.dump_dir + ": not a directory (a dump folder; for a memory image use --image)");
        image_path = (dir / "physmem.bin").string();
        if (stat(image_path.c_str(), &st) != 0) return fail(o.dump_dir + ": not a dump folder (no physmem.bin in it)");
        // smbios.bin is consulted only when an address is missing; two given addresses skip it
        // entirely.
        if (!o.ocsd || !o.ocbb) {
            const std::string smbios_path = (dir / "smbios.bin").string();
            if (stat(smbios_path.c_str(), &st) != 0)
                return fail(o.dump_dir + ": not a dump folder (no smbios.bin in it)");
            std::vector<uint8_t> smbios;
            std::string error;
            if (!read_small_file(smbios_path, smbios, error)) return fail(error);
            std::string cut;
            // Starts true when one address was given, so a folder with --ocsd still decodes when
            // smbios.bin lacks "$OCB".
            bool any = o.ocsd || o.ocbb;
            for (Target &t : targets) {
                if (t.address) continue;
                RegionPointer p = find_region_pointer(smbios, t.signature);
                t.from = std::string("no \"") + t.signature + "\" in smbios.bin";
                if (p.found) {
                    t.address = p.address;
                    t.from = std::string("\"") + t.signature + "\" in smbios.bin";
                    any = true;
                } else if (p.cut_short) {
                    cut = std::string("\"") + t.signature + "\" at offset " + hex_text(p.offset) +
                          " is cut short by the file's end at " + hex_text(smbios.size());
                    t.from = cut;
                    notes.push_back(smbios_path + ": " + cut + "; the " + t.name + " is not decoded");
                }
            }
            if (!any)
                return fail(smbios_path + ": holds no \"$OCS\" or \"$OCB\" signature with its address (" +
                            (cut.empty() ? std::string("give --ocsd or --ocbb") : cut) + ")");
        }
    }

    ImageFile image;
    std::string error;
    // For a dump folder o.base is 0, as checked above, so offsets equal physical addresses.
    if (!image.open(image_path, o.base, error)) return fail(error);
    const PhysRead read = image.reader();
    // A header must be there before anything it points to is worth reading.
    for (const Target &t : targets) {
        if (!t.address) continue;
        std::array<uint8_t, region::kHeaderSize> header{};
        if (!read(*t.address, header.data(), header.size()))
            return fail(image.unread_error({std::string(t.name) + " header", *t.address, header.size()}));
        if (!region_header_checksum_ok(header)) {
            // Telling an all-zero header apart from a bad sum points at memory never written
            // versus a wrong address.
            bool zero = true;
            for (uint8_t b : header) zero = zero && b == 0;
            return fail(image.path() + ": no " + t.name + " header at " + image.place(*t.address) + ": its " +
                        (zero ? "64 bytes are all zero" : "16 words do not sum to 0"));
        }
    }
    r.view = decode_regions(read, targets[0].address.value_or(0), targets[1].address.value_or(0));
    // Only the first unread range of the first region that has one is reported.
    for (const auto *unread : {&r.view.ocsd.unread, &r.view.ocbb.unread})
        if (!unread->empty()) return fail(image.unread_error(unread->front()));

    // For example "dir/physmem.bin: OCSD header at offset 0x1000 (--ocsd), OCBB not decoded (no
    // --ocbb)".
    r.source = image.path() + ":";
    for (size_t i = 0; i < std::size(targets); ++i) {
        const Target &t = targets[i];
        r.source += std::string(i ? ", " : " ") + t.name;
        r.source += t.address ? " header at " + image.place(*t.address) : std::string(" not decoded");
        r.source += " (" + t.from + ")";
    }
    // Notes are printed only once the decode has succeeded; a failure prints just its error.
    if (o.err)
        for (const auto &note : notes) std::fprintf(o.err, "orvek-hostsim: %s\n", note.c_str());
    if (o.out) {
        std::string text;
        // The replace handler keeps dump() from throwing on invalid UTF-8 in decoded strings.
        if (o.json)
            text = mp_view_to_json(r.view).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        else
            text = r.source + "\n\n" + mp_view_table(r.view);
        std::fputs(text.c_str(), o.out);
        std::fflush(o.out);
    }
    return r;
}

}  // namespace hostsim
