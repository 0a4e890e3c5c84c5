// The management processor's decoder on hand-built region bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "hostsim/mp_view_format.h"
#include "hostsim/region_decoder.h"
#include "hostsim/mp_test_images.h"

using namespace hostsim;
using mptest::Bytes;
using mptest::InstanceSpec;

namespace {

// --- sensors ---

TEST(MpSensorDecode, StateAndChecksumOfOneSensor) {
    // Each case pairs the bytes of one 32-byte sensor with the bus/device word passed to the
    // decoder, whose low 16 bits hold the bus and high 16 bits the device, as the OCSD walk below
    // builds them; the checksum is judged against that word, not against anything in the sensor
    // bytes.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        // The word the checksum must balance with; handing 0x00010005 to a sensor built for 0x0005
        // makes an otherwise intact sensor fail its checksum while its state stays Present.
        uint32_t bus_device;
        SensorView::State state;
        bool checksum_ok;
    };
    const uint32_t bus5 = 0x0005;
    // The state is judged apart from the checksum: the table expects status 11 as Present, status
    // 8 with reading 0 as Gone, status 3 as Other and 32 zero bytes as Empty, and only the zero
    // sensor and the two perturbed checksums fail.
    const Case cases[] = {
        // Type 1, location 2, thresholds 95/105, status 11, reading 45,
        // count 1 on bus 5 device 0 balance with checksum 0xFFF4FF00.
        {"worked example", mptest::sensor(2, 45, 95, 105, 11, 1, bus5), bus5,
         SensorView::State::Present, true},
        {"checksum one off", mptest::sensor(2, 45, 95, 105, 11, 1, bus5, 1), bus5,
         SensorView::State::Present, false},
        {"checksum of another card's bus/device word", mptest::sensor(2, 45, 95, 105, 11, 1, bus5),
         0x00010005, SensorView::State::Present, false},
        {"sensor gone", mptest::sensor(1, 0, 95, 105, 8, 7, bus5), bus5, SensorView::State::Gone,
         true},
        {"odd status", mptest::sensor(1, 40, 95, 105, 3, 1, bus5), bus5, SensorView::State::Other,
         true},
        {"never written", std::vector<uint8_t>(32, 0), bus5, SensorView::State::Empty, false},
    };
    // Every case is decoded as index 1, so the index check shows the decoder copies the caller's
    // index rather than reading one from the bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SensorView s = decode_sensor(c.bytes, 1, c.bus_device);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.checksum_ok, c.checksum_ok);
        EXPECT_EQ(s.index, 1u);
    }
    // The worked example again, at index 0, to check each decoded field and the checksum value
    // quoted in the comment on the table.
    SensorView s = decode_sensor(mptest::sensor(2, 45, 95, 105, 11, 1, bus5), 0, bus5);
    EXPECT_EQ(s.checksum, 0xFFF4FF00u);
    EXPECT_EQ(s.location, 2u);
    EXPECT_EQ(s.reading, 45u);
    EXPECT_EQ(s.caution_threshold, 95u);
    EXPECT_EQ(s.max_continuous_threshold, 105u);
    EXPECT_EQ(s.config, 2u);
    EXPECT_EQ(s.status, 11u);
    EXPECT_EQ(s.update_count, 1u);
}

// --- OCBB instances: a table of images and what the processor must see ---

struct InstanceCase {
    // Each case builds an image from its layout, lets the optional mutate change its bytes
    // (nullptr keeps the image as built), then hands the decoded view to check.
    const char *name;
    InstanceSpec layout;
    std::function<void(Bytes &)> mutate;
    std::function<void(const OcbCardView &)> check;
};

// Reports each unexpected problem as its own non-fatal failure, so every one of them shows in the
// output, not just the first.
void no_problems(const OcbCardView &v) {
    for (const auto &p : v.problems) ADD_FAILURE() << "unexpected problem: " << p;
}

// Passes as soon as any problem contains the text as a substring; on a miss the failure lists all
// problems, one per line, to show what the decoder said instead.
void expect_problem(const OcbCardView &v, const std::string &text) {
    for (const auto &p : v.problems)
        if (p.find(text) != std::string::npos) return;
    std::string all;
    for (const auto &p : v.problems) all += "\n  " + p;
    ADD_FAILURE() << "no problem containing \"" << text << "\"; problems:" << all;
}

