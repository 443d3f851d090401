#include "image/elffile.h"

#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <vector>

namespace {

// Not every libelf names the machine.
constexpr unsigned MACHINE_AVR = 83;

std::string damaged(const std::string& why) {
    return "is truncated or damaged: " + why;
}

std::string library_damage() {
    const char* why = elf_errmsg(-1);
    return damaged(why != nullptr ? why : "the ELF library cannot read it");
}

// True when `count` entries of `entry_size` bytes from `offset` lie inside the file.
bool table_fits(uint64_t offset, uint64_t count, uint64_t entry_size, size_t size) {
    if (offset > size) return false;
    return entry_size == 0 || count <= (size - offset) / entry_size;
}

// The header checks that libelf leaves to its caller: a table that runs past the end of the file
// is a file cut short, however well its first part reads.
std::string check_tables(Elf* elf, const GElf_Ehdr& header, size_t size, size_t* segments) {
    // libelf counts no segments or sections at all when their table is cut off; the header
    // still says how many there are.
    *segments = header.e_phnum;
    if (header.e_phnum == PN_XNUM && elf_getphdrnum(elf, segments) != 0) return library_damage();
    if (*segments != 0 && !table_fits(header.e_phoff, *segments, header.e_phentsize, size))
        return damaged("its program headers run past the end of the file");
    size_t sections = header.e_shnum;
    if (sections == 0 && header.e_shoff != 0 && elf_getshdrnum(elf, &sections) != 0)
        return library_damage();
    if (header.e_shoff != 0 && !table_fits(header.e_shoff, sections, header.e_shentsize, size))
        return damaged("its section headers run past the end of the file");
    return "";
}

std::string read_segments(Elf* elf, size_t segments, const char* data, size_t size,
                          const ByteSink& sink) {
    size_t loaded = 0;
    for (size_t i = 0; i < segments; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) return library_damage();
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return damaged("a loadable segment runs past the end of the file");
        if (segment.p_filesz > segment.p_memsz)
            return damaged("a loadable segment holds more bytes than it occupies");
        for (uint64_t k = 0; k < segment.p_filesz; ++k)
            sink.store(sink.context, segment.p_paddr + k,
                       static_cast<uint8_t>(data[segment.p_offset + k]));
        ++loaded;
    }
    if (loaded == 0)
        return "holds no loadable segment: is it an object file rather than the linked program?";
    return "";
}

struct ElfHandle {
    Elf* elf;
    ~ElfHandle() {
        if (elf != nullptr) elf_end(elf);
    }
};

} // namespace

bool is_elf(const char* data, size_t size) {
    return size >= SELFMAG && std::memcmp(data, ELFMAG, SELFMAG) == 0;
}

std::string read_elf(const char* data, size_t size, const ByteSink& sink) {
    if (elf_version(EV_CURRENT) == EV_NONE) return "can't be read: the ELF library is unusable";
    // libelf takes a buffer it may write to; the caller's stays as it was.
    std::vector<char> copy(data, data + size);
    ElfHandle handle{elf_memory(copy.data(), copy.size())};
    if (handle.elf == nullptr || elf_kind(handle.elf) != ELF_K_ELF) return library_damage();
    GElf_Ehdr header;
    if (gelf_getehdr(handle.elf, &header) == nullptr) return library_damage();
    if (header.e_machine != MACHINE_AVR)
        return "is an ELF file for another processor (machine " + std::to_string(header.e_machine) +
               "), not for the AVR";
    if (gelf_getclass(handle.elf) != ELFCLASS32)
        return damaged("an AVR ELF file has 32-bit headers");
    size_t segments = 0;
    std::string problem = check_tables(handle.elf, header, size, &segments);
    if (!problem.empty()) return problem;
    return read_segments(handle.elf, segments, copy.data(), size, sink);
}
