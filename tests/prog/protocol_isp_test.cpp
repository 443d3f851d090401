// In-system serial protocol: the bit-level shape of a byte, the synchronisation, and the
// instructions of each operation as the chip decodes them from MOSI.
#include <algorithm>

#include "prog_fixture.h"

namespace {

using Seq = std::vector<BusEvent>;

// A clock map as chips.cfg gives it: the CKSEL bits, the CKDIV8 bit (-1: none), and the clock in
// kHz of each code that selects one on the chip.
void set_clock_map(DeviceEntry& e, uint8_t cksel, int ckdiv8,
                   std::initializer_list<std::pair<int, uint16_t>> clocks) {
    e.cksel_mask = cksel;
    e.ckdiv8_mask = ckdiv8 < 0 ? 0 : static_cast<uint8_t>(1u << ckdiv8);
    std::fill(std::begin(e.clock_khz), std::end(e.clock_khz), 0);
    for (auto [code, khz] : clocks)
        e.clock_khz[code] = khz;
}

class IspTest : public ProgTest {
  protected:
    void SetUp() override {
        ProgTest::SetUp();
        use_mode(ISP);
        bus.answer = [](uint16_t) -> uint8_t { return 0; };
    }
    std::string sent() const { return to_string(decode_isp(bus.events)); }
    int sck_edges() const {
        int edges = 0;
        uint8_t r9 = 0;
        for (const BusEvent& e : bus.events) {
            if (e.kind != 'c' || (e.value >> 8) != 0x09) continue;
            uint8_t now = static_cast<uint8_t>(e.value);
            edges += !(r9 & 1) && (now & 1);
            r9 = now;
        }
        return edges;
    }
    // MISO answers every receive with the chip's Programming Enable echo.
    void chip_in_step() {
        bus.answer = [](uint16_t) -> uint8_t { return 0; };
        answer_bytes(std::deque<uint8_t>(400, 0x53));
    }
};

TEST_F(IspTest, PowerSequences) {
    set_clock_map(chip, 0x0F, -1, {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}});
    chip_in_step();
    power_up();
    // RESET high for a phase of the slowest clock the chip may have (1 MHz 10 % slow: more than
    // two cycles), then 20 ms and its margin.
    Seq head{cmd(0x8589), cmd(0x8780),   cmd(0x830E), cmd(0x0F80),
             cmd(0x0904), wait_ns(2224), cmd(0x0900), wait_ns(22000000)};
    ASSERT_GT(bus.events.size(), head.size());
    EXPECT_EQ(to_string(Seq(bus.events.begin(), bus.events.begin() + head.size())),
              to_string(head));
    // Connected, the chip's clock fuses are read to set the SCK phase.
    EXPECT_EQ(sent(), "AC 53 00 00 | 50 00 00 00 | ");
    // Without a clock map there is nothing to read them for.
    set_clock_map(chip, 0, -1, {});
    bus.clear();
    chip_in_step();
    power_up();
    EXPECT_EQ(sent(), "AC 53 00 00 | ");

    bus.clear();
    power_down();
    EXPECT_EQ(to_string(bus.events), to_string(Seq{cmd(0x0904), cmd(0x0F00)}));
}

