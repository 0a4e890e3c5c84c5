// orvek-hostsim decode: a run's dump folder and a raw memory image read back
// into the view the running management processor had, less what only the
// handshake knew; every input it cannot decode named with its file and
// offset, status 2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/memory_decode.h"
#include "hostsim/mp_view_format.h"
#include "hostsim/program_process.h"
#include "hostsim/run.h"

using namespace hostsim;
using programtest::exit_text;
using programtest::Program;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error, so callers that need the file check for it separately.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream truncates the file and is closed, and so flushed, at the end of this
// statement, before any later read of the same path.
void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a decode cannot know: host time, the handshake's statistics and the
// sensor tracking of a running processor.
nlohmann::json without_run_statistics(nlohmann::json view) {
    // The host time and the handshake statistics exist only while the processor runs, so they are
    // dropped before comparing a run's view with a decode; erasing an absent key is harmless.
    view.erase("host_time_ms");
    view.erase("invariants");
    for (auto &card : view["ocbb"]["cards"]) {
        card.erase("semaphore");
        card.erase("record_updates");
    }
    for (auto &card : view["ocsd"]["cards"])
        for (auto &sensor : card["sensors"])
            for (const char *key : {"checks", "updates_seen", "checksum_failures", "counter_regressions"})
                sensor.erase(key);
    return view;
}

// One run of the built-in scenario with its dump, shared by the tests: long
// enough for boot data and records on every supported card.
class Decode : public ::testing::Test {
protected:
    // Runs once for the whole suite: mkdtemp fills in the XXXXXX in place, and the folder and the
    // run's result are kept in heap statics that TearDownTestSuite frees. If an ASSERT here fails,
    // run_ stays null and SetUp fails every test instead of letting it dereference nothing.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/orvek-decode-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp_ = new fs::path(dir);
        RunOptions o;
        o.library = ORVEK_PROVIDER_LIBRARY;
        // Null streams keep the run quiet; the dump folder, with physmem.bin, smbios.bin and
        // mp-view.json, is what the tests read back.
        o.out = nullptr;
        o.err = nullptr;
        o.seconds = 65;
        o.dump_dir = (*tmp_ / "dump").string();
        run_ = new RunResult(run_host(o));
        ASSERT_EQ(run_->status, 0) << run_->error;
    }
    static void TearDownTestSuite() {
        // The error_code overload keeps a failed removal from throwing during tear-down.
        std::error_code ec;
        if (tmp_) fs::remove_all(*tmp_, ec);
        delete tmp_;
        delete run_;
        tmp_ = nullptr;
        run_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(run_, nullptr);
        ASSERT_EQ(run_->status, 0);
    }

    static fs::path dump() { return *tmp_ / "dump"; }
    static fs::path physmem() { return dump() / "physmem.bin"; }
    // A file of the physical memory from `from` up to `to` (0: its end).
    static fs::path memory_part(const std::string &name, size_t from, size_t to = 0) {
        std::string mem = read_file(physmem());
        write_file(*tmp_ / name, mem.substr(from, to ? to - from : std::string::npos));
        return *tmp_ / name;
    }
    // A folder with physmem.bin and, unless null, the given smbios.bin.
    static fs::path dump_with(const std::string &name, const std::optional<std::string> &smbios) {
        fs::create_directories(*tmp_ / name);
        fs::copy_file(physmem(), *tmp_ / name / "physmem.bin", fs::copy_options::overwrite_existing);
        if (smbios) write_file(*tmp_ / name / "smbios.bin", *smbios);
        return *tmp_ / name;
    }

    static fs::path *tmp_;
    static RunResult *run_;
};

fs::path *Decode::tmp_ = nullptr;
RunResult *Decode::run_ = nullptr;

// An empty dump_dir or image and a nullopt address all mean the option was not given; base
// defaults to 0, the start of a dump's physmem.bin.
DecodeOptions options_for(const std::string &dump_dir, const std::string &image, std::optional<uint64_t> ocsd,
                          std::optional<uint64_t> ocbb, uint64_t base = 0) {
    DecodeOptions o;
    o.dump_dir = dump_dir;
    o.image = image;
    o.ocsd = ocsd;
    o.ocbb = ocbb;
    o.base = base;
    return o;
}