// Abbreviated function template: starts from a default InstanceSpec and applies the lambda to it,
// so a table entry can change one or two fields inline.
InstanceSpec spec_with(auto change) {
    InstanceSpec s;
    change(s);
    return s;
}

TEST(MpInstanceDecode, TableOfInstances) {
    const InstanceCase cases[] = {
        {"untouched instance shows only the card fields",
         spec_with([](InstanceSpec &s) { s.published = false; s.bus = 0x81; s.device = 3; }),
         nullptr,
         [](const OcbCardView &v) {
             // With the instance unpublished the decoder still reads the option-card fields but
             // finds no RBAF, no ETOC and no records, and that is not a problem.
             no_problems(v);
             EXPECT_TRUE(v.readable);
             EXPECT_EQ(v.bus, 0x81);
             EXPECT_EQ(v.device, 3);
             EXPECT_EQ(v.data_access, 0xFFFFFFFFu);
             EXPECT_FALSE(v.rbaf.written);
             EXPECT_FALSE(v.boot_etoc.present);
             EXPECT_FALSE(v.boot_data.has_value());
             EXPECT_FALSE(v.device_record.has_value());
             EXPECT_TRUE(v.port_records.empty());
         }},
        {"published, not yet polled: ETOCs and boot data, empty record slots",
         spec_with([](InstanceSpec &s) { s.polled = false; s.update_state = 4; }), nullptr,
         [](const OcbCardView &v) {
             no_problems(v);
             EXPECT_EQ(v.rbaf.region_update_state, 4);
             // The port ETOC starts at 544 and is 308 bytes long, so the function ETOC at 852 =
             // 544 + 308 follows it directly.
             EXPECT_EQ(v.boot_etoc.entries.size(), 14u);
             EXPECT_EQ(v.boot_etoc.size, 210u);
             EXPECT_EQ(v.device_etoc.size, 56u);
             EXPECT_EQ(v.port_etoc.offset, 544u);
             EXPECT_EQ(v.port_etoc.size, 308u);
             EXPECT_EQ(v.func_etoc.offset, 852u);
             EXPECT_EQ(v.func_etoc.size, 392u);
             EXPECT_EQ(v.func_etoc.header.reserved0, 29);
             // Boot data is present before any poll, while the device, port and function slots
             // exist per port but stay empty.
             ASSERT_TRUE(v.boot_data.has_value());
             EXPECT_FALSE(v.device_record.has_value());
             // Record slots are sized from the ETOCs' instance counts even though none of the
             // records is filled yet.
             ASSERT_EQ(v.port_records.size(), 2u);
             EXPECT_FALSE(v.port_records[0].has_value());
             ASSERT_EQ(v.func_records.size(), 2u);
             EXPECT_FALSE(v.func_records[1].has_value());
         }},
        {"complete card with 2 ports: every field at its offset", InstanceSpec{}, nullptr,
         [](const OcbCardView &v) {
             no_problems(v);
             EXPECT_EQ(v.rbaf.offset_low_priority_data, 1184u);
             EXPECT_EQ(v.rbaf.min_interval_boot_data, 255);
             EXPECT_EQ(v.rbaf.min_interval_low_priority_data, 60);
             EXPECT_EQ(v.rbaf.low_priority_data_flag, 5);
             EXPECT_EQ(v.rbaf.region_update_state, 6);
             ASSERT_TRUE(v.boot_data.has_value());
             const BootDataView &b = *v.boot_data;
             // printable_text trims the padding of the name while the raw field keeps all 40
             // bytes.
             EXPECT_EQ(printable_text(b.product_name), "Orvek 2-port 10GbE");
             EXPECT_EQ(b.product_name.size(), 40u);
             EXPECT_EQ(printable_text(b.serial_number), "SN12345678");
             EXPECT_EQ(b.vendor_id, 0xF3E1);
             EXPECT_EQ(b.device_id, 0x0A01);
             EXPECT_EQ(b.sub_vendor_id, 0xF3E1);
             EXPECT_EQ(b.sub_device_id, 0x0011);
             EXPECT_EQ(printable_text(b.firmware_revision), "fw 7.10.2");
             EXPECT_EQ(b.number_of_ports, 2);
             EXPECT_EQ(b.function_per_port, 1);
             EXPECT_EQ(b.sriov_capable, 1);
             EXPECT_EQ(b.max_number_vf, 0x3F3F);
             EXPECT_EQ(b.max_number_vmq_per_port, 8);
             EXPECT_EQ(b.max_number_vmq_per_pf, 16);
             EXPECT_EQ(b.pcie_bus_number, 5);
             ASSERT_TRUE(v.device_record.has_value());
             EXPECT_EQ(v.device_record->power_reset_state, 2);
             EXPECT_EQ(v.device_record->pcie_bus_rx_utilization, 17);
             EXPECT_EQ(v.device_record->pcie_bus_tx_utilization, 23);
             ASSERT_EQ(v.port_records.size(), 2u);
             ASSERT_TRUE(v.port_records[1].has_value());
             const PortRecordView &p = *v.port_records[1];
             EXPECT_EQ(p.port_id, 1);
             EXPECT_EQ(p.port_speed, 10000u);
             EXPECT_EQ(p.rx_discards, 3u);
             EXPECT_EQ(p.rx_frames, 1001u);
             EXPECT_EQ(p.rx_bytes, 64001u);
             EXPECT_EQ(p.tx_frames, 2001u);
             EXPECT_EQ(p.tx_bytes, 128001u);
             EXPECT_EQ(p.link_status, 1);
             ASSERT_EQ(v.func_records.size(), 2u);
             ASSERT_TRUE(v.func_records[1].has_value());
             const FuncRecordView &f = *v.func_records[1];
             EXPECT_EQ(f.pcie_func_number, 1);
             EXPECT_EQ(printable_text(f.driver_version), "1.2.3");
             // Function 1's address ends in 0x11, while function 0's, checked in the JSON test,
             // ends in 0x10.
             EXPECT_EQ(mac_field_text(f.mac_address), "0a:0b:0c:0d:0e:11");
             EXPECT_EQ(f.mtu_size, 9000);
             EXPECT_EQ(f.lso_max_offload_size, 0x40000u);
             EXPECT_EQ(f.tx_descriptors_queue_size, 512);
             EXPECT_EQ(f.rx_descriptors_queue_size, 1024);
             EXPECT_EQ(f.pci_errors_cap_id, 0x14820001u);
             EXPECT_EQ(f.pci_errors_advanced_cap_control, 0xA0u);
         }},
        {"four ports: records follow the port ETOC's instance count",
         spec_with([](InstanceSpec &s) { s.ports = 4; }), nullptr,
         [](const OcbCardView &v) {
             no_problems(v);
             // With ports set to 4 there are four port records and four function records, each
             // carrying its own index as port id and function number.
             ASSERT_EQ(v.port_records.size(), 4u);
             ASSERT_EQ(v.func_records.size(), 4u);
             for (unsigned i = 0; i < 4; ++i) {
                 ASSERT_TRUE(v.port_records[i].has_value()) << i;
                 EXPECT_EQ(v.port_records[i]->port_id, i);
                 ASSERT_TRUE(v.func_records[i].has_value()) << i;
                 EXPECT_EQ(v.func_records[i]->pcie_func_number, i);
             }
         }},
        {"boot data one byte late is not where the RBAF says",
         InstanceSpec{},
         [](Bytes &in) {
             // Copies the 159-byte boot record, zeroes 160 bytes from its start and writes the
             // copy one byte later, so the RBAF's offset 328 now points at a zero byte and the
             // decoder rejects the header found there instead of searching nearby.
             std::vector<uint8_t> boot(in.b.begin() + mptest::kBootData,
                                       in.b.begin() + mptest::kBootData + 159);
             in.raw(mptest::kBootData, std::vector<uint8_t>(160, 0));
             in.raw(mptest::kBootData + 1, boot);
         },
         [](const OcbCardView &v) {
             EXPECT_FALSE(v.boot_data.has_value());
             expect_problem(v, "boot record 0 at offset 328 has a foreign header");
         }},
        {"RBAF offset other than the layout's",
         InstanceSpec{}, [](Bytes &in) { in.put32(64 + 16, 260); },
         [](const OcbCardView &v) { expect_problem(v, "RBAF OffsetBootData is 260, expected 264"); }},
        {"port record carrying the wrong instance number",
         InstanceSpec{}, [](Bytes &in) { in.put8(mptest::port_offset(1) + 5, 0); },
         [](const OcbCardView &v) {
             // Byte 5 of port record 1 holds its instance number; zeroing it is reported but the
             // record is still decoded, so a problem does not always drop a record.
             expect_problem(v, "port record 1 carries instance number 0");
             EXPECT_TRUE(v.port_records[1].has_value());
         }},
        {"ETOC item of the wrong size changes the record size",
         InstanceSpec{}, [](Bytes &in) { in.put8(mptest::kPortEtoc + 8 + 5, 2); },
         [](const OcbCardView &v) {
             // One byte of the first port ETOC entry changed, so the record size the ETOC
             // describes is one byte larger than the layout's 114 and the decoder says so.
             expect_problem(v, "port ETOC describes a record of 115 bytes, expected 114");
         }},
        {"ETOC entry of another subcode",
         InstanceSpec{}, [](Bytes &in) { in.put8(mptest::kDeviceEtoc + 8 + 1, 0x66 ^ 0x0E); },
         [](const OcbCardView &v) { expect_problem(v, "device ETOC entry 0 names subcode 4"); }},
        {"function records must follow all port records",
         InstanceSpec{},
         [](Bytes &in) {
             // Function record 0 where port record 1 belongs.
             std::vector<uint8_t> func(in.b.begin() + mptest::func_offset(2, 0),
                                       in.b.begin() + mptest::func_offset(2, 0) + 129);
             // Function record 0 is 129 bytes; copying it over port record 1's place puts a
             // function header where a port header is expected, so port record 1 is dropped and
             // port record 1 at 1373, 114 bytes after port record 0, is named.
             in.raw(mptest::port_offset(1), func);
         },
         [](const OcbCardView &v) {
             EXPECT_FALSE(v.port_records[1].has_value());
             expect_problem(v, "port record 1 at offset 1373 has a foreign header");
         }},
    };
    // Each image is decoded as slot 2 at base 0x3000; those two values are echoed into the view
    // whatever the bytes say.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = mptest::instance(c.layout);
        if (c.mutate) c.mutate(in);
        OcbCardView v = decode_ocb_instance(in.b, 2, 0x3000);
        EXPECT_EQ(v.slot, 2u);
        EXPECT_EQ(v.base_address, 0x3000u);
        c.check(v);
    }
}