TEST_F(IspTest, SynchronisationAttemptsAndExtraClocks) {
    // Never in step: at phases safe for the slowest clock the chip may have, eight frames, each
    // after a RESET pulse: two attempts and a signature read in each, the frame moved by one SCK
    // pulse more each time (0 to 7), so that a chip in step is never fed a moved frame.
    EXPECT_EQ(isp_enter(), 1);
    EXPECT_EQ(bus.count_cmd(0x0200), 8 * 3 * 8);
    EXPECT_EQ(sck_edges(), 8 * 3 * 32 + 28);
    EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(22000000)), 8);

    struct Case {
        std::deque<uint8_t> answers; // the receives: echoes, and the signature after two
        int edges;
    } cases[] = {
        {{0x53}, 32},
        {{0x00, 0x53}, 64},
        {{0x00, 0x00, 0x00, 0x53}, 4 * 32 + 1},       // after a RESET, the frame moved by one
        {{0x00, 0x00, 0x00, 0x00, 0x53}, 5 * 32 + 1}, // its second attempt
        {{0x00, 0x00, 0x1E}, 3 * 32},                 // silent, but in step
    };
    for (const Case& c : cases) {
        bus.clear();
        answer_bytes(c.answers);
        EXPECT_EQ(isp_enter(), 0) << "after " << c.answers.size() << " receives";
        EXPECT_EQ(sck_edges(), c.edges) << "after " << c.answers.size() << " receives";
    }

    // A chip in step whose echoes and signature a flaky MISO hides: the next frame comes only
    // after a RESET pulse, which ends programming mode, never right after its instructions.
    bus.clear();
    answer_bytes({0x00, 0x00, 0x00, 0x53});
    EXPECT_EQ(isp_enter(), 0);
    auto signature_read = std::find(bus.events.begin(), bus.events.end(), wait_ns(22000000));
    ASSERT_NE(signature_read, bus.events.end());
    auto next_reset = std::find(signature_read + 1, bus.events.end(), cmd(0x0904));
    ASSERT_NE(next_reset, bus.events.end());
    EXPECT_EQ(std::count_if(signature_read, next_reset,
                            [](const BusEvent& e) { return e == cmd(0x0901) || e == cmd(0x0903); }),
              3 * 8 * 4);

    // A chip that echoes nothing (the AT90S1200): one Programming Enable, never a framing move.
    bus.clear();
    chip.isp_no_echo = true;
    EXPECT_EQ(isp_enter(), 0);
    EXPECT_EQ(sent(), "AC 53 00 00 | ");
    chip.isp_no_echo = false;

    // power_up drops a failed synchronisation.
    bus.clear();
    bus.answer = [](uint16_t) -> uint8_t { return 0; };
    power_up();
    EXPECT_EQ(bus.count_cmd(0x0200), 8 * 3 * 8);

    // A forced phase is the one every level holds.
    bus.clear();
    isp_force_phase(3);
    EXPECT_EQ(isp_enter(), 1);
    EXPECT_GE(std::count(bus.events.begin(), bus.events.end(), wait_ns(3000)), 8 * 3 * 56);
}

// The phase follows the clock that the low fuse selects, at the slowest it may run: more than
// two of its cycles (three from 12 MHz), on the board's clock after the write that makes the
// level, whatever the write takes.
TEST_F(IspTest, PhaseFromTheClockFuses) {
    struct Case {
        const char* chip;
        uint8_t low;
        uint32_t phase_ns;
    } cases[] = {
        {"tiny13", 0x6A, 1853},     // 9.6 MHz / 8, calibrated: 10 % slow
        {"tiny13", 0x7B, 20835},    // 128 kHz, uncalibrated: 25 % slow
        {"tiny13", 0x6B, 166668},   // 16 kHz
        {"tiny85", 0xE4, 20835},    // 128 kHz
        {"mega328P", 0xE3, 20835},  // 128 kHz
        {"mega8", 0xE1, 2224},      // 1 MHz
        {"mega328P", 0xE0, 166668}, // an external clock: the phase that connected stays
    };
    auto map_of = [this](std::string_view name) {
        if (name == "tiny13") set_clock_map(chip, 0x03, 4, {{1, 4800}, {2, 9600}, {3, 128}});
        if (name == "tiny85")
            set_clock_map(chip, 0x0F, 7, {{1, 16000}, {2, 8000}, {3, 6400}, {4, 128}});
        if (name == "mega328P") set_clock_map(chip, 0x0F, 7, {{2, 8000}, {3, 128}});
        if (name == "mega8")
            set_clock_map(chip, 0x0F, -1, {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.low));
        map_of(c.chip);
        bus.clear();
        answer_bytes({0x53, c.low});
        power_up();
        bus.clear();
        read_byte(MEM_SIGNATURE, 0);
        // The 16 levels of each of the three bytes sent, the 8 high ones of the one received.
        EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(c.phase_ns)), 56);
    }
}