// Uppercase hex after a lowercase 0x, as the program prints offsets: 4102 gives "0x1006".
// Twenty-four bytes hold the prefix, sixteen digits and the terminator.
std::string hex(size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

// Everything decode_memory prints with `options`.
struct Printed {
    DecodeResult result;
    std::string out;
};
// open_memstream grows its own buffer; text and size are valid only after fclose, which is why the
// copy follows it, and the buffer must then be freed. Standard error is silenced so only the
// printed view is captured.
Printed decode_printing(DecodeOptions options) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    options.out = out;
    options.err = nullptr;
    Printed p{decode_memory(options), ""};
    std::fclose(out);
    p.out.assign(text, size);
    std::free(text);
    return p;
}

TEST_F(Decode, DumpFolderAndImagesGiveTheRunsView) {
    const nlohmann::json expected = without_run_statistics(nlohmann::json::parse(read_file(dump() / "mp-view.json")));
    ASSERT_FALSE(expected["ocbb"]["cards"][0]["boot_data"].is_null()) << "the run published its boot data";
    // The table a decode prints is built from the run's view with what a decode cannot know
    // cleared and from_run off, so both paths render through mp_view_table.
    MpView run_view = run_->view;
    run_view.from_run = false;
    run_view.sensor_tracks.clear();
    run_view.invariants.reset();
    const std::string expected_table = mp_view_table(run_view);

    // The tail image starts at physical address 0x1000, so with base 0x1000 the OCSD header at
    // 0x1000 sits at offset 0x0 and the OCBB at 0x2000 at offset 0x1000, as its case expects.
    const fs::path tail = memory_part("from-0x1000.bin", 0x1000);
    const std::string mem = physmem().string(), dir = dump().string();
    struct Case {
        const char *name;
        DecodeOptions options;
        std::string source;
    };
    // Each source line says where each header address came from: the signature found in
    // smbios.bin, or the command-line option, which takes the place of the signature when both
    // exist.
    const Case cases[] = {
        {"dump folder", options_for(dir, "", {}, {}),
         mem + ": OCSD header at offset 0x1000 (\"$OCS\" in smbios.bin), OCBB header at offset 0x2000 "
               "(\"$OCB\" in smbios.bin)"},
        {"dump folder, one address given", options_for(dir, "", {}, 0x2000),
         mem + ": OCSD header at offset 0x1000 (\"$OCS\" in smbios.bin), OCBB header at offset 0x2000 (--ocbb)"},
        {"memory image", options_for("", mem, 0x1000, 0x2000),
         mem + ": OCSD header at offset 0x1000 (--ocsd), OCBB header at offset 0x2000 (--ocbb)"},
        {"memory image from a base address", options_for("", tail.string(), 0x1000, 0x2000, 0x1000),
         tail.string() + ": OCSD header at offset 0x0 (address 0x1000) (--ocsd), OCBB header at offset 0x1000 "
                         "(address 0x2000) (--ocbb)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeOptions json_options = c.options;
        json_options.json = true;
        // The JSON must equal the dump's view less the run statistics; the table output must be
        // the source line, a blank line, then the table.
        Printed json = decode_printing(json_options);
        ASSERT_EQ(json.result.status, 0) << json.result.error;
        EXPECT_EQ(nlohmann::json::parse(json.out), expected);

        Printed table = decode_printing(c.options);
        ASSERT_EQ(table.result.status, 0) << table.result.error;
        EXPECT_EQ(table.out, c.source + "\n\n" + expected_table);
    }

    // One region asked for: the other is not looked for.
    DecodeOptions ocbb_only = options_for("", mem, {}, 0x2000);
    ocbb_only.json = true;
    Printed one = decode_printing(ocbb_only);
    ASSERT_EQ(one.result.status, 0) << one.result.error;
    const auto j = nlohmann::json::parse(one.out);
    EXPECT_EQ(j["ocsd"]["present"], false);
    EXPECT_EQ(j["ocsd"]["cards"].size(), 0u);
    EXPECT_EQ(j["ocbb"], expected["ocbb"]);
}

// The program itself: the view on standard output, status 0.
TEST_F(Decode, TheProgramPrintsTheTableOrTheJson) {
    const std::vector<std::string> dir = {"decode", dump().string()};
    Program table(dir, *tmp_);
    ASSERT_TRUE(table.started());
    EXPECT_EQ(exit_text(table.finish()), "exit status 0") << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_NE(table.out.find("Management processor view decoded from memory"), std::string::npos) << table.out;
    // The table of a decode carries no handshake statistics, so the word "grants" must not appear.
    EXPECT_EQ(table.out.find("grants"), std::string::npos) << "no handshake statistics in a decode";

    Program json({"decode", dump().string(), "--json"}, *tmp_);
    ASSERT_TRUE(json.started());
    EXPECT_EQ(exit_text(json.finish()), "exit status 0") << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out),
              without_run_statistics(nlohmann::json::parse(read_file(dump() / "mp-view.json"))));
}

