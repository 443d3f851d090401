// Serial high-voltage protocols: the power sequences of the three modes, and the frame lists of
// the operations as the chip decodes them.
#include <algorithm>

#include "prog_fixture.h"

namespace {

using Seq = std::vector<BusEvent>;
using Frames = std::vector<Frame>;

class HvsTest : public ProgTest {
  protected:
    void SetUp() override {
        ProgTest::SetUp();
        use_mode(HVS);
        bus.answer = [](uint16_t) -> uint8_t { return 0x01; };
    }
    Frames frames() const {
        return decode_hvs(bus.events, prog_mode == HVS15 ? 0x08 : 0x01, prog_mode == HVS ? 1 : 16);
    }
};

// The datasheets' times with their margins: 110 us of supply and six clock pulses of 1 us levels
// before the programming voltage, SDI and SII held low 11 us after it, 330 us before the first
// frame.
TEST_F(HvsTest, PowerUpPulsesTheModeClockUnlessQuick) {
    Seq common{cmd(0x8589), cmd(0x8780), cmd(0x830E), cmd(0x0101)};
    Seq tail{cmd(0x0F84), wait_ns(11000), cmd(0x0589), wait_ns(330000)};
    use_mode(HVS15);
    power_up();
    Seq full = common;
    full.insert(full.end(), {cmd(0x0F80), wait_ns(110000)});
    for (int i = 0; i < 6; ++i)
        full.insert(full.end(), {cmd(0x0908), wait_ns(1000), cmd(0x0900), wait_ns(1000)});
    full.push_back(cmd(0x0B40));
    full.insert(full.end(), tail.begin(), tail.end());
    EXPECT_EQ(to_string(bus.events), to_string(full));

    // The quick power-up: the programming voltage 40 us after the supply, not in its write. The
    // power-up before it left the supply on, which went off with this one's start: it stays off
    // 10 ms before it comes on again.
    bus.clear();
    quick_power = true;
    power_up();
    Seq quick = common;
    quick.insert(quick.end(), {wait_ns(10000000), cmd(0x0F80), cmd(0x0B40), wait_ns(40000)});
    quick.insert(quick.end(), tail.begin(), tail.end());
    EXPECT_EQ(to_string(bus.events), to_string(quick));

    // The older boards' wiring clocks the ATtiny15 on XTAL1.
    use_mode(HVS15_OLD);
    bus.clear();
    read_byte(MEM_SIGNATURE, 0);
    EXPECT_EQ(decode_hvs(bus.events, 0x01, 16).size(), 4u);
    EXPECT_TRUE(decode_hvs(bus.events, 0x08, 16).empty());

    // The programming voltage goes 1 ms before the supply; the supply's time off falls on the
    // next power-up, none on the end of a run.
    bus.clear();
    power_down();
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x0B00), cmd(0x0F80), wait_ns(1000000), cmd(0x0900), cmd(0x0F00)}));
}

