#include "prog/mode.h"

#include "unbuilt.h"

uint8_t line_state;
uint8_t hvs_clock = 0x01;
void power_up() { QORP_UNBUILT(); }
void power_down() { QORP_UNBUILT(); }
uint8_t read_byte(int, uint32_t) { QORP_UNBUILT(); }
int write_byte(int, uint32_t, uint8_t) { QORP_UNBUILT(); }
int write_page(int, uint32_t, const uint8_t*) { QORP_UNBUILT(); }
int write_fuse(int, uint8_t) { QORP_UNBUILT(); }
int erase_chip() { QORP_UNBUILT(); }
int wait_ready() { QORP_UNBUILT(); }
void reset_mode_state() { QORP_UNBUILT(); }