TEST_F(IspTest, ReadInstructions) {
    for (uint32_t i = 0; i < 3; ++i)
        read_byte(MEM_SIGNATURE, i);
    EXPECT_EQ(sent(), "30 00 00 00 | 30 00 01 00 | 30 00 02 00 | ");

    struct Case {
        MemKind kind;
        uint32_t address;
        const char* expected;
    } cases[] = {
        {MEM_FLASH, 3, "28 00 01 00 | "},
        {MEM_FLASH, 0x1FE, "20 00 FF 00 | "},
        {MEM_FLASH, 0x20000, "20 00 00 00 | "}, // no extended byte for a chip of 8 KiB
        {MEM_EEPROM, 0x1A5, "A0 01 A5 00 | "},
        {MEM_CALIBRATION, 3, "38 00 03 00 | "},
        {MEM_FUSE, 0, "50 00 00 00 | "},
        {MEM_FUSE, 1, "58 08 00 00 | "},
        {MEM_FUSE, 2, "50 08 00 00 | "},
        {MEM_FUSE, 3, "58 00 00 00 | "},
        {MEM_FUSE, 4, ""},
        {MEM_FLASH_FORCED, 0, ""},
    };
    for (const Case& c : cases) {
        bus.clear();
        read_byte(c.kind, c.address);
        EXPECT_EQ(sent(), c.expected) << "kind " << c.kind << " address " << c.address;
    }

    chip = make_chip("mega2560", 0x40000, 256, 4096, 8);
    walk_up_to(MEM_FLASH, 0x1FFFF);
    read_byte(MEM_FLASH, 0x1FFFF);
    read_byte(MEM_FLASH, 0x20000);
    read_byte(MEM_FLASH, 0x20001);
    EXPECT_EQ(sent(), "28 FF FF 00 | 4D 00 01 00 | 20 00 00 00 | 4D 00 01 00 | 28 00 00 00 | ");
}

TEST_F(IspTest, FuseReadsFollowTheFuseProtocol) {
    chip.fuse_mask[0] = 0x3F;
    chip.fuse_default[0] = 0xDA;
    chip.fuse_default[1] = 0x11;
    struct Case {
        uint16_t protocol;
        int index;
        uint8_t raw;
        uint8_t result;
        const char* expected;
    } cases[] = {
        {0, 1, 0x00, 0xDA, ""}, // the first default byte for every fuse index
        {0, 3, 0x00, 0xFF, ""},
        {1, 0, 0x15, 0xD5, "58 00 00 00 | "},
        {1, 3, 0x80, 0xFB, "58 00 00 00 | "},
        {2, 2, 0x15, 0x15, "50 08 00 00 | "},
    };
    for (const Case& c : cases) {
        bus.clear();
        chip.fuse_protocol = c.protocol;
        answer_bytes({c.raw});
        EXPECT_EQ(read_byte(MEM_FUSE, c.index), c.result)
            << "protocol " << c.protocol << " index " << c.index;
        EXPECT_EQ(sent(), c.expected) << "protocol " << c.protocol << " index " << c.index;
    }
}

