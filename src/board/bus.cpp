#include "board/board.h"

#include "unbuilt.h"

uint8_t reg_shadow[16];
uint16_t board_cmd(uint16_t) { QORP_UNBUILT(); }
void udelay(uint16_t) { QORP_UNBUILT(); }
void delay_ms(uint16_t) { QORP_UNBUILT(); }
void set_bus_recorder(BusRecorder*) { QORP_UNBUILT(); }
