// Parallel high-voltage protocol: exact register traffic of the power sequences, and the loads,
// reads, latches and write pulses the chip sees for each operation.
#include "prog_fixture.h"

namespace {

using Seq = std::vector<BusEvent>;
using Decoded = std::vector<std::string>;

class ParTest : public ProgTest {
  protected:
    void SetUp() override {
        ProgTest::SetUp();
        use_mode(PAR);
    }
    Decoded decoded() const { return decode_par(bus.events); }
};

// The datasheets' times with their margins: 110 us of supply and six XTAL1 pulses of 1 us levels
// before the programming voltage, WR and the select lines held low 11 us after it, 330 us
// before the first command.
TEST_F(ParTest, PowerSequences) {
    Seq common{cmd(0x8589), cmd(0x8780), cmd(0x830E)};
    Seq select_low{cmd(0x0902), cmd(0x0B40)};
    Seq tail{cmd(0x0F84), wait_ns(11000), cmd(0x0906), wait_ns(330000)};

    Seq full = common;
    full.insert(full.end(), {cmd(0x0F80), wait_ns(110000)});
    for (int i = 0; i < 6; ++i)
        full.insert(full.end(), {cmd(0x0901), wait_ns(1000), cmd(0x0900), wait_ns(1000)});
    full.insert(full.end(), select_low.begin(), select_low.end());
    full.insert(full.end(), tail.begin(), tail.end());
    power_up();
    EXPECT_EQ(to_string(bus.events), to_string(full));

    // The quick power-up: the programming voltage 40 us after the supply, which the power-up
    // before it left on: it stays off 10 ms before it comes on again.
    bus.clear();
    quick_power = true;
    Seq quick = common;
    quick.insert(quick.end(), {wait_ns(10000000), cmd(0x0F80)});
    quick.insert(quick.end(), select_low.begin(), select_low.end());
    quick.push_back(wait_ns(40000));
    quick.insert(quick.end(), tail.begin(), tail.end());
    power_up();
    EXPECT_EQ(to_string(bus.events), to_string(quick));

    bus.clear();
    power_down();
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x0B00), cmd(0x0F80), wait_ns(1000000), cmd(0x0900), cmd(0x0F00)}));
}

// Both bytes of a word come in one turn of the bus, and the command and address bytes are
// loaded only when they change, in whatever order the addresses come.
TEST_F(ParTest, FlashReadsLoadCommandAndAddressBytesOnlyWhenTheyChange) {
    bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0E00 ? 0x3C : 0; };
    EXPECT_EQ(read_byte(MEM_FLASH, 0), 0x3C);
    EXPECT_EQ(read_byte(MEM_FLASH, 1), 0x3C);
    EXPECT_EQ(decoded(), (Decoded{"L2:02", "L4:00", "L0:00", "R0", "R4"}));
    EXPECT_EQ(bus.count_cmd(0x058B), 1) << "one bus turnaround per word";

    bus.clear();
    read_byte(MEM_FLASH, 0x100);
    EXPECT_EQ(decoded(), (Decoded{"L0:80", "R0", "R4"}));
    bus.clear();
    read_byte(MEM_FLASH, 0x200);
    read_byte(MEM_FLASH, 0x103); // back in the first window, and an odd address alone
    read_byte(MEM_FLASH, 0x103); // read from the chip again, not handed out twice
    EXPECT_EQ(decoded(),
              (Decoded{"L4:01", "L0:00", "R0", "R4", "L4:00", "L0:81", "R0", "R4", "R0", "R4"}));

    // A write between the two halves of a word: the odd byte is read from the chip again.
    bus.clear();
    read_byte(MEM_FLASH, 0x104);
    write_byte(MEM_EEPROM, 0, 0x00);
    read_byte(MEM_FLASH, 0x105);
    Decoded d = decoded();
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ((Decoded(d.end() - 2, d.end())), (Decoded{"R0", "R4"}));
}

// An access that does not follow the one before loads every command and address byte that
// differs from what the chip holds, and only those; the address bytes serve Flash and EEPROM.
TEST_F(ParTest, AccessesThatJumpLoadWhatTheyNeed) {
    bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0E00 ? 0x3C : 1; };
    read_byte(MEM_FLASH, 0x10);
    bus.clear();
    EXPECT_EQ(read_byte(MEM_FLASH, 0x201), 0x3C);
    EXPECT_EQ(decoded(), (Decoded{"L4:01", "L0:00", "R0", "R4"}));
    bus.clear();
    read_byte(MEM_EEPROM, 0x1A5);
    EXPECT_EQ(decoded(), (Decoded{"L2:03", "L0:A5", "R0"}));
    bus.clear();
    ASSERT_EQ(write_byte(MEM_FLASH, 0x11, 0x12), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:10", "L4:00", "L0:08", "L1:12", "W4/0", "ready"}));
}

TEST_F(ParTest, LargeFlashLoadsTheExtendedAddressByteWithoutLeavingBs2Up) {
    chip = make_chip("mega2560", 0x40000, 256, 4096, 8);
    read_byte(MEM_FLASH, 0x20000);
    EXPECT_EQ(decoded(), (Decoded{"L2:02", "L8:01", "L4:00", "L0:00", "R0", "R4"}));

    bus.clear();
    std::vector<uint8_t> page(256, 0xCC);
    ASSERT_EQ(write_page(MEM_FLASH, 0x3FF00, page.data()), 0);
    Decoded d = decoded();
    ASSERT_GE(d.size(), 4u);
    // The extended byte is still 01 from the read: only the high byte is loaded.
    EXPECT_EQ((Decoded(d.end() - 4, d.end())), (Decoded{"P5", "L4:FF", "W0/0", "ready"}));
}