// Both reads go into one list. Byte addresses 0 and 1 are the two halves of word 0, so the second
// read needs no command or address frame, just the strobe pair 78 and 7C for the high byte.
TEST_F(HvsTest, ReadFrames) {
    read_byte(MEM_FLASH, 0);
    read_byte(MEM_FLASH, 1);
    EXPECT_EQ(to_string(frames()), to_string(Frames{{0x02, 0x4C},
                                                    {0x00, 0x1C},
                                                    {0x00, 0x0C},
                                                    {0x00, 0x68},
                                                    {0x00, 0x6C},
                                                    {0x00, 0x78},
                                                    {0x00, 0x7C}}));
    // In the order of the table: a command or address byte is loaded only when it changes.
    struct Case {
        MemKind kind;
        // A byte address. Flash halves it to a word address: 0x1FE becomes word 0xFF, sent as 00
        // and FF. EEPROM uses it as it stands: 0x1FF is sent as 01 and FF.
        uint32_t address;
        // Depends on the rows before it. EEPROM address 0 loads no high byte because 00 is still
        // held from Flash word 0xFF. The signature, calibration and fuse rows do send their
        // command again even when it is unchanged, as 04 in each fuse row shows. Fuse index 9 gets
        // the command but no strobes.
        Frames expected;
    } cases[] = {
        {MEM_FLASH, 0x200, {{0x01, 0x1C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_FLASH, 0x1FE, {{0x00, 0x1C}, {0xFF, 0x0C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_FLASH, 0x1FF, {{0x00, 0x78}, {0x00, 0x7C}}},
        {MEM_EEPROM, 0, {{0x03, 0x4C}, {0x00, 0x0C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_EEPROM, 0x1FF, {{0x01, 0x1C}, {0xFF, 0x0C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_SIGNATURE, 2, {{0x08, 0x4C}, {0x02, 0x0C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_CALIBRATION, 0, {{0x08, 0x4C}, {0x00, 0x0C}, {0x00, 0x78}, {0x00, 0x7C}}},
        {MEM_FUSE, 0, {{0x04, 0x4C}, {0x00, 0x68}, {0x00, 0x6C}}},
        {MEM_FUSE, 1, {{0x04, 0x4C}, {0x00, 0x7A}, {0x00, 0x7E}}},
        {MEM_FUSE, 2, {{0x04, 0x4C}, {0x00, 0x6A}, {0x00, 0x6E}}},
        {MEM_FUSE, 3, {{0x04, 0x4C}, {0x00, 0x78}, {0x00, 0x7C}}},
        {MEM_FUSE, 9, {{0x04, 0x4C}}},
    };
    for (const Case& c : cases) {
        // Clears the recording but not what the code remembers of the chip's loaded bytes, which
        // the next row builds on.
        bus.clear();
        read_byte(c.kind, c.address);
        EXPECT_EQ(to_string(frames()), to_string(c.expected))
            << "kind " << c.kind << " address " << c.address;
    }
    // The old chips give fuse and lock bits in one byte, LB1 and LB2 in bits 7 and 6.
    chip.fuse_bytes = 0;
    chip.fuse_protocol = 1;
    bus.clear();
    // One byte for each of the two reads below, since a read takes its eight bits in its last
    // frame.
    answer_bytes({0x5E, 0x5E});
    EXPECT_EQ(read_byte(MEM_FUSE, 0), 0x5E);
    // Bit 7 of the raw byte moves to bit 1 and bit 6 to bit 2, with the other bits set to 1. 0x5E
    // has bit 7 clear and bit 6 set, so only bit 1 of the result is 0: 0xFD.
    EXPECT_EQ(read_byte(MEM_FUSE, 3), 0xFD);
    EXPECT_EQ(
        to_string(frames()),
        to_string(Frames{
            {0x04, 0x4C}, {0x00, 0x78}, {0x00, 0x7C}, {0x04, 0x4C}, {0x00, 0x78}, {0x00, 0x7C}}));

    // SDO is read only in the last frame, whose byte is the result.
    bus.clear();
    answer_bytes({0x1E});
    EXPECT_EQ(read_byte(MEM_SIGNATURE, 0), 0x1E);
    EXPECT_EQ(bus.count_cmd(0x0200), 8);
}

TEST_F(HvsTest, WriteFrames) {
    struct Case {
        MemKind kind;
        uint32_t address;
        uint8_t value;
        // An empty list means that the write was skipped: 0xFF changes nothing in erased Flash,
        // whereas EEPROM does send it. A skipped write leaves the remembered address alone, so
        // 0x11 still has to load word 8 after the skipped 0x10, and the later write to 0x10 finds
        // word 8 loaded.
        Frames expected;
    } cases[] = {
        {MEM_FLASH,
         0,
         0xCC,
         {{0x10, 0x4C}, {0x00, 0x1C}, {0x00, 0x0C}, {0xCC, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}},
        {MEM_FLASH, 0x10, 0xFF, {}},
        {MEM_FLASH, 0x11, 0x12, {{0x08, 0x0C}, {0x12, 0x3C}, {0x00, 0x74}, {0x00, 0x7C}}},
        {MEM_FLASH, 0x13, 0xFF, {}},
        {MEM_FLASH, 0x10, 0x34, {{0x34, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}},
        {MEM_EEPROM,
         0x100,
         0xFF,
         {{0x11, 0x4C}, {0x01, 0x1C}, {0x00, 0x0C}, {0xFF, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}},
    };
    for (const Case& c : cases) {
        bus.clear();
        EXPECT_EQ(write_byte(c.kind, c.address, c.value), 0);
        EXPECT_EQ(to_string(frames()), to_string(c.expected))
            << "kind " << c.kind << " address " << c.address;
    }
    // This kind of memory is refused with a failure result.
    EXPECT_EQ(write_byte(MEM_CALIBRATION, 0, 0x00), 1);
}

// An access that does not follow the one before loads every command and address byte that
// differs from what the chip holds, and only those.
TEST_F(HvsTest, AccessesThatJumpLoadWhatTheyNeed) {
    read_byte(MEM_FLASH, 0x10);
    bus.clear();
    // Goes from word 8 to word 0x100, so both address bytes change while the read command stays
    // loaded.
    read_byte(MEM_FLASH, 0x201);
    EXPECT_EQ(to_string(frames()),
              to_string(Frames{{0x01, 0x1C}, {0x00, 0x0C}, {0x00, 0x78}, {0x00, 0x7C}}));
    bus.clear();
    EXPECT_EQ(write_byte(MEM_FLASH, 0x11, 0x12), 0);
    EXPECT_EQ(
        to_string(frames()),
        to_string(Frames{
            {0x10, 0x4C}, {0x00, 0x1C}, {0x08, 0x0C}, {0x12, 0x3C}, {0x00, 0x74}, {0x00, 0x7C}}));
    bus.clear();
    // The EEPROM address is not halved: 0x1A5 is sent as 01 and A5.
    EXPECT_EQ(write_byte(MEM_EEPROM, 0x1A5, 0x5A), 0);
    EXPECT_EQ(
        to_string(frames()),
        to_string(Frames{
            {0x11, 0x4C}, {0x01, 0x1C}, {0xA5, 0x0C}, {0x5A, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}));
}

TEST_F(HvsTest, PageWritesInHvsMode) {
    // device points at this object, so assigning to it changes the selected chip in place.
    chip = make_chip("tiny13", 1024, 4, 64, 4);
    const uint8_t flash[4] = {0x11, 0x22, 0x33, 0x44};
    // Byte address 0x204 is word 0x102. The two words of the page are loaded under low address
    // bytes 02 and 03, each latched by 7D and 7C after both of its data bytes. The high byte 01 is
    // sent once, just before the strobes that write the page.
    ASSERT_EQ(write_page(MEM_FLASH, 0x204, flash), 0);
    EXPECT_EQ(to_string(frames()), to_string(Frames{{0x10, 0x4C},
                                                    {0x02, 0x0C},
                                                    {0x11, 0x2C},
                                                    {0x22, 0x3C},
                                                    {0x00, 0x7D},
                                                    {0x00, 0x7C},
                                                    {0x03, 0x0C},
                                                    {0x33, 0x2C},
                                                    {0x44, 0x3C},
                                                    {0x00, 0x7D},
                                                    {0x00, 0x7C},
                                                    {0x01, 0x1C},
                                                    {0x00, 0x64},
                                                    {0x00, 0x6C}}));
    bus.clear();
    // The 0xFF is loaded and latched like the other bytes. EEPROM latches after each byte with 6D
    // and 6C, and one 64 and 6C pair then starts the write of all four.
    const uint8_t eeprom[4] = {0xCC, 0xFF, 0x00, 0xA5};
    ASSERT_EQ(write_page(MEM_EEPROM, 0x13C, eeprom), 0);
    // The high address byte is still 01 from the Flash page.
    EXPECT_EQ(to_string(frames()), to_string(Frames{{0x11, 0x4C},
                                                    {0x3C, 0x0C},
                                                    {0xCC, 0x2C},
                                                    {0x00, 0x6D},
                                                    {0x00, 0x6C},
                                                    {0x3D, 0x0C},
                                                    {0xFF, 0x2C},
                                                    {0x00, 0x6D},
                                                    {0x00, 0x6C},
                                                    {0x3E, 0x0C},
                                                    {0x00, 0x2C},
                                                    {0x00, 0x6D},
                                                    {0x00, 0x6C},
                                                    {0x3F, 0x0C},
                                                    {0xA5, 0x2C},
                                                    {0x00, 0x6D},
                                                    {0x00, 0x6C},
                                                    {0x00, 0x64},
                                                    {0x00, 0x6C}}));
}

TEST_F(HvsTest, FuseLockAndEraseFrames) {
    struct Case {
        int index;
        Frames expected;
    } cases[] = {
        {0, {{0x40, 0x4C}, {0xC3, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}},
        {1, {{0x40, 0x4C}, {0xC3, 0x2C}, {0x00, 0x74}, {0x00, 0x7C}}},
        {2, {{0x40, 0x4C}, {0xC3, 0x2C}, {0x00, 0x66}, {0x00, 0x6E}}},
        {3, {{0x20, 0x4C}, {0xC3, 0x2C}, {0x00, 0x64}, {0x00, 0x6C}}},
        {5, {{0x40, 0x4C}, {0xC3, 0x2C}}},
    };
    for (const Case& c : cases) {
        bus.clear();
        EXPECT_EQ(write_fuse(c.index, 0xC3), 0);
        EXPECT_EQ(to_string(frames()), to_string(c.expected)) << "index " << c.index;
        // The low fuse is held for fuse_delay between its two strobe frames.
        EXPECT_EQ(std::count(bus.events.begin(), bus.events.end(), wait_ns(5000000)),
                  c.index == 0 ? 1 : 0);
    }

    for (uint16_t eeprom_page : {0, 4}) {
        bus.clear();
        chip.eeprom_page_size = eeprom_page;
        EXPECT_EQ(erase_chip(), 0);
        Frames expected{{0x80, 0x4C}, {0x00, 0x64}, {0x00, 0x6C}};
        if (eeprom_page == 0) expected.push_back({0x00, 0x4C});
        EXPECT_EQ(to_string(frames()), to_string(expected)) << "eeprom page " << eeprom_page;
        // The erase's 9 ms and its margin, counted from the frame that drops WR: the frame that
        // raises it again is part of them.
        uint64_t waited = 0, longest = 0;
        for (const BusEvent& e : bus.events) {
            if (e.kind != 'w') continue;
            waited += e.value;
            longest = std::max<uint64_t>(longest, e.value);
        }
        EXPECT_GE(waited, 9900000u);
        EXPECT_LT(longest, 9900000u);
    }
}

} // namespace
