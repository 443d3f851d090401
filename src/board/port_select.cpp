#include "board/board.h"

#include "unbuilt.h"

uint16_t lpt_base;
int16_t board_is_open;
const uint16_t lpt_port_table[4] = {0, 0x378, 0x278, 0x3BC};
const uint16_t vcc_table[] = {4, 45, 50, 55, 60};
const uint16_t vpp_table[] = {0};
const uint16_t vaux_table[] = {2, 120, 140};
const uint8_t vpp_codes[32] = {};
uint16_t board_open() { QORP_UNBUILT(); }
void board_close() { QORP_UNBUILT(); }
int board_set_voltages(uint16_t, uint16_t, uint16_t) { QORP_UNBUILT(); }
uint16_t board_probe() { QORP_UNBUILT(); }
uint8_t board_loopback_test() { QORP_UNBUILT(); }
uint16_t voltage_index(uint16_t, const uint16_t*) { QORP_UNBUILT(); }
void reset_board_state() { QORP_UNBUILT(); }
