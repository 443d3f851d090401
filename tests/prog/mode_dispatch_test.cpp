// The mode command set: dispatch on the mode, the results that need no protocol, and the
// ready polling of the high-voltage modes.
#include <algorithm>
#include <string>

#include "prog_fixture.h"

namespace {

// NO_MODE is missing on purpose: it runs no protocol, so the tests that need it name it
// themselves.
constexpr ProgMode ALL_MODES[] = {PAR, HVS, HVS15, HVS15_OLD, ISP};

using ModeTest = ProgTest;

// The casts push the kinds -1 and 6 through the dispatch. The events are not cleared between
// modes, so the single check after the loop covers every mode.
TEST_F(ModeTest, UnknownKindReadsErasedWithoutTouchingTheBoard) {
    for (ProgMode mode : ALL_MODES) {
        use_mode(mode);
        for (int kind : {-1, 6})
            EXPECT_EQ(read_byte(static_cast<MemKind>(kind), 0), 0xFF)
                << "mode " << mode << " kind " << kind;
    }
    EXPECT_TRUE(bus.events.empty()) << to_string(bus.events);
}

// An all-0xFF page counts as written without a command, and that holds even in NO_MODE, where a
// page with data is refused with 1. The erased check therefore has to come before the dispatch on
// the mode.
TEST_F(ModeTest, ErasedFlashPageIsNotSentInAnyMode) {
    std::vector<uint8_t> page(chip.flash_page_size, 0xFF);
    for (ProgMode mode : {PAR, HVS, HVS15, HVS15_OLD, ISP, NO_MODE}) {
        use_mode(mode);
        EXPECT_EQ(write_page(MEM_FLASH, 0x40, page.data()), 0) << "mode " << mode;
    }
    EXPECT_TRUE(bus.events.empty()) << to_string(bus.events);
}

TEST_F(ModeTest, RefusedWritesSendNothing) {
    std::vector<uint8_t> page(chip.flash_page_size, 0xFF);
    // One byte of data at the very end keeps the page from passing as erased; an erased page would
    // return 0 and hide the refusal.
    page.back() = 0xCC;
    struct Case {
        ProgMode mode;
        const char* what;
        int (*write)(const uint8_t* page);
    } cases[] = {
        {HVS15, "flash page", [](const uint8_t* p) { return write_page(MEM_FLASH, 0, p); }},
        {HVS15_OLD, "flash page", [](const uint8_t* p) { return write_page(MEM_FLASH, 0, p); }},
        {HVS15, "eeprom page", [](const uint8_t* p) { return write_page(MEM_EEPROM, 0, p); }},
        {ISP, "eeprom page", [](const uint8_t* p) { return write_page(MEM_EEPROM, 0, p); }},
        {ISP, "signature page", [](const uint8_t* p) { return write_page(MEM_SIGNATURE, 0, p); }},
        {PAR, "forced flash byte",
         [](const uint8_t*) { return write_byte(MEM_FLASH_FORCED, 0, 0xFF); }},
        {HVS, "forced flash byte",
         [](const uint8_t*) { return write_byte(MEM_FLASH_FORCED, 0, 0xFF); }},
        {ISP, "fuse byte kind", [](const uint8_t*) { return write_byte(MEM_FUSE, 0, 0xCC); }},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a stray command is reported against the case that sent
        // it.
        bus.clear();
        use_mode(c.mode);
        EXPECT_EQ(c.write(page.data()), 1) << c.what << " in mode " << c.mode;
        EXPECT_TRUE(bus.events.empty())
            << c.what << " in mode " << c.mode << ": " << to_string(bus.events);
    }
}

// Every high-voltage power-up, as the datasheets' entry sequences ask, each time with its margin:
// the quick one brings the programming voltage 40 us after the supply with no other wait between
// them, the normal one after 110 us and six clock pulses; in both the programming lines stay as
// they were for 11 us after it, and the first command waits 330 us.
TEST_F(ModeTest, HighVoltagePowerUpsHoldTheDatasheetTiming) {
    for (ProgMode mode : {PAR, HVS, HVS15, HVS15_OLD}) {
        for (int16_t quick : {0, 1}) {
            bus.clear();
            use_mode(mode);
            quick_power = quick;
            power_up();
            const std::vector<BusEvent>& e = bus.events;
            std::string where = "mode " + mode_number(mode) + (quick ? " quick" : " normal");
            auto at = [&](uint16_t word) {
                return std::find(e.begin(), e.end(), cmd(word)) - e.begin();
            };
            long supply = at(0x0F80), vpp = at(0x0F84);
            ASSERT_LT(supply, vpp) << where << ": " << to_string(e);
            // The power-up that follows another waits out the supply's time off first.
            if (quick) {
                EXPECT_EQ(e[supply - 1], wait_ns(10000000)) << where << ": " << to_string(e);
            }
            ASSERT_LT(vpp + 1, static_cast<long>(e.size())) << where;
            std::vector<BusEvent> waits;
            for (long i = supply + 1; i < vpp; ++i)
                if (e[i].kind != 'c') waits.push_back(e[i]);
            if (quick) {
                EXPECT_EQ(to_string(waits), to_string(std::vector<BusEvent>{wait_ns(40000)}))
                    << where;
            } else {
                EXPECT_EQ(waits.front(), wait_ns(110000)) << where;
                EXPECT_EQ(std::count(waits.begin(), waits.end(), wait_ns(1000)), 12) << where;
            }
            EXPECT_EQ(e[vpp + 1], wait_ns(11000)) << where << ": " << to_string(e);
            EXPECT_EQ(e.back(), wait_ns(330000)) << where;
        }
    }
}

TEST_F(ModeTest, ModeAfterFailedDetectionOnlySetsTheBoardUp) {
    use_mode(NO_MODE);
    power_up();
    EXPECT_EQ(to_string(bus.events),
              to_string(std::vector<BusEvent>{cmd(0x8589), cmd(0x8780), cmd(0x830E)}));

    bus.clear();
    power_down();
    // The rest of the array is zero, so this page is not erased and the write really reaches the
    // mode check.
    uint8_t page[64] = {0xCC};
    EXPECT_EQ(read_byte(MEM_SIGNATURE, 0), 0xFF);
    EXPECT_EQ(write_byte(MEM_FLASH, 0, 0xCC), 1);
    EXPECT_EQ(write_page(MEM_FLASH, 0, page), 1);
    EXPECT_EQ(write_fuse(0, 0xCC), 1);
    EXPECT_EQ(erase_chip(), 1);
    EXPECT_TRUE(bus.events.empty()) << to_string(bus.events);
}

// With no device, writes, fuse writes and erasing return 1 and a fuse read gives 0xFF, all without
// a command. The signature read must still go out, because detection uses it before a chip is
// known.
TEST_F(ModeTest, WithoutASelectedChipOnlyDetectionReadsReachTheBoard) {
    device = nullptr;
    uint8_t page[64] = {0xCC};
    for (ProgMode mode : ALL_MODES) {
        use_mode(mode);
        EXPECT_EQ(write_byte(MEM_FLASH, 0, 0xCC), 1);
        EXPECT_EQ(write_page(MEM_FLASH, 0, page), 1);
        EXPECT_EQ(write_fuse(0, 0xCC), 1);
        EXPECT_EQ(erase_chip(), 1);
        EXPECT_EQ(read_byte(MEM_FUSE, 0), 0xFF);
    }
    EXPECT_TRUE(bus.events.empty()) << to_string(bus.events);
    use_mode(PAR);
    read_byte(MEM_SIGNATURE, 0);
    EXPECT_FALSE(bus.events.empty());
}

// A line that answers wrong now and then cannot end the wait: ready counts on both samples of two
// polls in a row, or on one once the chip's longest time has passed; a chip still busy at twice
// that time fails.
TEST_F(ModeTest, WaitReadyTakesTwoReadsInARowOrOneAfterTheFullTime) {
    constexpr uint32_t FULL_US = 4500;
    bus.answer = [](uint16_t) -> uint8_t { return 0x00; };
    uint64_t start = board_now_ns();
    EXPECT_EQ(wait_ready(FULL_US), 1);
    EXPECT_GE(board_now_ns() - start, 2ull * FULL_US * 1000);
    // The reads are spread over the wait rather than taken back to back.
    EXPECT_LE(bus.count_cmd(0x0200), 205);
    EXPECT_GE(bus.count_cmd(0x0200), 195);

    struct Case {
        uint8_t first, second;
        bool at_once; // ready at the first look, or only once the full time has passed
    } cases[] = {{0x01, 0x01, true}, {0x01, 0x00, false}, {0x00, 0x01, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first * 2 + c.second);
        bus.clear();
        bus.answer_pair = [c](uint16_t, uint8_t& first, uint8_t& second) {
            first = c.first;
            second = c.second;
        };
        start = board_now_ns();
        EXPECT_EQ(wait_ready(FULL_US), 0);
        uint64_t took = board_now_ns() - start;
        if (c.at_once) {
            EXPECT_LT(took, 100000u);
        } else {
            EXPECT_GE(took, uint64_t{FULL_US} * 1000);
        }
    }
    // A busy chip whose line reads ready on both samples of one poll now and then, at every
    // tenth: that poll alone does not end the wait.
    bus.clear();
    int polls = 0;
    bus.answer_pair = [&polls](uint16_t, uint8_t& first, uint8_t& second) {
        first = second = ++polls % 10 == 0 ? 0x01 : 0x00;
    };
    start = board_now_ns();
    EXPECT_EQ(wait_ready(FULL_US), 0);
    EXPECT_GE(board_now_ns() - start, uint64_t{FULL_US} * 1000);
    bus.answer_pair = nullptr;

    for (ProgMode mode : {PAR, HVS, HVS15_OLD}) {
        bus.clear();
        use_mode(mode);
        bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0200 ? 0x00 : 0xCC; };
        EXPECT_EQ(write_byte(MEM_EEPROM, 0, 0xCC), 1) << "mode " << mode;
        EXPECT_EQ(erase_chip(), 1) << "mode " << mode;
    }
}

} // namespace
