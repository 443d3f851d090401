// Exit statuses named where more than one file gives them; the manual page's EXIT STATUS lists
// them all.
#pragma once

constexpr int STATUS_WRONG_CHIP = 13;
constexpr int STATUS_OPTIONS = 20;
constexpr int STATUS_CANT_LOAD = 40;
constexpr int STATUS_HEX_FORMAT = 41;
constexpr int STATUS_CANT_SAVE = 42;
constexpr int STATUS_SIGNAL = 50;
