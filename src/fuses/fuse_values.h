// Folding fuse value texts and default requests into the fuse value record of `settings`.
#pragma once

#include <cstddef>

// Splits the next item off `text`. Gives the number of characters consumed (0 at the end of the
// text) or a negative number for a malformed item. The name is cut to fit `name_size`.
int parse_fuse_token(const char* text, char* name, size_t name_size, char* value);
int parse_fuses(const char* text);
void parse_fuses_default();