TEST_F(IspTest, FuseAndLockWriteForms) {
    struct Case {
        uint16_t protocol;
        int index;
        uint8_t value;
        const char* expected;
    } cases[] = {
        {2, 0, 0xFF, "AC BF 00 00 | "},
        {3, 0, 0xFF, "AC A0 00 FF | "},
        // SPIEN (bit 5) programmed, as on every chip that answers in ISP: the old form
        // still needs its fixed 101 in the second byte.
        {2, 0, 0xDA, "AC BA 00 00 | "},
        {1, 0, 0xDE, "AC BE 00 00 | "},
        {4, 1, 0xD9, "AC A8 00 D9 | "},
        {1, 2, 0xFD, "AC A4 00 FD | "},
        {3, 3, 0xFC, "AC FC 00 00 | "},
        {0, 3, 0x06, "AC E6 00 00 | "},
        {4, 3, 0xFC, "AC E0 00 FC | "},
        {4, 4, 0x00, ""},
    };
    // A chip that cannot be asked whether the write is done gets a fixed time.
    chip.isp_no_rdy_bsy = true;
    for (const Case& c : cases) {
        bus.clear();
        chip.fuse_protocol = c.protocol;
        EXPECT_EQ(write_fuse(c.index, c.value), 0);
        EXPECT_EQ(sent(), c.expected) << "protocol " << c.protocol << " index " << c.index;
        EXPECT_EQ(bus.events.back(), wait_ns(20000000));
    }
    // One that can is asked with Poll RDY/BSY until it is done, up to tWD_FUSE, 4.5 ms, and
    // its margin; a chip still busy then fails the write.
    chip.isp_no_rdy_bsy = false;
    chip.fuse_protocol = 4;
    bus.clear();
    answer_bytes({0x01, 0x01, 0x00});
    EXPECT_EQ(write_fuse(1, 0xD9), 0);
    EXPECT_EQ(sent(), "AC A8 00 D9 | F0 00 00 00 | F0 00 00 00 | F0 00 00 00 | ");
    bus.clear();
    bus.answer = [](uint16_t word) -> uint8_t { return ((word >> 8) & 0x0F) == 2 ? 1 : 0; };
    const uint64_t start = board_now_ns();
    EXPECT_EQ(write_fuse(1, 0xD9), 1);
    EXPECT_GE(board_now_ns() - start, 4950000u);
    bus.answer = [](uint16_t) -> uint8_t { return 0; };

    // On a slow clock a poll is a good part of the write's time: the first one is asked so that
    // its answer, fixed with its third byte, comes at tWD_FUSE, not up to a whole poll after it.
    // At 22 us a level (the 128 kHz oscillator) a poll takes 1.408 ms, its three bytes 1.056 ms;
    // at 5 us, 0.32 ms, the chip is asked at once.
    for (uint16_t phase : {5, 22}) {
        SCOPED_TRACE(phase);
        isp_force_phase(phase);
        bus.clear();
        EXPECT_EQ(write_fuse(1, 0xD9), 0);
        EXPECT_EQ(sent(), "AC A8 00 D9 | F0 00 00 00 | ");
        EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(4500000 - 1056000)),
                  phase == 22 ? 1 : 0);
    }
    isp_force_phase(0);

    // A chip whose fuses cannot be read serially cannot have them written that way either:
    // the write fails instead of being reported as done, and nothing is sent.
    chip.fuse_protocol = 0;
    for (int index = 0; index < 3; ++index) {
        bus.clear();
        EXPECT_EQ(write_fuse(index, 0xDE), 1) << "index " << index;
        EXPECT_TRUE(bus.events.empty()) << "index " << index;
    }
}

