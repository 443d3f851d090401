#include "support/chip_memory.h"

#include <vector>

#include "devdb/chips.h"
#include "sim/catalogue.h"

uint8_t fill_pattern(uint32_t address) {
    uint8_t v = static_cast<uint8_t>(address * 37 + 0x5A);
    return v == 0xFF || v == 0x00 ? 0xCC : v;
}

namespace {

bool paged(MemKind kind, uint16_t page_size) {
    if (page_size == 0 || prog_mode == HVS15 || prog_mode == HVS15_OLD) return false;
    return !(kind == MEM_EEPROM && prog_mode == ISP);
}

} // namespace

int write_pattern(MemKind kind, uint32_t size, uint16_t page_size) {
    std::vector<uint8_t> image(size);
    for (uint32_t a = 0; a < size; ++a)
        image[a] = fill_pattern(a);
    int failed = 0;
    if (paged(kind, page_size)) {
        for (uint32_t a = 0; a + page_size <= size; a += page_size)
            failed += write_page(kind, a, &image[a]) != 0;
    } else {
        for (uint32_t a = 0; a < size; ++a)
            failed += write_byte(kind, a, image[a]) != 0;
    }
    return failed;
}

uint32_t bytes_off_pattern(MemKind kind, uint32_t size, bool erased, uint32_t* first_wrong) {
    uint32_t wrong = 0;
    for (uint32_t a = 0; a < size; ++a) {
        if (read_byte(kind, a) == (erased ? 0xFF : fill_pattern(a))) continue;
        if (wrong++ == 0 && first_wrong != nullptr) *first_wrong = a;
    }
    return wrong;
}

bool fuses_reachable() {
    const SimModel* model = sim_find_model(device->name);
    return prog_mode != ISP || (model->fuse_read != FREAD_NONE && model->fuse_write != FWRITE_NONE);
}
