#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devdb_env.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class FuseDescTest : public DevdbTest {
  protected:
    void SetUp() override {
        DevdbTest::SetUp();
        chip_ = DeviceEntry{};
        std::strcpy(chip_.name, "tiny15");
        device = &chip_;
    }

    // Loads fuses.cfg for the chip; the messages after the file was found land in err_.
    int load(const std::string& file) {
        put_file("fuses.cfg", file);
        CaptureStderr();
        int result = fill_fuse_list();
        err_ = GetCapturedStderr();
        const std::string found = "looking for `fuses.cfg': found\n";
        EXPECT_EQ(err_.substr(0, found.size()), found);
        err_.erase(0, found.size());
        return result;
    }

    // "name (description)" for every described bit, in bit-number order.
    static std::vector<std::string> described() {
        std::vector<std::string> out;
        for (int n = 0; n < FUSE_BITS; ++n)
            if (fuse_list[n].name)
                out.push_back(std::to_string(n) + " " + *fuse_list[n].name + " (" +
                              fuse_list[n].description + ")");
        return out;
    }

    DeviceEntry chip_;
    std::string err_;
};

const std::string other_section = "Device: ATtiny12\nMode: HVS, ISP\nL0  CKSEL0 Clock bit 0\n\n";

using Bits = std::vector<std::string>;

} // namespace

TEST_F(FuseDescTest, SectionLoadsIntoBitNumbers) {
    ASSERT_EQ(load("; bits\n" + other_section +
                   "Device: ATtiny15\nnot read\nMode: HVS15, ISP\n"
                   "L0  CKSEL0 Clock source select bit 0\nH7  HIGH  two  blanks\nE1--EXT\n"
                   "K2  LB2 Lock bit 2\nL0  CKSEL0x replaced\n\n" +
                   "Device: ATtiny13\nMode: HVS\nL1  X y\n\n"),
              0)
        << err_;
    EXPECT_EQ(described(), (Bits{"0 CKSEL0x (replaced)", "15 HIGH ( two  blanks)", "17 EXT ()",
                                 "26 LB2 (Lock bit 2)"}));
}

TEST_F(FuseDescTest, CrLfFileLoadsLikeLf) {
    ASSERT_EQ(load("Device: ATtiny15\r\nMode: HVS15\r\nL0  CKSEL0 Clock bit 0\r\n"
                   "K1  LB1 Lock bit 1\r\n\r\n"),
              0)
        << err_;
    EXPECT_EQ(described(), (Bits{"0 CKSEL0 (Clock bit 0)", "25 LB1 (Lock bit 1)"}));
}

TEST_F(FuseDescTest, HeaderMustEndWithTheNameExactly) {
    struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"other letter case", "Device: ATTINY15\nMode: x\nL0  A b\n\n"},
        {"trailing blank", "Device: ATtiny15 \nMode: x\nL0  A b\n\n"},
        {"not starting with D", "device: ATtiny15\nMode: x\nL0  A b\n\n"},
        {"name mentioned earlier on the line", "Device: tiny15 alias tiny15\nMode: x\nL0  A b\n\n"},
        {"a longer name ending alike", "Device: ATtiny150\nMode: x\nL0  A b\n\n"},
        {"last line without its end", other_section + "Device: ATtiny15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.file), 1);
        EXPECT_EQ(err_, "reading `fuses.cfg': no section for ATtiny15\n");
        EXPECT_TRUE(described().empty());
    }
}

TEST_F(FuseDescTest, SectionEndsOnlyAtAnEmptyLine) {
    struct {
        const char* what;
        std::string file;
        int result;
        Bits bits;
        std::string err;
    } cases[] = {
        {"runs to the end of the file",
         "Device: ATtiny15\nMode: x\nL0  A b\n",
         1,
         {"0 A (b)"},
         "reading `fuses.cfg': the section for ATtiny15 describes no bit\n"},
        {"no Mode: line anywhere after the header",
         "Device: ATtiny15\nL0  A b\n\n",
         1,
         {},
         "reading `fuses.cfg': the section for ATtiny15 describes no bit\n"},
        {"Mode: taken from a later section",
         "Device: ATtiny15\nL0  A b\n\nDevice: ATtiny12\nMode: HVS\nL3  C d\n\n",
         0,
         {"3 C (d)"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.file), c.result);
        EXPECT_EQ(described(), c.bits);
        EXPECT_EQ(err_, c.err);
    }
}

TEST_F(FuseDescTest, BadBitLinesNameTheirLine) {
    const std::string head = "; top\n\n" + other_section + "Device: ATtiny15\nMode: HVS15\n" +
                             "L0  CKSEL0 Clock bit 0\n";
    // head ends on line 9; the bad line is line 10.
    struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"comment", "; note"},  {"indented", "  L1  X y"}, {"lower-case letter", "l1  X y"},
        {"digit 8", "L8  X y"}, {"no digit", "LX  X y"},   {"K beyond bit 7", "K9  X y"},
        {"no name", "L1  "},    {"two characters", "L1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(head + c.line + "\nL2  Y z\n\n"), 1);
        EXPECT_EQ(err_, "reading `fuses.cfg': line 10 is not a bit line\n");
        // What was read before the bad line stays until the table is freed.
        EXPECT_EQ(described(), (Bits{"0 CKSEL0 (Clock bit 0)"}));
    }
}

TEST_F(FuseDescTest, FreeingEmptiesEverySlot) {
    ASSERT_EQ(load("Device: ATtiny15\nMode: x\nL0  A b\nK7  Z\n\n"), 0);
    free_fuse_list();
    EXPECT_TRUE(described().empty());
    // Loading again replaces the old table rather than adding to it.
    ASSERT_EQ(load("Device: ATtiny15\nMode: x\nL1  B c\n\n"), 0);
    EXPECT_EQ(described(), (Bits{"1 B (c)"}));
}
