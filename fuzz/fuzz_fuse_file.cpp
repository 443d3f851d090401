// Fuse files as given with -F, for a chip picked by the input from the shipped table.
#include "fuses/fuse_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    if (size == 0 || !fuzz_select_chip(data[0])) return 0;
    const std::string name = fuzz_file("in.fus", data + 1, size - 1);
    parse_fuses_file(name.c_str());
    return 0;
}
