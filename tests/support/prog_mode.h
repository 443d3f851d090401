// Modes and memory kinds in test messages and failure output: by their number.
#pragma once

#include <ostream>
#include <string>

#include "prog/mode.h"

inline std::ostream& operator<<(std::ostream& out, ProgMode mode) {
    return out << static_cast<int>(mode);
}

inline std::ostream& operator<<(std::ostream& out, MemKind kind) {
    return out << static_cast<int>(kind);
}

inline std::string mode_number(ProgMode mode) {
    return std::to_string(static_cast<int>(mode));
}
