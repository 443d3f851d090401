// Files made by the real AVR toolchain and by srec_cat must load as those tools see them, and
// srec_cat must read our files back to the same bytes.
#include <gtest/gtest.h>

#include "image/image_support.h"
#include "image/toolchain.h"
#include "support/e2e.h"

namespace {

constexpr uint32_t IMAGE_128K = 0x20000;

// srec_cat's own reading of a file: its bytes from address 0 up to the highest address it
// holds, gaps 0xFF.
::testing::AssertionResult srec_cat_image(const std::string& file, const char* format,
                                          const std::string& dir, Bytes* out) {
    std::string bare = dir + "/ref.bin";
    std::string filled = dir + "/ref_filled.bin";
    auto r = runs("srec_cat " + shell_word(file) + " " + format + " -o " + shell_word(bare) +
                  " -Binary");
    if (!r) return r;
    size_t length = read_whole_file(bare).size();
    r = runs("srec_cat " + shell_word(file) + " " + format + " -fill 0xFF 0 " +
             std::to_string(length) + " -o " + shell_word(filled) + " -Binary");
    if (!r) return r;
    std::string bytes = read_whole_file(filled);
    *out = Bytes(bytes.begin(), bytes.end());
    return ::testing::AssertionSuccess();
}

Loaded load_file(const std::string& path, uint32_t maxsize) {
    return load_text(read_whole_file(path), maxsize);
}

struct MadeFile {
    const char* name;
    const char* command; // % is the firmware's ELF (or its Intel HEX for srec_cat), @ the output
    const char* format;  // how srec_cat reads it
    uint32_t maxsize;
};

std::string expand(const char* pattern, const std::string& input, const std::string& output) {
    std::string s;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '%')
            s += shell_word(input);
        else if (*p == '@')
            s += shell_word(output);
        else
            s += *p;
    }
    return s;
}

TEST(Toolchain, FilesOfTheRealToolsLoadAsSrecCatReadsThem) {
    ASSERT_TRUE(tools_installed());
    std::string dir = scratch_dir();
    std::string elf = dir + "/firmware.elf";
    ASSERT_TRUE(runs("avr-gcc -mmcu=atmega1280 -Os -Wl,--section-start=.fardata=0x10100 -o " +
                     shell_word(elf) + " " +
                     shell_word(std::string(QORP_FIXTURES) + "/image/firmware.c")));
    std::string objcopy_hex = dir + "/objcopy.hex";
    ASSERT_TRUE(
        runs("avr-objcopy -O ihex -R .eeprom " + shell_word(elf) + " " + shell_word(objcopy_hex)));

    const MadeFile made[] = {
        {"objcopy.srec", "avr-objcopy -O srec -R .eeprom % @", "-Motorola", IMAGE_128K},
        {"firmware.eep", "avr-objcopy -O ihex -j .eeprom --change-section-lma .eeprom=0 % @",
         "-Intel", 4096},
        {"segment32.hex", "srec_cat # -Intel -o @ -Intel -address-length=3 -Output_Block_Size 32",
         "-Intel", IMAGE_128K},
        {"linear.hex", "srec_cat # -Intel -o @ -Intel -address-length=4", "-Intel", IMAGE_128K},
        {"linear27.hex", "srec_cat # -Intel -o @ -Intel -Output_Block_Size 27", "-Intel",
         IMAGE_128K},
        {"crlf.hex", "srec_cat # -Intel -o @ -Intel -line-termination=crlf", "-Intel", IMAGE_128K},
        {"s1.srec", "srec_cat # -Intel -crop 0 0x10000 -o @ -Motorola -address-length=2",
         "-Motorola", IMAGE_128K},
        {"s2.srec", "srec_cat # -Intel -o @ -Motorola -address-length=3", "-Motorola", IMAGE_128K},
        {"s3.srec", "srec_cat # -Intel -o @ -Motorola -address-length=4", "-Motorola", IMAGE_128K},
    };
    std::vector<std::pair<std::string, MadeFile>> files = {
        {objcopy_hex, {"objcopy.hex", "", "-Intel", IMAGE_128K}}};
    for (const MadeFile& m : made) {
        std::string out = dir + "/" + m.name;
        std::string command = expand(m.command, elf, out);
        if (auto at = command.find('#'); at != std::string::npos)
            command.replace(at, 1, shell_word(objcopy_hex));
        ASSERT_TRUE(runs(command));
        files.push_back({out, m});
    }

    for (const auto& [path, m] : files) {
        SCOPED_TRACE(m.name);
        Bytes reference;
        ASSERT_TRUE(srec_cat_image(path, m.format, dir, &reference));
        Loaded l = load_file(path, m.maxsize);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.size, reference.size());
        ASSERT_LE(reference.size(), l.image.size());
        Bytes loaded(l.image.begin(), l.image.begin() + reference.size());
        EXPECT_TRUE(loaded == reference);
    }
    // The data above 64 KiB must really be there, not only agree with srec_cat.
    Loaded whole = load_file(objcopy_hex, IMAGE_128K);
    EXPECT_GT(whole.size, 0x10100u);
    EXPECT_EQ(whole.image[0x10100], 0x11);
}

TEST(Toolchain, SrecCatReadsOurFilesBackToTheSameBytes) {
    ASSERT_TRUE(tools_installed());
    std::string dir = scratch_dir();
    Bytes image = pattern(IMAGE_128K, 0x21);
    for (uint32_t a = 0x8000; a < 0x9000; ++a)
        image[a] = 0xFF;
    struct Case {
        uint32_t size;
        int block;
    };
    // 16 and 32 divide 64 KiB; 27 and 255 force a record split at each boundary.
    const Case cases[] = {{IMAGE_128K, 16}, {IMAGE_128K, 27}, {IMAGE_128K, 255},
                          {0x10000, 32},    {0x1234, 255},    {20, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, block " + std::to_string(c.block));
        Bytes part(image.begin(), image.begin() + c.size);
        std::string hex = dir + "/ours.hex";
        int result = 1;
        write_whole_file(hex, write_text(part, c.block, &result));
        ASSERT_EQ(result, 0);
        std::string back = dir + "/back.bin";
        ASSERT_TRUE(runs("srec_cat " + shell_word(hex) + " -Intel -fill 0xFF 0 " +
                         std::to_string(c.size) + " -o " + shell_word(back) + " -Binary"));
        std::string got = read_whole_file(back);
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == part);
    }
}

} // namespace
