// HEX and S-record input, and the round trip: what is saved loads back to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/settings.h"
#include "fuzz/fuzz_support.h"
#include "image/buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    std::string in = fuzz_file("in.hex", data, size);
    std::vector<uint8_t> first(FLASH_BUFFER_SIZE, 0xFF);
    uint32_t first_size = 0;
    if (read_file(FILE_HEX, in.c_str(), first.data(), FLASH_BUFFER_SIZE, &first_size) != 0)
        return 0;
    if (first_size > FLASH_BUFFER_SIZE) std::abort();
    // Every record size the writer takes, picked by the input so the corpus explores them.
    settings.hex_block_size = static_cast<int16_t>(1 + (size == 0 ? 15 : data[0] % 255));
    std::string out = fuzz_file("out.hex", nullptr, 0);
    if (write_buffer(FILE_HEX, out.c_str(), first.data(), first_size) != 0) std::abort();
    std::vector<uint8_t> second(FLASH_BUFFER_SIZE, 0xFF);
    uint32_t second_size = 0;
    if (read_file(FILE_HEX, out.c_str(), second.data(), FLASH_BUFFER_SIZE, &second_size) != 0)
        std::abort();
    if (std::memcmp(first.data(), second.data(), first_size) != 0) std::abort();
    return 0;
}