// Bytes the agent or a hostile header can make up must never lead the
// decoder past what was read.
TEST(MpInstanceDecode, TruncatedAndHostileInstancesStayInBounds) {
    struct Case {
        const char *name;
        // A complete 2-port instance is cut to this many bytes after mutate runs; resize pads with
        // zeros when keep exceeds the image.
        size_t keep;  // bytes of a complete 2-port instance handed over
        std::function<void(Bytes &)> mutate;
        const char *problem;  // null: none expected
    };
    const Case cases[] = {
        {"shorter than the option-card fields", 40, nullptr, "smaller than its option-card fields"},
        {"cut inside the RBAF", 80, nullptr, "too small for a region base address header"},
        {"cut inside the boot ETOC", 200, nullptr, "boot ETOC has no terminator"},
        {"cut inside port record 1", 1400, nullptr, "port record 1 at offset 1373 runs past"},
        {"RBAF offset far past the instance", 0x1000,
         [](Bytes &in) { in.put32(64, 0xFFFFFF00u); }, "boot ETOC at offset"},
        {"port ETOC announcing 255 ports", 0x1000,
         [](Bytes &in) { in.put8(mptest::kPortEtoc + 5, 255); }, nullptr},
        {"ETOC without terminator running to the end", 0x1000,
         [](Bytes &in) {
             // Starting 6 bytes before the boot ETOC's 210-byte end, 14-byte entries are written
             // up to the 0x1000 cut, so no terminator follows and the decoder must stop at the end
             // of the buffer.
             for (size_t off = mptest::kBootEtoc + 210 - 6; off + 14 <= 0x1000; off += 14)
                 in.raw(off, {0x83, 0x62, 0, 0, 0x20, 1, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'});
         },
         "boot ETOC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = mptest::instance(InstanceSpec{});
        if (c.mutate) c.mutate(in);
        // Cutting after mutate means the hostile cases are cut too, and the decoder sees only keep
        // bytes.
        in.b.resize(c.keep);
        OcbCardView v = decode_ocb_instance(in.b, 0, 0);
        if (c.problem) expect_problem(v, c.problem);
        // Whatever counts the header claims, the port records never pass 255 and the boot ETOC
        // entries never pass 256.
        EXPECT_LE(v.port_records.size(), 255u);
        EXPECT_LE(v.boot_etoc.entries.size(), 256u);
    }
}

// --- region walks over a small fake memory ---

struct FakeMemory {
    // 64 KiB of zeroed memory; any region placed beyond it is unreadable.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000, 0);
    PhysRead reader() {
        // The reader captures this, so the FakeMemory must outlive every reader it hands out.
        return [this](uint64_t address, uint8_t *out, size_t length) {
            // Comparing length with the bytes left after address avoids computing address +
            // length: a read ending exactly at 0x10000 succeeds, one byte more fails, and 0xFFF00
            // fails on the first test.
            if (address > bytes.size() || length > bytes.size() - address) return false;
            std::memcpy(out, bytes.data() + address, length);
            return true;
        };
    }
    void put(uint64_t address, const std::vector<uint8_t> &data) {
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(address));
    }
};

// A 64-byte OCSD header: element size 160 at offset 12, array address at 16, request interval at
// 32 and element count at 56, the fields the walks read back.
std::vector<uint8_t> ocsd_header(uint32_t array, uint32_t interval, uint32_t count) {
    Bytes h(64);
    h.put32(12, 160);
    h.put32(16, array);
    h.put32(32, interval);
    h.put32(56, count);
    return h.b;
}

// A 64-byte OCBB header: instance size at 12, a 64-bit buffer address at 16 and instance count at
// 56.
std::vector<uint8_t> ocbb_header(uint64_t buffer, uint32_t size, uint32_t count) {
    Bytes h(64);
    h.put32(12, size);
    h.put64(16, buffer);
    h.put32(56, count);
    return h.b;
}

TEST(MpRegionWalk, OcsdCardsAndSensors) {
    FakeMemory mem;
    // Header at 0x1000 and its array right after the 64-byte header; element 0 is left all zero
    // and is not a problem.
    mem.put(0x1000, ocsd_header(0x1040, 5, 2));
    Bytes e1(160);
    e1.put16(4, 0x07);  // bus 7
    e1.put16(6, 0x01);  // device 1
    // Sensors start at element offset 64 and are 32 bytes each, so sensor 1 sits at 64 + 32; its
    // word 0x00010007 matches the element's bus 7 and device 1, so the checksum holds and sensor 0
    // stays Empty.
    e1.raw(64 + 32, mptest::sensor(2, 51, 90, 100, 11, 4, 0x00010007));
    mem.put(0x1040 + 160, e1.b);

    OcsdView v = decode_ocsd(mem.reader(), 0x1000);
    ASSERT_TRUE(v.present);
    EXPECT_EQ(v.request_interval, 5u);
    ASSERT_EQ(v.cards.size(), 2u);
    EXPECT_EQ(v.cards[1].slot, 1u);
    EXPECT_EQ(v.cards[1].element_address, 0x1040u + 160);
    EXPECT_EQ(v.cards[1].bus, 7);
    EXPECT_EQ(v.cards[1].device, 1);
    EXPECT_EQ(v.cards[1].sensors[0].state, SensorView::State::Empty);
    EXPECT_EQ(v.cards[1].sensors[1].state, SensorView::State::Present);
    EXPECT_TRUE(v.cards[1].sensors[1].checksum_ok);
    EXPECT_EQ(v.cards[1].sensors[1].reading, 51u);
    EXPECT_TRUE(v.problems.empty());
}

TEST(MpRegionWalk, HeadersTheProcessorCannotFollowWhole) {
    struct Case {
        const char *name;
        bool ocsd;
        std::vector<uint8_t> header;
        size_t cards;
        const char *problem;
    };
    // A count of 1000 is cut to 256 cards; an array at 0xFFF00 lies past the 64 KiB so no card is
    // read; an instance size of 0x7FFFFFFF is cut to 1 MiB and both cards are still listed; a
    // buffer near the top of the 64-bit space yields one of three cards; a zero instance size
    // still lists both cards.
    const Case cases[] = {
        {"OCSD count beyond 8-bit slot indices", true, ocsd_header(0x1040, 5, 1000), 256,
         "only the first 256"},
        {"OCSD array past the end of memory", true, ocsd_header(0xFFF00, 5, 2), 0,
         "OCSD element 0 unreadable"},
        {"OCBB instance size beyond any card", false, ocbb_header(0x3000, 0x7FFFFFFF, 2), 2,
         "only the first 1048576 bytes"},
        {"OCBB buffer at the top of the address space", false,
         ocbb_header(0xFFFFFFFFFFFFF000ull, 0x1000, 3), 1, "lies past the end of memory"},
        {"OCBB zero instance size", false, ocbb_header(0x3000, 0, 2), 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeMemory mem;
        mem.put(0x1000, c.header);
        std::vector<std::string> problems;
        size_t cards;
        if (c.ocsd) {
            OcsdView v = decode_ocsd(mem.reader(), 0x1000);
            problems = v.problems;
            cards = v.cards.size();
        } else {
            OcbbView v = decode_ocbb(mem.reader(), 0x1000);
            problems = v.problems;
            cards = v.cards.size();
        }
        EXPECT_EQ(cards, c.cards);
        if (c.problem) {
            bool found = false;
            // The same substring search as expect_problem, over the bare list the OCSD or OCBB
            // view gave.
            for (const auto &p : problems) found = found || p.find(c.problem) != std::string::npos;
            EXPECT_TRUE(found) << "missing problem: " << c.problem;
        }
    }
}

TEST(MpRegionWalk, OcbbInstancesByIndex) {
    FakeMemory mem;
    mem.put(0x2000, ocbb_header(0x3000, 0x1000, 3));
    // Instances lie at buffer + size * index: 0x3000, 0x4000 and 0x5000; the third is left as
    // zeros.
    mem.put(0x3000, mptest::instance(spec_with([](InstanceSpec &s) {
                        s.published = false;
                        s.bus = 1;
                    })).b);
    mem.put(0x4000, mptest::instance(spec_with([](InstanceSpec &s) { s.bus = 9; })).b);

    OcbbView v = decode_ocbb(mem.reader(), 0x2000);
    ASSERT_TRUE(v.present);
    ASSERT_EQ(v.cards.size(), 3u);
    EXPECT_EQ(v.cards[0].bus, 1);
    EXPECT_FALSE(v.cards[0].rbaf.written);
    EXPECT_EQ(v.cards[1].base_address, 0x4000u);
    EXPECT_EQ(v.cards[1].bus, 9);
    EXPECT_TRUE(v.cards[1].boot_data.has_value());
    EXPECT_TRUE(v.cards[1].problems.empty());
    EXPECT_EQ(v.cards[2].base_address, 0x5000u);

    // A header address of 0 gives a view that is not present.
    EXPECT_FALSE(decode_ocbb(mem.reader(), 0).present);
    // An address past the fake memory gives an absent view with exactly one problem.
    OcbbView unreadable = decode_ocbb(mem.reader(), 0xFFFFFF);
    EXPECT_FALSE(unreadable.present);
    EXPECT_EQ(unreadable.problems.size(), 1u);
}

// --- presentation ---

TEST(MpViewFormat, TextFieldsAndMacs) {
    // Trailing spaces and NULs are trimmed, an inner NUL becomes a dot, and each byte outside
    // printable ASCII becomes a dot, so the two-byte UTF-8 letter shows as two dots.
    const std::pair<std::string, std::string> texts[] = {
        {"Orvek                ", "Orvek"},
        {std::string("1.2.3\0\0\0", 8), "1.2.3"},
        {std::string("a\0b ", 4), "a.b"},
        {"caf\xC3\xA9", "caf.."},
        {"", ""},
    };
    for (const auto &[raw, shown] : texts) EXPECT_EQ(printable_text(raw), shown);

    // An 8-byte MAC field with two leading zero bytes shows as six octets; an empty field shows as
    // a dash.
    EXPECT_EQ(mac_field_text({0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}), "0a:0b:0c:0d:0e:0f");
    EXPECT_EQ(mac_field_text({}), "-");
    // Bytes in the two leading positions mean the address was packed wrongly.
    EXPECT_EQ(mac_field_text({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 0}), "0a:0b:0c:0d:0e:0f:00:00");
}

TEST(MpViewFormat, JsonAndTableShowCardByCard) {
    FakeMemory mem;
    // One OCSD card on bus 5, device 0, with sensor 0 filled and sensor 1 left zero, and one OCBB
    // instance for the same card.
    mem.put(0x1000, ocsd_header(0x1040, 5, 1));
    Bytes e(160);
    e.put16(4, 0x05);
    e.raw(64, mptest::sensor(1, 40, 95, 105, 11, 3, 0x0005));
    mem.put(0x1040, e.b);
    mem.put(0x2000, ocbb_header(0x3000, 0x1000, 1));
    Bytes in = mptest::instance(InstanceSpec{});
    // Byte 8 of the boot record is the product name's first byte, as the ".rvek" expected below
    // shows; a lone 0xFF is not valid UTF-8.
    in.put8(mptest::kBootData + 8, 0xFF);  // a byte JSON text cannot carry as is
    mem.put(0x3000, in.b);

    MpView view;
    view.host_time_ms = 10250;
    view.ocsd = decode_ocsd(mem.reader(), 0x1000);
    view.ocbb = decode_ocbb(mem.reader(), 0x2000);
    view.sensor_tracks.resize(1);
    // Tracking for card 0, sensor 0 is merged into that sensor's JSON object next to the decoded
    // fields.
    view.sensor_tracks[0][0].updates_seen = 3;
    view.sensor_tracks[0][0].checks = 3;
    view.ocbb.cards[0].semaphore.grants = 2;

    nlohmann::ordered_json j = mp_view_to_json(view);
    std::string text = j.dump(2);  // throws on invalid UTF-8
    // Parsing the dump back checks the values as a reader of the JSON would see them, after the
    // unprintable byte became a dot.
    auto back = nlohmann::json::parse(text);
    EXPECT_EQ(back["host_time_ms"], 10250);
    EXPECT_EQ(back["ocsd"]["cards"][0]["sensors"][0]["reading"], 40);
    EXPECT_EQ(back["ocsd"]["cards"][0]["sensors"][0]["checksum_ok"], true);
    EXPECT_EQ(back["ocsd"]["cards"][0]["sensors"][0]["updates_seen"], 3);
    EXPECT_EQ(back["ocsd"]["cards"][0]["sensors"][1]["state"], "empty");
    const auto &card = back["ocbb"]["cards"][0];
    EXPECT_EQ(card["boot_data"]["product_name"], ".rvek 2-port 10GbE");
    // Identifiers are written as hexadecimal strings, not numbers.
    EXPECT_EQ(card["boot_data"]["vendor_id"], "0xF3E1");
    EXPECT_EQ(card["semaphore"]["grants"], 2);
    EXPECT_EQ(card["port_records"].size(), 2u);
    EXPECT_EQ(card["func_records"][0]["mac_address"], "0a:0b:0c:0d:0e:10");
    EXPECT_EQ(card["rbaf"]["RegionUpdateState"], 6);

    std::string table = mp_view_table(view);
    // host_time_ms 10250 is shown as 10.250 seconds.
    EXPECT_NE(table.find("host time 10.250 s"), std::string::npos) << table;
    // One block for the card, holding both its sensors and its OCBB data.
    EXPECT_EQ(table.find("Card bus 0x05 device 0x00"), table.rfind("Card bus 0x05 device 0x00"));
    EXPECT_NE(table.find("present"), std::string::npos) << table;
    EXPECT_NE(table.find("Serial:   SN12345678"), std::string::npos) << table;
    EXPECT_NE(table.find("Firmware: fw 7.10.2"), std::string::npos) << table;
    EXPECT_NE(table.find("f3e1:0a01 subsystem f3e1:0011"), std::string::npos) << table;
    // A clean decode prints no problem marker.
    EXPECT_EQ(table.find("PROBLEM"), std::string::npos) << table;
}

}  // namespace

namespace {

// What the processor counted is shown in both forms, and the decode tells
// where each record lies (the counts set writes against those places).
TEST(MpViewFormat, UpdateCountsAndOutsideWritesInJsonAndTable) {
    FakeMemory mem;
    mem.put(0x2000, ocbb_header(0x3000, 0x1000, 1));
    mem.put(0x3000, mptest::instance(InstanceSpec{}).b);
    MpView view;
    view.ocbb = decode_ocbb(mem.reader(), 0x2000);
    ASSERT_EQ(view.ocbb.cards.size(), 1u);
    OcbCardView &card = view.ocbb.cards[0];
    // The decode records each record's offset within its instance, the places against which writes
    // are counted.
    EXPECT_EQ(card.boot_data->offset, mptest::kBootData);
    EXPECT_EQ(card.device_record->offset, mptest::kLpData);
    EXPECT_EQ(card.port_records[1]->offset, mptest::port_offset(1));
    EXPECT_EQ(card.func_records[1]->offset, mptest::func_offset(2, 1));

    struct Case {
        const char *name;
        uint32_t outside;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"clean", 0,
         {"Agent writes outside a granted window: none",
          "Updates at releases: boot 1 (last 0.050 s), port 3 (last 120.050 s), function 3 (last "
          "120.050 s), device 0"}},
        {"outside writes", 2,
         {"Agent writes outside a granted window: 2, the latest at 61.250 s changing offset 1267"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each kind holds a count and the time of its last update in ms; the device's {0, -1}
        // means never updated, and the table then shows no time for it.
        card.record_updates = RecordUpdateCounts{{1, 50}, {3, 120050}, {3, 120050}, {0, -1}};
        card.semaphore.writes_outside_window = c.outside;
        // -1 stands for no outside write, and the offset is 0 then.
        card.semaphore.last_outside_write_ms = c.outside ? 61250 : -1;
        card.semaphore.last_outside_write_offset = c.outside ? 1267 : 0;

        // Round-tripping through dump and parse compares the values as plain JSON.
        auto j = nlohmann::json::parse(mp_view_to_json(view).dump());
        const auto &jc = j["ocbb"]["cards"][0];
        EXPECT_EQ(jc["record_updates"]["boot"]["count"], 1);
        EXPECT_EQ(jc["record_updates"]["port"]["last_ms"], 120050);
        EXPECT_EQ(jc["record_updates"]["function"]["count"], 3);
        EXPECT_EQ(jc["record_updates"]["device"]["last_ms"], -1);
        EXPECT_EQ(jc["semaphore"]["writes_outside_window"], c.outside);
        EXPECT_EQ(jc["semaphore"]["last_outside_write_offset"], c.outside ? 1267 : 0);

        std::string table = mp_view_table(view);
        for (const auto &line : c.lines) EXPECT_NE(table.find(line), std::string::npos) << table;
        // Every MAC of a function record, the device record's utilisations.
        EXPECT_NE(table.find("0a:0b:0c:0d:0e:11"), std::string::npos) << table;
        EXPECT_NE(table.find("PCIe utilisation rx 17 tx 23"), std::string::npos) << table;
        EXPECT_NE(table.find("Capabilities: ports 2, functions per port 1, SR-IOV 1, max VF 0x3F3F"),
                  std::string::npos)
            << table;
    }
}

}  // namespace
