// The state file keeps one chip's non-volatile contents across runs:
//   qorp virtual chip state 1
//   model AT<name>
//   sizes <flash bytes> <eeprom bytes>
//   crc32 <8 hex digits of the payload's CRC-32>
// then the payload: Flash, EEPROM, three fuse bytes, the lock byte, four calibration bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/outfile.h"
#include "sim/model.h"
#include "sim/sim.h"

namespace {

bool state_unsaved = false;

constexpr const char* STATE_MAGIC = "qorp virtual chip state 1";
constexpr size_t STATE_TRAILER = 3 + 1 + 4;
constexpr size_t STATE_MAX_BYTES = 0x20000 + 0x1000 + 256 + STATE_TRAILER;

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string header(const SimModel& model, uint32_t crc) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s\nmodel AT%s\nsizes %u %u\ncrc32 %08x\n", STATE_MAGIC,
                  model.name, static_cast<unsigned>(model.flash_size),
                  static_cast<unsigned>(model.eeprom_size), static_cast<unsigned>(crc));
    return buf;
}

std::vector<uint8_t> payload(const SimMemory& m) {
    std::vector<uint8_t> p(m.flash);
    p.insert(p.end(), m.eeprom.begin(), m.eeprom.end());
    p.insert(p.end(), m.fuse, m.fuse + 3);
    p.push_back(m.lock);
    p.insert(p.end(), m.calibration, m.calibration + 4);
    return p;
}

// Splits off the next line; false when there is none.
bool next_line(const std::string& data, size_t& pos, std::string& line) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos || end - pos > 80) return false;
    line = data.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

} // namespace

bool sim_load_state(const std::string& path, const SimModel& model, SimMemory& memory,
                    std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        error = "can't read state file `" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() <= STATE_MAX_BYTES + 512)
        data.append(buf, n);
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        error = "can't read state file `" + path + "'";
        return false;
    }
    const std::string damaged = "state file `" + path + "' is damaged";
    size_t pos = 0;
    std::string magic, model_line, sizes_line, crc_line;
    if (!next_line(data, pos, magic) || magic != STATE_MAGIC || !next_line(data, pos, model_line) ||
        model_line.compare(0, 8, "model AT") != 0 || !next_line(data, pos, sizes_line) ||
        !next_line(data, pos, crc_line)) {
        error = damaged;
        return false;
    }
    std::string owner = model_line.substr(8);
    if (owner != model.name) {
        error = "state file `" + path + "' is for AT" + owner + ", not AT" + model.name;
        return false;
    }
    unsigned flash = 0, eeprom = 0, crc = 0;
    char extra;
    if (std::sscanf(sizes_line.c_str(), "sizes %u %u%c", &flash, &eeprom, &extra) != 2 ||
        std::sscanf(crc_line.c_str(), "crc32 %8x%c", &crc, &extra) != 1 ||
        flash != model.flash_size || eeprom != model.eeprom_size ||
        data.size() - pos != size_t{flash} + eeprom + STATE_TRAILER) {
        error = damaged;
        return false;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + pos;
    if (crc32(p, data.size() - pos) != crc) {
        error = damaged;
        return false;
    }
    SimMemory m;
    m.flash.assign(p, p + flash);
    p += flash;
    m.eeprom.assign(p, p + eeprom);
    p += eeprom;
    std::memcpy(m.fuse, p, 3);
    m.lock = p[3];
    std::memcpy(m.calibration, p + 4, 4);
    memory = std::move(m);
    return true;
}

bool sim_save_state(const std::string& path, const SimModel& model, const SimMemory& memory,
                    std::string& error) {
    std::vector<uint8_t> p = payload(memory);
    std::string head = header(model, crc32(p.data(), p.size()));
    OutputFile out;
    bool ok = out.open(path.c_str(), true) &&
              std::fwrite(head.data(), 1, head.size(), out.stream()) == head.size() &&
              std::fwrite(p.data(), 1, p.size(), out.stream()) == p.size() && out.commit();
    if (!ok) {
        error = "can't write state file `" + path + "': " + std::strerror(errno);
        state_unsaved = true;
        return false;
    }
    return true;
}

bool sim_state_unsaved() {
    return state_unsaved;
}