TEST_F(Decode, WhatCannotBeDecodedIsNamedWithItsFileAndOffset) {
    const std::string smbios = read_file(dump() / "smbios.bin");
    // Signature offsets in the run's smbios.bin feed the cut cases: "ocs-cut" ends inside the $OCS
    // pointer's address, while "ocb-cut" ends inside the $OCB one after the $OCS pointer, so that
    // case still decodes the OCSD and exits 0.
    const size_t ocs = smbios.find("$OCS"), ocb = smbios.find("$OCB");
    ASSERT_NE(ocs, std::string::npos);
    ASSERT_NE(ocb, std::string::npos);
    ASSERT_LT(ocs, ocb);

    const std::string t = tmp_->string(), mem = physmem().string();
    fs::create_directories(*tmp_ / "empty");
    const fs::path no_smbios = dump_with("no-smbios", std::nullopt);
    // Two hundred zero bytes: a smbios.bin that holds neither signature.
    const fs::path no_signature = dump_with("no-signature", std::string(200, '\0'));
    const fs::path ocs_cut = dump_with("ocs-cut", smbios.substr(0, ocs + 6));
    const fs::path ocb_cut = dump_with("ocb-cut", smbios.substr(0, ocb + 7));
    // Cut at 0x6800, the OCBB instance 3 at 0x6000 (4096 bytes, ending 0x7000) runs past the end;
    // cut at 0x1080, OCSD element 0 at 0x1040 (160 bytes, ending 0x10E0) does too.
    const fs::path cut_in_instance = memory_part("cut-in-instance.bin", 0, 0x6800);
    const fs::path cut_in_element = memory_part("cut-in-element.bin", 0, 0x1080);
    const fs::path tail = memory_part("tail.bin", 0x1000);
    // The usage hint ends only the command-line parse errors checked in the last loop, not the
    // case errors.
    const std::string kUsage = "\nRun with --help for more information.\n";
    const std::string kAddress = " is not an address (decimal, or hex after 0x, at most 64 bits)";

    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
        int status = 2;
    } cases[] = {
        // Dump folders.
        {{"decode", t + "/none"}, t + "/none: cannot open: No such file or directory"},
        {{"decode", mem}, mem + ": not a directory (a dump folder; for a memory image use --image)"},
        {{"decode", t + "/empty"}, t + "/empty: not a dump folder (no physmem.bin in it)"},
        {{"decode", no_smbios.string()}, no_smbios.string() + ": not a dump folder (no smbios.bin in it)"},
        {{"decode", no_signature.string()},
         no_signature.string() +
             "/smbios.bin: holds no \"$OCS\" or \"$OCB\" signature with its address (give --ocsd or --ocbb)"},
        {{"decode", ocs_cut.string()},
         ocs_cut.string() + "/smbios.bin: holds no \"$OCS\" or \"$OCB\" signature with its address (\"$OCS\"" +
             " at offset " + hex(ocs) + " is cut short by the file's end at " + hex(ocs + 6) + ")"},
        // One pointer whole: decoded, with a note about the other.
        {{"decode", ocb_cut.string()},
         ocb_cut.string() + "/smbios.bin: \"$OCB\"" +
             " at offset " + hex(ocb) + " is cut short by the file's end at " + hex(ocb + 7) +
             "; the OCBB is not decoded",
         0},
        // Memory images.
        {{"decode", "--image", t + "/none.bin", "--ocsd", "0x1000"},
         t + "/none.bin: cannot open: No such file or directory"},
        {{"decode", "--image", t, "--ocsd", "0x1000"}, t + ": is a directory, not a memory image"},
        {{"decode", "--image", "/dev/null", "--ocsd", "0x1000"},
         "/dev/null: not a regular file (a memory image is a file)"},
        {{"decode", "--image", mem, "--ocsd", "0x10"}, mem + ": no OCSD header at offset 0x10: its 64 bytes are all zero"},
        {{"decode", "--image", mem, "--ocbb", "0x2004"},
         mem + ": no OCBB header at offset 0x2004: its 16 words do not sum to 0"},
        {{"decode", "--image", tail.string(), "--base", "0x1000", "--ocbb", "0x2004"},
         tail.string() + ": no OCBB header at offset 0x1004 (address 0x2004): its 16 words do not sum to 0"},
        {{"decode", "--image", tail.string(), "--base", "4096", "--ocsd", "0x800"},
         tail.string() + ": OCSD header at address 0x800 lies before the image's base 0x1000"},
        {{"decode", "--image", cut_in_instance.string(), "--ocsd", "0x1000", "--ocbb", "0x2000"},
         cut_in_instance.string() +
             ": cut short: OCBB instance 3 at offset 0x6000 (4096 bytes) runs past the file's end at 0x6800"},
        {{"decode", "--image", cut_in_element.string(), "--ocsd", "0x1000"},
         cut_in_element.string() +
             ": cut short: OCSD element 0 at offset 0x1040 (160 bytes) runs past the file's end at 0x1080"},
        {{"decode", "--image", cut_in_element.string(), "--ocsd", "0x1000", "--ocbb", "0x2000"},
         cut_in_element.string() +
             ": cut short: OCBB header at offset 0x2000 (64 bytes) lies past the file's end at 0x1080"},
        // Usage.
        {{"decode"}, "decode: give a dump folder, or --image FILE with --ocsd or --ocbb"},
        {{"decode", dump().string(), "--image", mem}, "decode: give a dump folder or --image, not both"},
        {{"decode", "--image", mem}, "decode --image: give --ocsd ADDR, --ocbb ADDR or both"},
        {{"decode", dump().string(), "--base", "0x1000"},
         "decode: --base applies to --image only (a dump's physmem.bin starts at address 0)"},
        {{"decode", "--image", mem, "--ocbb", "0"}, "decode: --ocbb: 0 is not a header address (0 means no region)"},
    };
    // Standard error must be exactly one line prefixed with the program's name; a failing case
    // must also print nothing on standard output.
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += " " + a;
        SCOPED_TRACE("orvek-hostsim" + line);
        Program p(c.args, *tmp_);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), "exit status " + std::to_string(c.status));
        EXPECT_EQ(p.err, "orvek-hostsim: " + c.err + "\n");
        if (c.status != 0) {
            EXPECT_EQ(p.out, "");
        }
    }

    // Address texts the command line refuses.
    for (const char *text : {"0x", "12ab", "-1", "1e3", "0x10000000000000000", "18446744073709551616"}) {
        SCOPED_TRACE(text);
        Program p({"decode", "--image", mem, "--ocsd", text}, *tmp_);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(exit_text(p.finish()), "exit status 2");
        EXPECT_EQ(p.err, "--ocsd: \"" + std::string(text) + "\"" + kAddress + kUsage);
    }
}

