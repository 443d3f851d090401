// Fuse values as typed after -f, for a chip picked by the input from the shipped table.
#include <string>

#include "fuses/fuse_values.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    if (size == 0 || !fuzz_select_chip(data[0])) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    parse_fuses(text.c_str());
    return 0;
}
