#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/expected_help.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "fuses/fuse_values.h"
#include "support/e2e.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(HelpText, LaysOutEveryOptionExactly) {
    testing::internal::CaptureStdout();
    print_help(help_head, help_tail, option_table, OPTION_ENTRIES);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_help);
}

TEST(HelpText, FormsWiderThanTheColumnPushTheDescription) {
    static const OptionSpec wide[] = {
        {0, "a-very-long-option-name", 1, opt_info, 0, "desc", nullptr},
        {'z', nullptr, 0, opt_info, 0, "zed", nullptr},
    };
    testing::internal::CaptureStdout();
    print_help("H\n", "T\n", wide, 2);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "H\n    --a-very-long-option-name=<param>  desc\n    -z                      zed\nT\n");
}

TEST(VersionText, FifteenLinesInTheirPlaces) {
    std::string text = version_text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[1], "qorp v0.1.4 - AVR programming tool for Corvet");
    EXPECT_NE(lines[2].find("2026"), std::string::npos);
    EXPECT_NE(lines[2].find("The qorp developers"), std::string::npos);
    EXPECT_EQ(lines[2].find('@'), std::string::npos);
    EXPECT_NE(lines[3].find("qorp -L"), std::string::npos);
    EXPECT_EQ(lines[5], "This software is based on:");
    for (int i : {0, 4, 12, 14})
        EXPECT_EQ(lines[i], "") << i;
    for (int i = 6; i < 12; ++i)
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << i;
    for (const char* pointer : {"man qorp", "qorp -h", "QORP_SIM"})
        EXPECT_NE(lines[13].find(pointer), std::string::npos) << pointer;
}

TEST(LicenseText, IsTheRepositoryLicence) {
    EXPECT_EQ(std::string(license_text),
              read_whole_file(std::string(QORP_SOURCE_DIR) + "/LICENSE"));
}

TEST(ShowDebugInfo, DumpsOnlyWhatIsSetAtDebugLevel) {
    reset_settings();
    settings.verbosity = 2;
    testing::internal::CaptureStderr();
    show_debug_info();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "voltages: Vcc 4.5 V, Vpp 12.0 V\nport: parallel port 1\n");

    settings.flash_file = "a.hex";
    settings.flash_file_mode = FileMode::HEX;
    settings.eeprom_file = "b.bin";
    settings.eeprom_file_mode = FileMode::BINARY;
    settings.fuse_file = "c.fus";
    settings.fuse_text = "CKSEL0=1";
    settings.device_name = "mega8";
    settings.port = 0x278;
    settings.batch = -1;
    settings.serial_place = SerialPlace{SERIAL_EEPROM, 0x10, 4, SERIAL_ASCII};
    settings.serial_file = "n.txt";
    settings.log_file = "run.log";
    settings.first_mode = HVS15;
    asked.first_mode = OptionWord{"-5", 3};
    settings.quick_power = true;
    settings.slow_us = 20;
    testing::internal::CaptureStderr();
    show_debug_info();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "to do: write and verify Flash, write and verify EEPROM, write fuse or lock bits\n"
              "Flash file: `a.hex' (Intel HEX)\n"
              "EEPROM file: `b.bin' (binary)\n"
              "fuse file: `c.fus'\n"
              "fuse bits to write: `CKSEL0=1'\n"
              "chip named: `mega8'\n"
              "voltages: Vcc 4.5 V, Vpp 12.0 V\n"
              "port: the parallel port at I/O address 0x0278\n"
              "detection: starts at HVS15 mode, as `-5' in qorp.cfg line 3 asks\n"
              "power-up: the quick one (-q)\n"
              "line levels: each held 20 us longer (--slow)\n"
              "batch: chip after chip until stopped\n"
              "serial number: 4 bytes at EEPROM address 0x10, decimal digits, counted in `n.txt'\n"
              "log file: `run.log'\n");

    settings.verbosity = 1;
    testing::internal::CaptureStderr();
    show_debug_info();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    reset_settings();
}

// The dump's first line says the work asked as the options name it, also where a request is
// refused later.
TEST(ShowDebugInfo, FirstLineSaysTheWorkAsked) {
    const struct {
        std::function<void()> ask;
        const char* line;
    } cases[] = {
        {[] { settings.read_action = settings.read_flash = 1; }, "to do: read Flash\n"},
        {[] { settings.read_action = settings.read_id = settings.read_fuses = 1; },
         "to do: read the signature, read the fuse and lock bytes\n"},
        {[] { settings.erase_action = 1; }, "to do: erase Flash and EEPROM\n"},
        {[] {
             settings.verify_only = 1;
             settings.flash_file = "p.hex";
             settings.eeprom_file = "d.eep";
         },
         "to do: verify Flash, verify EEPROM\n"},
        {[] {
             settings.flash_file = "p.hex";
             settings.fuses.fuse_default_mask = 1;
             settings.calib_copy = 1;
         },
         "to do: write and verify Flash, write fuse or lock bits, copy the calibration bytes\n"},
        {[] { settings.fuse_file = "f.fus"; }, "to do: write fuse or lock bits\n"},
        {[] { settings.info_action = InfoAction::VERSION; }, "voltages: Vcc 4.5 V, Vpp 12.0 V\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        reset_settings();
        settings.verbosity = 2;
        c.ask();
        testing::internal::CaptureStderr();
        show_debug_info();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.line) << err;
    }
    reset_settings();
}
