#include "image/buffers.h"

#include "unbuilt.h"

uint8_t* flash_buffer;
uint8_t eeprom_buffer[EEPROM_BUFFER_SIZE];
uint32_t flash_data_size;
uint32_t eeprom_data_size;
int allocate_buffers() { QORP_UNBUILT(); }
int read_file(int, const char*, uint8_t*, uint32_t, uint32_t*) { QORP_UNBUILT(); }
int write_buffer(int, const char*, const uint8_t*, uint32_t) { QORP_UNBUILT(); }
int load_files() { QORP_UNBUILT(); }
int save_buffers() { QORP_UNBUILT(); }
