/*
 * Stands up a fake host for the common agent library's tests under a fresh temporary root, with an
 * empty device node and a bound operation table whose ioctl entry is replaced by this class's own
 * handler. Only that node answers. Its ethtool query names the driver, and its private requests
 * read and write a sparse byte map that acts as physical memory. Each private transfer is appended
 * to `ops` in call order, and `failIf` can turn any of them into an EIO failure. Helpers lay out
 * SMBIOS images, OCSD and OCBB tables and procfs PCI headers before the library is initialised, so
 * tests must call them before init.
 */
#include "region_host.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>

#include "common_api/common_api.h"
#include "common_api/region_formats.h"
#include "support/pci_config.h"

namespace ca_test {

namespace {

// The ethtool request number. Only its driver-info query is answered, and only with the driver
// name "olk".
constexpr unsigned long kSiocEthtool = 0x8946;
// Carries the memory transfers, which answer_private decodes using the offsets below.
constexpr unsigned long kPrivateIoctl = 0x89F8;
// A probe succeeds without touching memory or being recorded. Any command other than these three
// fails with EINVAL.
constexpr uint32_t kCmdProbe = 3;
constexpr uint32_t kCmdWrite = 5;
constexpr uint32_t kCmdRead = 6;
// Private request: cmd at 0, addr at 4, len at 12, data from 16.
constexpr size_t kReqAddr = 4;
constexpr size_t kReqLen = 12;
constexpr size_t kReqData = 16;

// A path under the host root, since write_file prepends `root`. ioctl compares the caller's path
// to this exact string, so no other path reaches the memory stub.
constexpr const char *kNode = "/dev/char/vmkdriver/vmnic0";

}  // namespace

RegionHost::RegionHost()
{
    // A failed mkdtemp only records a test failure, and construction continues.
    if (!make_root("/tmp/orvek-ca-"))
        ADD_FAILURE() << "mkdtemp failed";
    // An empty file is enough for the node to exist for the library to open.
    write_file(kNode, {});

    // Keeps every shared VirtualHost operation and swaps in only ioctl, so driver requests land in
    // this object's memory.
    orvek_host_ops binding = test_support::VirtualHost::ops();
    binding.ioctl = ioctl;
    EXPECT_EQ(orvek_host_bind(&binding), 0);
}

// Unbinds first and removes the root last, so no bound operation is left pointing at deleted
// files.
RegionHost::~RegionHost()
{
    orvek_host_bind(nullptr);
    host_clear_stop();
    remove_root();
}

// Parent directories are created as needed. "wb" truncates an existing file, and an empty vector
// leaves a zero-length file.
void RegionHost::write_file(const std::string &hostPath, const std::vector<uint8_t> &bytes)
{
    std::filesystem::path p = root + hostPath;
    std::filesystem::create_directories(p.parent_path());
    FILE *f = fopen(p.c_str(), "wb");
    // ASSERT_* returns from this void function, so a failed open writes nothing.
    ASSERT_NE(f, nullptr) << p;
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Stores byte by byte, so a later poke over the same addresses overwrites earlier bytes.
void RegionHost::poke(uint64_t addr, const void *data, size_t len)
{
    const auto *b = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        mem_[addr + i] = b[i];
}

// Addresses never poked read as zero. find() is used so that reading never inserts into the map.
std::vector<uint8_t> RegionHost::peek(uint64_t addr, size_t len) const
{
    std::vector<uint8_t> out(len, 0);
    for (size_t i = 0; i < len; i++) {
        auto it = mem_.find(addr + i);
        if (it != mem_.end())
            out[i] = it->second;
    }
    return out;
}

uint32_t RegionHost::peek32(uint64_t addr) const
{
    auto b = peek(addr, 4);
    // Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is widened before the shift
    // so that `<< 24` cannot overflow int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Failed writes are kept too, since a refused op is still recorded with `write` set.
std::vector<MemOp> RegionHost::writes() const
{
    std::vector<MemOp> out;
    for (const MemOp &op : ops) {
        if (op.write)
            out.push_back(op);
    }
    return out;
}

void RegionHost::set_smbios(const std::vector<uint8_t> &image, bool present)
{
    // Removing first means `present == false` leaves no node at all. Removing a missing file is
    // not an error.
    std::filesystem::remove(root + "/dev/char/mem/smbios");
    if (present)
        write_file("/dev/char/mem/smbios", image);
}

std::vector<uint8_t> RegionHost::smbios_image(std::optional<uint64_t> ocs, std::optional<uint64_t> ocb)
{
    // A type-0 structure's worth of unrelated bytes first, so the signatures
    // are not at offset 0.
    std::vector<uint8_t> image = {0x00, 0x18, 0x00, 0x00, 'B', 'I', 'O', 'S', 0x00, 0x00};
    // Each entry is 13 bytes: four signature bytes, the address in eight little-endian bytes, then
    // a zero. With $OCS alone the image is 10 + 13 + 6 = 29 bytes.
    auto add = [&](const char *sig, uint64_t addr) {
        image.insert(image.end(), sig, sig + 4);
        for (int b = 0; b < 8; b++)
            image.push_back(static_cast<uint8_t>(addr >> (8 * b)));
        image.push_back(0x00);
    };
    if (ocs)
        add("$OCS", *ocs);
    if (ocb)
        add("$OCB", *ocb);
    image.insert(image.end(), {0x7F, 0x04, 0xFF, 0xFF, 0x00, 0x00});
    return image;
}

void RegionHost::ocsd(uint64_t hdr, uint32_t array, uint32_t interval,
                      const std::vector<BusDevice> &cards, std::optional<uint32_t> count)
{
    // Zero-initialised, so every field not set below reads as 0 in memory.
    HP_SOS_OCS_STRUCTURE_TABLE_HEADER h{};
    h.OptionCardBufferStart = array;
    h.RequestInterval = interval;
    // An override lets a test claim more or fewer cards than it actually lays out.
    h.OptionCardCount = count.value_or(static_cast<uint32_t>(cards.size()));
    // Elements are 160 bytes apart. With array 0x9000, card 1 lands at 0x90A0.
    h.OptionCardAndSensorSize = 160;
    poke(hdr, &h, sizeof h);
    for (size_t i = 0; i < cards.size(); i++) {
        HP_SOS_OCS_OPTION_CARD_FIELDS f{};
        f.Bus = cards[i].first;
        f.Device = cards[i].second;
        poke(array + 160 * i, &f, sizeof f);
    }
}

void RegionHost::ocbb(uint64_t hdr, uint64_t buffer, uint32_t size,
                      const std::vector<BusDevice> &cards, std::optional<uint32_t> count)
{
    HP_OCB_STRUCTURE_TABLE_HEADER h{};
    h.SharedMemoryInstanceSize = size;
    h.BufferAddress = buffer;
    h.OptionCardCount = count.value_or(static_cast<uint32_t>(cards.size()));
    poke(hdr, &h, sizeof h);
    for (size_t i = 0; i < cards.size(); i++) {
        HP_OCB_OPTION_CARD_FIELDS f{};
        // Bus in bits 8-15, device in 16-23; slot number and function in the
        // other bytes, which the agent ignores.
        f.SlotBusDevFun = 0x07000000u | static_cast<uint32_t>(cards[i].second & 0xFF) << 16 |
                          static_cast<uint32_t>(cards[i].first & 0xFF) << 8 | 0x05u;
        // Instance i starts `size * i` bytes past the buffer, computed in 64 bits.
        poke(buffer + static_cast<uint64_t>(size) * i, &f, sizeof f);
    }
}

void RegionHost::pci_card(uint16_t bus, uint16_t device, uint16_t vendor, uint16_t deviceId,
                          uint16_t subDevice)
{
    // The vendor ID doubles as the subsystem vendor in the generated header.
    write_file(test_support::procfs_pci_path(bus, device),
               test_support::pci_identity_header(vendor, deviceId, vendor, subDevice));
}

// Counts lines, not occurrences: a line containing the needle twice counts once.
size_t RegionHost::log_count(const std::string &needle) const
{
    size_t n = 0;
    for (const std::string &line : lines) {
        if (line.find(needle) != std::string::npos)
            n++;
    }
    return n;
}

int RegionHost::ioctl(void *ctx, int, const char *path, unsigned long request, void *arg)
{
    // Any path other than the legacy node gets ENOTTY, like a file that takes no ioctls.
    auto *self = self_as<RegionHost>(ctx);
    if (strcmp(path, kNode) != 0) {
        errno = ENOTTY;
        return -1;
    }
    auto *ifr = static_cast<struct ifreq *>(arg);
    if (request == kSiocEthtool) {
        auto *info = reinterpret_cast<struct ethtool_drvinfo *>(ifr->ifr_data);
        // Any other ethtool command fails with EOPNOTSUPP. The driver name is truncated to fit the
        // field.
        if (info->cmd != ETHTOOL_GDRVINFO) {
            errno = EOPNOTSUPP;
            return -1;
        }
        snprintf(info->driver, sizeof info->driver, "%s", "olk");
        return 0;
    }
    if (request == kPrivateIoctl)
        return self->answer_private(ifr->ifr_data);
    errno = ENOTTY;
    return -1;
}

// A read fetches the bytes before `failIf` runs, so the predicate sees what would have been
// returned. A refused op is recorded with `failed` set, leaves memory and the caller's buffer
// untouched, and sets EIO. Every accepted op is applied and then appended, so `ops` mirrors call
// order.
int RegionHost::answer_private(void *request)
{
    auto *req = static_cast<uint8_t *>(request);
    uint32_t cmd;
    memcpy(&cmd, req, sizeof cmd);
    if (cmd == kCmdProbe)
        return 0;
    if (cmd != kCmdWrite && cmd != kCmdRead) {
        errno = EINVAL;
        return -1;
    }
    MemOp op;
    op.write = cmd == kCmdWrite;
    memcpy(&op.addr, req + kReqAddr, sizeof op.addr);
    uint32_t len;
    memcpy(&len, req + kReqLen, sizeof len);
    // The written bytes are copied out of the request before `failIf` sees them.
    if (op.write)
        op.bytes.assign(req + kReqData, req + kReqData + len);
    else
        op.bytes = peek(op.addr, len);
    // An empty `failIf` never fails a transfer.
    if (failIf && failIf(op)) {
        op.failed = true;
        ops.push_back(op);
        errno = EIO;
        return -1;
    }
    if (op.write)
        poke(op.addr, op.bytes.data(), op.bytes.size());
    else
        memcpy(req + kReqData, op.bytes.data(), len);
    ops.push_back(std::move(op));
    return 0;
}

void RegionTest::SetUp() { g_cae_errno = CAE_ERROR_NONE; }

// Produces uppercase two-digit bytes, separated by spaces, with a newline after every 16th byte
// and no trailing separator. For 17 bytes that is 16 tokens, a newline, then one token. `b` holds
// two digits plus the terminator.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(b, sizeof b, "%02X", bytes[i]);
        out += b;
        if (i + 1 < bytes.size())
            out += (i % 16 == 15) ? "\n" : " ";
    }
    return out;
}

}  // namespace ca_test
