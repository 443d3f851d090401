// Modes in test messages and failure output: by their number, as the chip connection counts them.
#pragma once

#include <ostream>
#include <string>

#include "prog/mode.h"

inline std::ostream& operator<<(std::ostream& out, ProgMode mode) {
    return out << static_cast<int>(mode);
}

inline std::string mode_number(ProgMode mode) {
    return std::to_string(static_cast<int>(mode));
}