TEST(DecodeInputs, AddressTextsAndSmbiosPointers) {
    const std::pair<const char *, std::optional<uint64_t>> addresses[] = {
        {"0", 0},
        {"4096", 4096},
        {"010", 10},  // decimal, never octal
        {"0x1000", 0x1000},
        {"0X1f", 0x1F},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"0x1g", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
    };
    // A leading zero stays decimal, and neither a leading space nor a plus sign is accepted; the
    // largest accepted value is UINT64_MAX in either base.
    for (const auto &[text, value] : addresses) EXPECT_EQ(parse_address(text), value) << '"' << text << '"';

    auto bytes = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // The cases expect these eight bytes after a signature to read as 0x2000 and 0x100003000, the
    // address taken low byte first.
    const std::string addr("\x00\x20\x00\x00\x00\x00\x00\x00", 8);
    const std::string other("\x00\x30\x00\x00\x01\x00\x00\x00", 8);
    struct Case {
        const char *name;
        std::string image;
        RegionPointer expected;
    } cases[] = {
        {"after other structures", "\x7f\x04xx$OCB" + addr, {true, false, 4, 0x2000}},
        {"the first of two wins", "$OCB" + other + "$OCB" + addr, {true, false, 0, 0x100003000}},
        {"the other signature only", "$OCS" + addr, {}},
        {"cut inside the address", "..$OCB" + addr.substr(0, 7), {false, true, 2, 0}},
        {"empty image", "", {}},
    };
    // A pointer with fewer than eight address bytes left is reported as cut short at its
    // signature's offset but not found, and an image without "$OCB" gives the default pointer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RegionPointer p = find_region_pointer(bytes(c.image), "$OCB");
        EXPECT_EQ(p.found, c.expected.found);
        EXPECT_EQ(p.cut_short, c.expected.cut_short);
        EXPECT_EQ(p.offset, c.expected.offset);
        EXPECT_EQ(p.address, c.expected.address);
    }
}

}  // namespace
