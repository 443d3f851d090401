// chips.cfg as a user might edit it, with the lookups that read the loaded table.
#include "devdb/chips.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    free_dev_list();
    fuzz_file("chips.cfg", data, size);
    if (fill_dev_list() == 0) {
        find_device("mega8");
        find_device("t13a");
        find_device("");
    }
    free_dev_list();
    return 0;
}
