#include "prog/operations.h"

#include "unbuilt.h"

int32_t progress_percent;
int32_t progress_shown = -1;
int erase_device() { QORP_UNBUILT(); }
int read_device() { QORP_UNBUILT(); }
int write_device() { QORP_UNBUILT(); }
int write_fuses() { QORP_UNBUILT(); }
void read_chip_state() { QORP_UNBUILT(); }
int read_flash_memory(ProgressCallback) { QORP_UNBUILT(); }
int read_eeprom_memory(ProgressCallback) { QORP_UNBUILT(); }
int write_flash_memory(ProgressCallback) { QORP_UNBUILT(); }
int write_eeprom_memory(ProgressCallback) { QORP_UNBUILT(); }
int verify_flash_memory(ProgressCallback, MismatchCallback) { QORP_UNBUILT(); }
int verify_eeprom_memory(ProgressCallback, MismatchCallback) { QORP_UNBUILT(); }
void show_progress(uint32_t, uint32_t) { QORP_UNBUILT(); }
void report_mismatch(uint32_t, uint8_t, uint8_t) { QORP_UNBUILT(); }
