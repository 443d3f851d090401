#include "fuses/fuse_file.h"

#include "unbuilt.h"

int parse_fuses_file() { QORP_UNBUILT(); }
int print_fuses(int, const char*) { QORP_UNBUILT(); }
void print_fuse_byte(int, uint8_t, FILE*) { QORP_UNBUILT(); }