// The shipped entries of the chips whose serial fuse instructions fix SPIEN at 1 or leave it
// out of the read: ISP sends those bits as 1 and reads them as 1, from the chip data; chips
// without such bits, and the high-voltage writes, send the value as asked.
TEST_F(IspTest, SerialFuseBitsFixedOrUnreportedByTheChipData) {
    struct ShippedTable {
        std::string saved = data_dir;
        ShippedTable() { data_dir = QORP_SOURCE_DIR "/data/"; }
        ~ShippedTable() {
            device = nullptr;
            free_dev_list();
            data_dir = saved;
        }
    } table;
    ASSERT_EQ(fill_dev_list(), 0);
    auto select = [](const char* name) {
        device = nullptr;
        return find_device(name) == 0;
    };
    struct Write {
        const char* chip;
        int index;
        uint8_t value;
        const char* expected;
    } writes[] = {
        {"mega161", 0, 0xDA, "AC A0 00 FA | "}, // SPIEN, and the unused bits 7 and 3
        {"mega163", 0, 0xD2, "AC A0 00 F2 | "},
        {"mega163", 1, 0x01, "AC A8 00 F9 | "},
        {"mega323", 1, 0x9F, "AC A8 00 BF | "},
        {"mega323", 0, 0xC2, "AC A0 00 F2 | "},
        {"mega16", 1, 0x99, "AC A8 00 99 | "},
        {"mega163", 3, 0xC0, "AC E0 00 C0 | "}, // the lock byte has no such bits
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(std::string(w.chip) + " fuse " + std::to_string(w.index));
        ASSERT_TRUE(select(w.chip));
        bus.clear();
        EXPECT_EQ(write_fuse(w.index, w.value), 0);
        // The write itself; a chip with Poll RDY/BSY is asked after it.
        auto instructions = decode_isp(bus.events);
        instructions.resize(1);
        EXPECT_EQ(to_string(instructions), w.expected);
    }

    struct Read {
        const char* chip;
        int index;
        uint8_t raw;
        uint8_t result;
    } reads[] = {
        {"mega163", 0, 0x00, 0x30}, {"mega163", 1, 0x00, 0xF0}, {"mega163", 3, 0x00, 0x00},
        {"mega323", 1, 0x8F, 0xBF}, {"mega161", 0, 0x5A, 0xDA}, {"mega16", 1, 0x00, 0x00},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(std::string(r.chip) + " fuse " + std::to_string(r.index));
        ASSERT_TRUE(select(r.chip));
        bus.clear();
        answer_bytes({r.raw});
        EXPECT_EQ(read_byte(MEM_FUSE, r.index), r.result);
        EXPECT_EQ(decode_isp(bus.events).size(), 1u);
    }

    ASSERT_TRUE(select("mega161"));
    use_mode(PAR);
    bus.clear();
    bus.answer = [](uint16_t) -> uint8_t { return 0x01; }; // always ready
    EXPECT_EQ(write_fuse(0, 0xDA), 0);
    std::vector<std::string> loads = decode_par(bus.events);
    EXPECT_NE(std::find(loads.begin(), loads.end(), "L1:DA"), loads.end())
        << "the parallel write keeps SPIEN as asked";
}

TEST_F(IspTest, ByteWritesPollUnlessReadBackCannotTell) {
    EXPECT_EQ(write_byte(MEM_FLASH, 0x10, 0xFF), 0);
    EXPECT_TRUE(bus.events.empty());

    // The third read-back shows the written byte.
    answer_bytes({0x00, 0xFF, 0xCC});
    EXPECT_EQ(write_byte(MEM_FLASH, 0x205, 0xCC), 0);
    EXPECT_EQ(sent(), "48 01 02 CC | 28 01 02 00 | 28 01 02 00 | 28 01 02 00 | ");

    // A byte that never reads back fails once the datasheet's longest write time, 9 ms and its
    // margin, has passed on the board's clock, however few reads fitted into it.
    bus.clear();
    bus.answer = [](uint16_t) -> uint8_t { return 0; };
    const uint64_t start = board_now_ns();
    EXPECT_EQ(write_byte(MEM_EEPROM, 0x05, 0xCC), 1);
    const uint64_t took = board_now_ns() - start;
    EXPECT_GE(took, 9900000u);
    EXPECT_LT(took, 9900000u + 200000);

    // A write the byte's read-back cannot confirm waits the datasheet time; then Poll RDY/BSY
    // must say ready, or, on a chip without it, the chip must take Programming Enable again once
    // the memory is written.
    struct Case {
        const char* name;
        uint16_t poll_value;
        MemKind kind;
        uint8_t value;
        uint16_t wait;
        bool no_readback = false; // the AT90S1200's writes do not read back as busy
    } waited[] = {
        {"mega8", 0x7F, MEM_EEPROM, 0x80, 9}, // NOT value is the busy value
        {"mega8", 0x7F, MEM_EEPROM, 0x7F, 9},          {"mega8", 0xCC, MEM_FLASH, 0xCC, 5},
        {"90S1200", 0x1FF, MEM_EEPROM, 0x12, 9, true}, {"90S1200", 0x1FF, MEM_FLASH, 0x12, 5, true},
        {"mega8", 0xFF, MEM_FLASH_FORCED, 0xFF, 5},
    };
    for (const Case& c : waited) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        bus.clear();
        bus.answer = [](uint16_t) -> uint8_t { return 0; };
        chip.isp_no_readback = c.no_readback;
        chip.isp_no_rdy_bsy = c.no_readback;
        chip.poll_value = c.poll_value;
        EXPECT_EQ(write_byte(c.kind, 0x40, c.value), 0);
        auto wait = std::find(bus.events.begin(), bus.events.end(), wait_ns(c.wait * 1100000u));
        ASSERT_NE(wait, bus.events.end());
        EXPECT_EQ(to_string(decode_isp(Seq(wait, bus.events.end()))),
                  c.no_readback ? "" : "F0 00 00 00 | ");
        bus.clear();
        chip_in_step();
        EXPECT_EQ(confirm_writes(), 0);
        EXPECT_EQ(sent(), c.no_readback ? "AC 53 00 00 | " : "");
    }
    chip.isp_no_rdy_bsy = false;
    // A chip that stays busy: RDY/BSY never says ready, or Programming Enable is not echoed.
    bus.clear();
    chip.poll_value = 0x7F;
    bus.answer = [](uint16_t) -> uint8_t { return 1; };
    EXPECT_EQ(write_byte(MEM_EEPROM, 0x40, 0x7F), 1);
    chip.isp_no_rdy_bsy = true;
    bus.answer = [](uint16_t) -> uint8_t { return 0; };
    EXPECT_EQ(write_byte(MEM_EEPROM, 0x40, 0x7F), 0);
    EXPECT_EQ(confirm_writes(), 1);
    EXPECT_EQ(confirm_writes(), 0) << "confirmed twice";
    chip.isp_no_rdy_bsy = false;

    // A poll value above 0xFF matches no byte, so even 0xFF is read back; a forced 0xFF
    // is confirmed at once without any read instruction.
    chip.isp_no_readback = false;
    chip.poll_value = 0x1FF;
    bus.clear();
    answer_bytes({0xFF});
    EXPECT_EQ(write_byte(MEM_EEPROM, 0x40, 0xFF), 0);
    EXPECT_EQ(sent(), "C0 00 40 FF | A0 00 40 00 | ");
    bus.clear();
    EXPECT_EQ(write_byte(MEM_FLASH_FORCED, 0, 0xFF), 0);
    EXPECT_EQ(sent(), "40 00 00 FF | ");
}

