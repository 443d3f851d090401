#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/port.h"

namespace {

class AnnouncingPort : public PortBackend {
  public:
    uint8_t in(PortRegister) override { return 0xCC; }
    void out(PortRegister, uint8_t) override {}
    void close() override { std::fputs("released\n", stderr); }
};

// A run that ends without closing the board still gives the port back (the virtual board
// saves its chip there).
TEST(PortDeathTest, BackendLeftOpenIsReleasedAtExit) {
    EXPECT_EXIT(
        {
            set_port_backend(std::make_unique<AnnouncingPort>());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^released\n$");
}

TEST(Port, ReleaseClosesOnceAndLeavesNoBackend) {
    testing::internal::CaptureStderr();
    set_port_backend(std::make_unique<AnnouncingPort>());
    set_port_backend(std::make_unique<AnnouncingPort>()); // replacing releases the old one
    port_release();
    port_release();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "released\nreleased\n");
    EXPECT_EQ(port_backend(), nullptr);
    EXPECT_EQ(port_in(PORT_DATA), 0xFF);
}

} // namespace
