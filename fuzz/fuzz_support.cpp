#include "fuzz/fuzz_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "image/buffers.h"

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
}

// The shipped files are parsed once per chip; later inputs get a copy of the result, which keeps
// the targets fast enough to explore their own parser rather than the shipped data.
bool fuzz_select_chip(unsigned index) {
    static std::map<unsigned, std::array<FuseBitInfo, FUSE_BITS>> described;
    static unsigned count = 0;
    if (count == 0) {
        unlink((scratch + "/chips.cfg").c_str());
        if (fill_dev_list() != 0) return false;
        while (count < DEV_LIST_SLOTS && dev_list[count] != nullptr) ++count;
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
        for (int i = 0; i < FUSE_BITS; ++i) copy[i] = fuse_list[i];
        cached = described.emplace(index, copy).first;
    }
    for (int i = 0; i < FUSE_BITS; ++i) fuse_list[i] = cached->second[i];
    return true;
}
