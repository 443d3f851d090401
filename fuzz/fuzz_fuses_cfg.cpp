// fuses.cfg as a user might edit it, read for a chip of the shipped table.
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    if (size == 0 || !fuzz_select_chip(data[0])) return 0;
    free_fuse_list();
    fuzz_file("fuses.cfg", data + 1, size - 1);
    fill_fuse_list();
    return 0;
}
