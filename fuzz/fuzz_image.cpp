// HEX and S-record files, and the round trip: each memory a file gave, saved as HEX, loads back
// to the same bytes.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_image_file(data, size);
    return 0;
}
