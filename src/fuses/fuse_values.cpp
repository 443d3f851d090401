#include "fuses/fuse_values.h"

#include "unbuilt.h"

int parse_fuse_token(const char*, char*, size_t, char*) { QORP_UNBUILT(); }
int parse_fuses(const char*) { QORP_UNBUILT(); }
void parse_fuses_default() { QORP_UNBUILT(); }
