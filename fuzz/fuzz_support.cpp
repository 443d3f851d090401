#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "image/buffers.h"
#include "image/hexfile.h"
#include "sim/sim.h"

namespace {

std::string scratch;

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

} // namespace

void fuzz_init() {
    if (!scratch.empty()) return;
    char pattern[] = "/tmp/qorp-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    scratch = pattern;
    // The shipped data stays reachable through the data directory, never through the current
    // one, where a target writes its own chips.cfg or fuses.cfg.
    data_dir = QORP_DATA_SOURCE "/";
    fuzz_reset();
}

std::string fuzz_file(const char* name, const uint8_t* data, size_t size) {
    std::string path = scratch + "/" + name;
    write_file(path, data, size);
    return path;
}

void fuzz_reset() {
    reset_settings();
    settings.verbosity = -1;
    allocate_buffers();
    // Each input is the first chip of its own run, so `only=' and `absent=' pick the same one.
    reset_sim_openings();
}

// The shipped files are parsed once per chip; later inputs get a copy of the result, which keeps
// the targets fast enough to explore their own parser rather than the shipped data.
bool fuzz_select_chip(unsigned index) {
    static std::map<unsigned, std::array<FuseBitInfo, FUSE_BITS>> described;
    static unsigned count = 0;
    if (count == 0) {
        unlink((scratch + "/chips.cfg").c_str());
        if (fill_dev_list() != 0) return false;
        while (count < DEV_LIST_SLOTS && dev_list[count] != nullptr)
            ++count;
        if (count == 0) return false;
    }
    index %= count;
    device = dev_list[index];
    auto cached = described.find(index);
    if (cached == described.end()) {
        unlink((scratch + "/fuses.cfg").c_str());
        free_fuse_list();
        if (fill_fuse_list() != 0) return false;
        std::array<FuseBitInfo, FUSE_BITS> copy;
        for (int i = 0; i < FUSE_BITS; ++i)
            copy[i] = fuse_list[i];
        cached = described.emplace(index, copy).first;
    }
    for (int i = 0; i < FUSE_BITS; ++i)
        fuse_list[i] = cached->second[i];
    return true;
}

namespace {

using ImageWriter = int (*)(FILE*, const uint8_t*, uint32_t, int);

// Saves `part` as Intel HEX or S-records with records of `block` bytes and loads it back as a
// file of its own.
void round_trip(const ImagePart& part, int block, ImageWriter write) {
    if (part.size == 0) return;
    uint32_t size = part.size < part.capacity ? part.size : part.capacity;
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) std::abort();
    if (write(out, part.buffer, size, block) != 0) std::abort();
    std::fclose(out);
    std::vector<uint8_t> again(FLASH_BUFFER_SIZE, 0xFF);
    FirmwareImage back;
    back.flash = {again.data(), FLASH_BUFFER_SIZE, 0, 0};
    back.eeprom = {again.data(), 0, 0, 0};
    if (parse_image(text, length, BinaryRule::NEVER, back) != READ_OK) std::abort();
    if (std::memcmp(again.data(), part.buffer, size) != 0) std::abort();
    std::free(text);
}

} // namespace

void fuzz_image_file(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> flash(FLASH_BUFFER_SIZE), eeprom(EEPROM_BUFFER_SIZE);
    std::fill(flash.begin(), flash.end(), 0xFF);
    std::fill(eeprom.begin(), eeprom.end(), 0xFF);
    FirmwareImage image;
    image.flash = {flash.data(), FLASH_BUFFER_SIZE, 0, 0};
    image.eeprom = {eeprom.data(), EEPROM_BUFFER_SIZE, 0, 0};
    if (parse_image(reinterpret_cast<const char*>(data), size, BinaryRule::NEVER, image) != READ_OK)
        return;
    if (image.format != FORMAT_HEX && image.format != FORMAT_ELF) std::abort();
    // Every record size the writer takes, picked by the input so the corpus explores them.
    int block = 1 + (size == 0 ? 15 : data[size - 1] % 255);
    round_trip(image.flash, block, output_hexfile);
    round_trip(image.eeprom, block, output_hexfile);
    // An S-record's one-byte length holds the address and checksum as well.
    int srec_block = 1 + (size == 0 ? 15 : data[size - 1] % 250);
    round_trip(image.flash, srec_block, output_srecords);
    round_trip(image.eeprom, srec_block, output_srecords);
}
