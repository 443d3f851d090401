// ELF files as the AVR toolchain writes them, and damaged ones: only inputs with the ELF magic,
// so that every run reaches the ELF reader; then the same round trip as the other image files.
#include <cstring>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 4 || std::memcmp(data, "\x7f" "ELF", 4) != 0) return 0;
    fuzz_image_file(data, size);
    return 0;
}