// Page writes are polled on the first byte that can show the end of the write.
TEST_F(IspTest, PageWrites) {
    chip = make_chip("mega8", 8192, 4, 512, 4);
    const uint8_t data[4] = {0xFF, 0x22, 0x33, 0x44};
    answer_bytes({0xFF, 0x22});
    EXPECT_EQ(write_page(MEM_FLASH, 0x204, data), 0);
    EXPECT_EQ(sent(), "40 01 02 FF | 48 01 02 22 | 40 01 03 33 | 48 01 03 44 | 4C 01 02 00 | "
                      "28 01 02 00 | 28 01 02 00 | ");

    // The byte polled has the most bits apart from the busy 0xFF: one misread bit cannot
    // make it.
    const uint8_t mixed[4] = {0xFE, 0x80, 0x00, 0xF0};
    bus.clear();
    answer_bytes({0x00});
    EXPECT_EQ(write_page(MEM_FLASH, 0x204, mixed), 0);
    EXPECT_EQ(decode_isp(bus.events).back(), (std::vector<uint8_t>{0x20, 0x01, 0x03, 0x00}));

    // A page that never reads back fails after the datasheet time and its margin.
    bus.clear();
    bus.answer = [](uint16_t) -> uint8_t { return 0; };
    const uint64_t start = board_now_ns();
    EXPECT_EQ(write_page(MEM_FLASH, 0x204, data), 1);
    EXPECT_GE(board_now_ns() - start, 5500000u);

    // Nothing but 0xFF and the busy value: the datasheet time and its margin, then Poll RDY/BSY.
    const uint8_t unpollable[4] = {0xFF, 0x7F, 0xFF, 0x7F};
    chip.poll_value = 0x7F;
    bus.clear();
    EXPECT_EQ(write_page(MEM_FLASH, 0x204, unpollable), 0);
    auto waited = std::find(bus.events.begin(), bus.events.end(), wait_ns(5500000));
    ASSERT_NE(waited, bus.events.end());
    EXPECT_EQ(to_string(decode_isp(Seq(waited, bus.events.end()))), "F0 00 00 00 | ");

    chip = make_chip("mega2560", 0x40000, 4, 4096, 8);
    const uint8_t high[4] = {0x11, 0x22, 0x33, 0x44};
    bus.clear();
    answer_bytes({0x11});
    EXPECT_EQ(write_page(MEM_FLASH, 0x3FFFC, high), 0);
    EXPECT_EQ(sent(), "40 FF FE 11 | 48 FF FE 22 | 40 FF FF 33 | 48 FF FF 44 | 4D 00 01 00 | "
                      "4C FF FE 00 | 20 FF FE 00 | ");
}

