// Names and descriptions of the selected chip's fuse and lock bits, from fuses.cfg.
#pragma once

#include <optional>
#include <string>

// Fuse bit number n = fuse byte index * 8 + bit; byte index 0 low, 1 high, 2 extended, 3 lock.
struct FuseBitInfo {
    std::optional<std::string> name; // none: the bit is not described
    std::string description;
};

constexpr int FUSE_BITS = 32;
extern FuseBitInfo fuse_list[FUSE_BITS];

// 0, or 1 when the selected chip's section cannot be had; report_fuse_list_failure then prints
// the one error line that says why.
int fill_fuse_list();
void report_fuse_list_failure();
void free_fuse_list();
