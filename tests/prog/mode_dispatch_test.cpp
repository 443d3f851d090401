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

// Every high-voltage power-up, as the datasheets' entry sequences ask: the quick one brings the
// programming voltage 30 us after the supply with no other wait between them, and in both the
// programming lines stay as they were for 10 us after it.
TEST_F(ModeTest, HighVoltagePowerUpsHoldTheDatasheetTiming) {
    for (ProgMode mode : {PAR, HVS, HVS15, HVS15_OLD}) {
        for (int16_t quick : {0, 1}) {
            bus.clear();
            use_mode(mode);
            quick_power = quick;
            power_up();
            const std::vector<BusEvent>& e = bus.events;
            std::string where = "mode " + mode_number(mode) + (quick ? " quick" : " normal");
            // Gives the index of the first such command, or the event count when it was never
            // sent. A missing supply or programming voltage command thus fails one of the two
            // assertions below before any indexing.
            auto at = [&](uint16_t word) {
                return std::find(e.begin(), e.end(), cmd(word)) - e.begin();
            };
            long supply = at(0x0F80), vpp = at(0x0F84);
            ASSERT_LT(supply, vpp) << where << ": " << to_string(e);
            ASSERT_LT(vpp + 1, static_cast<long>(e.size())) << where;
            // Only events that are not commands are kept, so register writes may stand between
            // supply and programming voltage. The quick power-up must show exactly one 30 us wait
            // here, the normal one at least one wait of whatever length.
            std::vector<BusEvent> waits;
            for (long i = supply + 1; i < vpp; ++i)
                if (e[i].kind != 'c') waits.push_back(e[i]);
            if (quick) {
                EXPECT_EQ(to_string(waits), to_string(std::vector<BusEvent>{us(30)})) << where;
            } else {
                EXPECT_FALSE(waits.empty()) << where;
            }
            // The 10 us wait must be the very next event: a command in between would move the
            // lines too early.
            EXPECT_EQ(e[vpp + 1], us(10)) << where << ": " << to_string(e);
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

TEST_F(ModeTest, WaitReadyGivesUpAfterTheFirstReadAndFiftyThousandMore) {
    // The first read is thrown away even when it shows ready.
    auto reads = std::make_shared<int>(0);
    // The counter is shared so that the test and the stored callback see the same number. After
    // the first read the answer is 0xFE, every bit set except bit 0, so a wait that accepted
    // another bit as ready would return 0.
    bus.answer = [reads](uint16_t) -> uint8_t { return (*reads)++ == 0 ? 0x01 : 0xFE; };
    EXPECT_EQ(wait_ready(), 1);
    EXPECT_EQ(bus.count_cmd(0x0200), 50001);
    EXPECT_EQ(bus.count_commands(), 50001);

    bus.clear();
    *reads = 0;
    // Read 50001 is the last one allowed: the discarded first read plus 50000 polls. Ready at that
    // point must still count as success.
    bus.answer = [reads](uint16_t) -> uint8_t { return ++*reads == 50001 ? 0x01 : 0x00; };
    EXPECT_EQ(wait_ready(), 0) << "ready on the very last read";

    for (ProgMode mode : {PAR, HVS, HVS15_OLD}) {
        bus.clear();
        use_mode(mode);
        // Polls answer busy while other reads give 0xCC, the same value that is written, so the
        // timeout is what makes the write fail.
        bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0200 ? 0x00 : 0xCC; };
        EXPECT_EQ(write_byte(MEM_EEPROM, 0, 0xCC), 1) << "mode " << mode;
        EXPECT_EQ(erase_chip(), 1) << "mode " << mode;
    }
}

} // namespace