// The erase takes the chip's own time and its margin. The AT90S chips leave programming mode with
// it and are brought back after it; the others that have Poll RDY/BSY are asked from the start,
// and the erase fails when they stay busy through that time.
TEST_F(IspTest, EraseWaitsTheChipsTime) {
    struct Rules {
        bool resets, twice, no_rdy_bsy;
    };
    auto apply = [this](Rules r) {
        chip.isp_erase_resets = r.resets;
        chip.isp_erase_twice = r.twice;
        chip.isp_no_rdy_bsy = r.no_rdy_bsy;
    };
    constexpr Rules COMMON = {false, false, false};
    constexpr Rules AT90S = {true, false, true};
    constexpr Rules TINY12 = {false, true, true};
    constexpr Rules NO_RDY_BSY = {false, false, true}; // the ATtiny15, the ATmega161 and 163
    struct Case {
        const char* what;
        Rules rules;
        const char* sent;
        int waits; // of the table's 9 ms and its margin
    } cases[] = {
        {"common", COMMON, "AC 80 00 00 | F0 00 00 00 | ", 0},
        {"leaves programming mode", AT90S, "AC 80 00 00 | AC 53 00 00 | ", 1},
        {"erased twice", TINY12,
         "AC 80 00 00 | AC 53 00 00 | 40 00 00 FF | AC 80 00 00 | AC 53 00 00 | ", 2},
        // Never asked for RDY/BSY, which it would answer "ready": it must take Programming
        // Enable again, as a busy chip does not.
        {"no Poll RDY/BSY", NO_RDY_BSY, "AC 80 00 00 | AC 53 00 00 | ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        apply(c.rules);
        bus.clear();
        chip_in_step();
        answer_bytes({0x53, 0x53, 0x53}); // RDY/BSY reads 0x53 as well: bit 0 is 1, busy
        bus.answer = [](uint16_t) -> uint8_t { return 0; };
        if (std::string(c.sent).find("AC 53") != std::string::npos) chip_in_step();
        EXPECT_EQ(erase_chip(), 0);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(9900000)), c.waits);
    }

    // On a slow clock one Poll RDY/BSY, 64 SCK levels, takes longer than the erase: the chip is
    // asked once the erase's time is over, counting the three bytes before its answer. At 126 us
    // a level, 8 ms, the poll goes at once; at 200 us the three bytes take 9.6 ms of the 9.9.
    apply(COMMON);
    for (uint16_t phase : {126, 200}) {
        SCOPED_TRACE(phase);
        isp_force_phase(phase);
        bus.clear();
        bus.answer = [](uint16_t) -> uint8_t { return 0; };
        EXPECT_EQ(erase_chip(), 0);
        EXPECT_EQ(sent(), "AC 80 00 00 | F0 00 00 00 | ");
        EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(300000)),
                  phase == 126 ? 0 : 1);
    }
    isp_force_phase(0);

    // A chip that stays busy, or does not come back into programming mode.
    for (Rules rules : {COMMON, AT90S, TINY12, NO_RDY_BSY}) {
        apply(rules);
        bus.clear();
        bus.answer = [](uint16_t word) -> uint8_t { return ((word >> 8) & 0x0F) == 2 ? 1 : 0; };
        EXPECT_EQ(erase_chip(), 1);
    }
}

} // namespace
