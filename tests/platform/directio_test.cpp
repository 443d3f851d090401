#include <gtest/gtest.h>

#include <cstdlib>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/port.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)

// Without CAP_SYS_RAWIO the kernel refuses the I/O permissions, so the refusal is seen without
// any port being touched, whoever runs the suite.
bool drop_raw_io() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_RAWIO);
    data[0].permitted &= ~(1u << CAP_SYS_RAWIO);
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(DirectIoDeathTest, RefusedPermissionsNameThePortsAndTheFix) {
    EXPECT_EXIT(
        {
            unsetenv("QORP_SIM");
            if (!drop_raw_io()) std::exit(2);
            std::exit(port_open(0x378, 0x378) == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^error: can't access I/O ports 0x0378-0x037a and 0x077a: (Operation not permitted "
        "\\(direct port access needs root or CAP_SYS_RAWIO; or use -p 1, 2 or 3\\)|"
        "Function not implemented)\n$"); // the second where the kernel has no ioperm at all
}

#endif

} // namespace
