#include "image/hexfile.h"

#include "unbuilt.h"

int32_t input_hexfile(FILE*, uint8_t*, uint32_t, uint32_t*) { QORP_UNBUILT(); }
int output_hexfile(FILE*, const uint8_t*, uint32_t, int) { QORP_UNBUILT(); }
int hex_write_record(FILE*, const uint8_t*, uint16_t, uint8_t, uint8_t) { QORP_UNBUILT(); }
uint32_t hex_field(const char**, int, uint8_t*) { QORP_UNBUILT(); }
