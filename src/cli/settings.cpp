#include "cli/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "unbuilt.h"

Settings settings;

void reset_settings() { settings = Settings{}; }

void release_setting_texts() {
    settings.device_name.reset();
    settings.fuse_text.reset();
    settings.flash_file.reset();
    settings.eeprom_file.reset();
    settings.fuse_file.reset();
}

void msg(int level, const char* format, ...) {
    if (level > settings.verbosity) return;
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

const char* error_text(int code) { QORP_UNBUILT(); (void)code; }
void show_debug_info() { QORP_UNBUILT(); }
int opt_info(const char*, int16_t) { QORP_UNBUILT(); }
int opt_name(const char*, int16_t) { QORP_UNBUILT(); }
int opt_read(const char*, int16_t) { QORP_UNBUILT(); }
int opt_verify(const char*, int16_t) { QORP_UNBUILT(); }
int opt_erase(const char*, int16_t) { QORP_UNBUILT(); }
int opt_fuse(const char*, int16_t) { QORP_UNBUILT(); }
int opt_lock(const char*, int16_t) { QORP_UNBUILT(); }
int opt_fuse_byte(const char*, int16_t) { QORP_UNBUILT(); }
int opt_calib(const char*, int16_t) { QORP_UNBUILT(); }
int opt_file(const char*, int16_t) { QORP_UNBUILT(); }
int opt_quick(const char*, int16_t) { QORP_UNBUILT(); }
int opt_voltage(const char*, int16_t) { QORP_UNBUILT(); }
int opt_port(const char*, int16_t) { QORP_UNBUILT(); }
int opt_mode(const char*, int16_t) { QORP_UNBUILT(); }
int opt_block(const char*, int16_t) { QORP_UNBUILT(); }
int opt_insert(const char*, int16_t) { QORP_UNBUILT(); }
int opt_diag(const char*, int16_t) { QORP_UNBUILT(); }
int handle_file_word(const char*) { QORP_UNBUILT(); }
