// Fuse files saved from one virtual chip at every detail level restore the fuses on another.
#include <gtest/gtest.h>

#include "e2e/e2e_chip.h"

namespace {

RunResult run_in_locale(const VirtualChip& chip, std::vector<std::string> args,
                        const std::string& locale) {
    RunSpec job;
    job.args = std::move(args);
    job.env["QORP_SIM"] = chip.sim_value();
    job.env["LC_ALL"] = locale;
    return run_qorp(job);
}

struct RoundTrip {
    const char* model;
    std::vector<std::string> fuses; // away from the factory values in every byte
    std::vector<std::string> bytes;
};

TEST(E2eFuseFiles, EveryLevelSavedFromOneChipRestoresAnother) {
    const RoundTrip cases[] = {
        {"tiny12", {"--low=0xAD"}, {"Low", "Lock"}},
        {"tiny2313", {"--low=0x5D", "--high=0x5B", "--ext=0xFE"}, {"Low", "High", "Ext", "Lock"}},
    };
    for (const auto& c : cases) {
        VirtualChip source(c.model);
        ASSERT_EQ(source.run(c.fuses).status, 0);
        auto wanted = fuse_summary(source.run({"-r", "f"}).out);
        for (const char* level : {"f", "ff", "fff"}) {
            for (const char* locale : {"C", "C.UTF-8"}) {
                SCOPED_TRACE(std::string(c.model) + " -r " + level + " " + locale);
                RunResult saved = run_in_locale(source, {"-r", level, "saved.fus"}, locale);
                ASSERT_EQ(saved.status, 0) << saved.err;
                std::string text = saved.file("saved.fus");
                if (std::string(level) == "fff") {
                    bool utf8 = std::string(locale) == "C.UTF-8";
                    EXPECT_EQ(text.find(utf8 ? "\xE2\x94\x94" : "\xC0") != std::string::npos, true);
                }
                VirtualChip target(c.model);
                RunResult restored = target.run({"saved.fus"}, {{"saved.fus", text}});
                ASSERT_EQ(restored.status, 0) << text << restored.err;
                auto got = fuse_summary(target.run({"-r", "f"}).out);
                for (const auto& byte : c.bytes)
                    EXPECT_EQ(got[byte], wanted[byte]) << byte;
            }
        }
    }
}

} // namespace