TEST_F(ParTest, OtherReadsLoadTheirCommandEachTime) {
    struct Case {
        MemKind kind;
        uint32_t address;
        uint8_t fuse_bytes;
        Decoded expected;
    } cases[] = {
        {MEM_SIGNATURE, 2, 2, {"L2:08", "L0:02", "R0"}},
        {MEM_CALIBRATION, 1, 2, {"L2:08", "L0:01", "R4"}},
        {MEM_FUSE, 0, 2, {"L2:04", "R0"}},
        {MEM_FUSE, 0, 0, {"L2:04", "R4"}},
        {MEM_FUSE, 1, 2, {"L2:04", "RE"}},
        {MEM_FUSE, 2, 3, {"L2:04", "RA"}},
        {MEM_FUSE, 3, 2, {"L2:04", "R4"}},
        {MEM_FUSE, 4, 2, {"L2:04"}},
        {MEM_EEPROM, 0, 2, {"L2:03", "L4:00", "L0:00", "R0"}},
    };
    for (const Case& c : cases) {
        bus.clear();
        chip.fuse_bytes = c.fuse_bytes;
        read_byte(c.kind, c.address);
        EXPECT_EQ(decoded(), c.expected) << "kind " << c.kind << " address " << c.address;
    }
}

// The old chips (fuse bits with the lock bits, no separate ISP fuse reads) have LB1 and LB2
// in bits 7 and 6. The ATtiny28 has no ISP at all (protocol 0) but the newer layout.
TEST_F(ParTest, OldLockLayoutIsConverted) {
    struct Case {
        uint16_t fuse_protocol;
        uint8_t fuse_bytes;
        uint8_t raw;
        uint8_t lock;
    } cases[] = {
        {0, 0, 0x00, 0xF9}, {0, 0, 0x80, 0xFB}, {0, 0, 0xC0, 0xFF}, {1, 0, 0x40, 0xFD},
        {0, 1, 0xF9, 0xF9}, {2, 1, 0x00, 0x00}, {4, 2, 0xFC, 0xFC},
    };
    for (const Case& c : cases) {
        chip.fuse_protocol = c.fuse_protocol;
        chip.fuse_bytes = c.fuse_bytes;
        uint8_t raw = c.raw;
        bus.answer = [raw](uint16_t word) -> uint8_t { return word == 0x0E00 ? raw : 0; };
        EXPECT_EQ(read_byte(MEM_FUSE, 3), c.lock)
            << "protocol " << c.fuse_protocol << " raw " << int(c.raw);
    }
}

TEST_F(ParTest, ByteWritesSkipErasedBytesButKeepTheAddressLoaded) {
    ASSERT_EQ(write_byte(MEM_FLASH, 0, 0xCC), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:10", "L4:00", "L0:00", "L1:CC", "W0/0", "ready"}));

    // Word 0x12FF at 0x10: no pulse for the erased low byte, BS1 selects the high one.
    bus.clear();
    ASSERT_EQ(write_byte(MEM_FLASH, 0x10, 0xFF), 0);
    ASSERT_EQ(write_byte(MEM_FLASH, 0x11, 0x12), 0);
    EXPECT_EQ(decoded(), (Decoded{"L0:08", "L1:12", "W4/0", "ready"}));

    bus.clear();
    ASSERT_EQ(write_byte(MEM_EEPROM, 0x100, 0xFF), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:11", "L4:01", "L0:00", "L1:FF", "W0/0", "ready"}));
}

TEST_F(ParTest, PageWrites) {
    chip = make_chip("mega8", 8192, 4, 512, 4);
    const uint8_t flash[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(write_page(MEM_FLASH, 0x204, flash), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:10", "L0:02", "L1:11", "L5:22", "P5", "L0:03", "L1:33",
                                  "L5:44", "P5", "L4:01", "W0/0", "ready"}));

    bus.clear();
    const uint8_t eeprom[4] = {0xCC, 0xFF, 0x00, 0xA5};
    ASSERT_EQ(write_page(MEM_EEPROM, 0x1FC, eeprom), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:11", "L0:FC", "L1:CC", "P1", "L0:FD", "L1:FF", "P1", "L0:FE",
                                  "L1:00", "P1", "L0:FF", "L1:A5", "P1", "W0/0", "ready"}))
        << "the high address byte is still 01 from the Flash page";
}

// A chip that reports ready gets short WR pulses and its ready line; one that writes its fuses
// and erases during the pulse itself (the AT90S chips) gets the pulse widths of its data.
TEST_F(ParTest, FuseLockAndErase) {
    struct Case {
        int index;
        Decoded expected;
    } cases[] = {
        {0, {"L2:40", "L1:C3", "W0/0", "ready"}}, {1, {"L2:40", "L1:C3", "W4/0", "ready"}},
        {2, {"L2:40", "L1:C3", "WA/0", "ready"}}, {3, {"L2:20", "L1:C3", "W0/0", "ready"}},
        {7, {"L2:40", "L1:C3", "ready"}},
    };
    for (const Case& c : cases) {
        bus.clear();
        EXPECT_EQ(write_fuse(c.index, 0xC3), 0);
        EXPECT_EQ(decoded(), c.expected) << "index " << c.index;
    }
    bus.clear();
    EXPECT_EQ(erase_chip(), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:80", "W0/0", "ready"}));

    chip.fuse_pulse_us = 1500;
    chip.erase_pulse_us = 10000;
    bus.clear();
    EXPECT_EQ(write_fuse(0, 0xC3), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:40", "L1:C3", "W0/1500", "ready"}));
    bus.clear();
    EXPECT_EQ(erase_chip(), 0);
    EXPECT_EQ(decoded(), (Decoded{"L2:80", "W0/10000", "ready"}));
}

} // namespace
