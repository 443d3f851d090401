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

int fill_fuse_list();
void free_fuse_list();
