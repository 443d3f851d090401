// A board bus that records every command and delay of a protocol and answers the reads, plus
// decoders that turn the register 9 traffic back into what the chip sees on its pins.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

struct BusEvent {
    char kind; // 'c' board_cmd, 'w' a wait on the clock (ns)
    uint32_t value;
    bool operator==(const BusEvent&) const = default;
};

inline BusEvent cmd(uint16_t word) {
    return {'c', word};
}
inline BusEvent wait_ns(uint32_t n) {
    return {'w', n};
}

inline std::string to_string(const BusEvent& e) {
    char text[16];
    if (e.kind == 'w')
        std::snprintf(text, sizeof text, "w%u", static_cast<unsigned>(e.value));
    else
        std::snprintf(text, sizeof text, "%c%04X", e.kind, static_cast<unsigned>(e.value));
    return text;
}

inline std::string to_string(const std::vector<BusEvent>& events) {
    std::string out;
    for (const BusEvent& e : events)
        out += to_string(e) + " ";
    return out;
}

// Installs itself as the bus for its lifetime.
class RecordingBus : public BusRecorder {
  public:
    // Answers a read command (registers 2, 8, 10, 14); the default chip is always ready. A read
    // with two samples gives the one answer for both unless `answer_pair` is set.
    std::function<uint8_t(uint16_t word)> answer = [](uint16_t) -> uint8_t { return 0x01; };
    std::function<void(uint16_t word, uint8_t& first, uint8_t& second)> answer_pair;
    std::vector<BusEvent> events;

    RecordingBus() { set_bus_recorder(this); }
    ~RecordingBus() override { set_bus_recorder(nullptr); }
    RecordingBus(const RecordingBus&) = delete;
    RecordingBus& operator=(const RecordingBus&) = delete;

    uint16_t cmd(uint16_t word) override {
        events.push_back({'c', word});
        int reg = (word >> 8) & 0x0F;
        if (reg == 2 || reg == 8 || reg == 10 || reg == 14) return answer(word);
        return 0;
    }
    // One command, as the bus makes it; the answer functions see one read of each sample.
    void read_twice(uint16_t word, uint8_t& first, uint8_t& second) override {
        events.push_back({'c', word});
        if (answer_pair) {
            answer_pair(word, first, second);
            return;
        }
        first = second = answer(word);
    }
    // The clock moves only with the waits, so each shows as what it waits.
    void wait_until_ns(uint64_t deadline) override {
        if (deadline <= clock_ns) return;
        events.push_back({'w', static_cast<uint32_t>(deadline - clock_ns)});
        clock_ns = deadline;
    }

    void clear() { events.clear(); }
    // Register 2 answers with these bytes, most significant bit first, one bit per read (the
    // ISP receive and the HVS frame both read one bit per clock).
    void answer_bytes(std::deque<uint8_t> bytes) {
        auto reads = std::make_shared<unsigned>(0);
        auto queue = std::make_shared<std::deque<uint8_t>>(std::move(bytes));
        answer = [reads, queue](uint16_t word) -> uint8_t {
            if (((word >> 8) & 0x0F) != 2) return 0;
            unsigned n = (*reads)++;
            size_t index = n / 8;
            if (index >= queue->size()) return 0;
            return ((*queue)[index] >> (7 - n % 8)) & 1;
        };
    }
    int count_cmd(uint16_t word) const {
        int n = 0;
        for (const BusEvent& e : events)
            n += e.kind == 'c' && e.value == word;
        return n;
    }
    int count_commands() const {
        int n = 0;
        for (const BusEvent& e : events)
            n += e.kind == 'c';
        return n;
    }
};

// Register 9 as the board holds it: cached writes plus the clearing by a register 5 write.
class Reg9Tracker {
  public:
    uint8_t value = 0;
    // Returns true when a register 9 write changed it; `before` gets the old value. The
    // clearing by register 5 is followed, but not reported as an edge: the protocols write
    // register 9 again right after it.
    bool step(const BusEvent& e, uint8_t& before) {
        before = value;
        if (e.kind != 'c') return false;
        int reg = (e.value >> 8) & 0x0F;
        if (reg == 5) value = 0;
        if (reg == 9) value = static_cast<uint8_t>(e.value & 0xFF);
        return reg == 9 && value != before;
    }
};

// Parallel high-voltage: "L<select>:<byte>" for a byte latched by XTAL1, "R<select>" for a
// read of the data bus with OE low and the bus turned round, "P<select>" for a PAGEL pulse,
// "W<select>/<us>" for a WR pulse and its length, "ready" for a wait_ready (its register 2 reads).
// The select nibble is rebuilt from the lines at the edge: XA0 1, XA1 2, BS1 4, BS2 8.
inline std::vector<std::string> decode_par(const std::vector<BusEvent>& events) {
    std::vector<std::string> out;
    Reg9Tracker r9;
    uint8_t bus = 0;
    uint8_t mode5 = 0x89;
    int64_t wr_ns = -1;
    bool in_ready = false;
    auto select = [](uint8_t lines) {
        return ((lines & 0x10) ? 1 : 0) | ((lines & 0x20) ? 2 : 0) | ((lines & 0x08) ? 4 : 0) |
               ((lines & 0x40) ? 8 : 0);
    };
    char text[32];
    for (const BusEvent& e : events) {
        if (wr_ns >= 0 && e.kind == 'w') wr_ns += e.value;
        if (e.kind != 'c') continue;
        int reg = (e.value >> 8) & 0x0F;
        bool read2 = reg == 2;
        if (read2 && !in_ready) out.push_back("ready");
        in_ready = read2;
        if (reg == 13) bus = static_cast<uint8_t>(e.value & 0xFF);
        if (reg == 5) mode5 = static_cast<uint8_t>(e.value & 0xFF);
        if (reg == 14 && mode5 == 0x8B && !(r9.value & 0x02)) {
            std::snprintf(text, sizeof text, "R%X", select(r9.value));
            out.push_back(text);
        }
        uint8_t before;
        if (!r9.step(e, before)) continue;
        uint8_t now = r9.value;
        if (!(before & 0x01) && (now & 0x01)) {
            std::snprintf(text, sizeof text, "L%X:%02X", select(now), bus);
            out.push_back(text);
        }
        if (!(before & 0x80) && (now & 0x80)) {
            std::snprintf(text, sizeof text, "P%X", select(now));
            out.push_back(text);
        }
        if ((before & 0x04) && !(now & 0x04) && (now & 0x02)) {
            std::snprintf(text, sizeof text, "W%X", select(now));
            out.push_back(text);
            wr_ns = 0;
        }
        if (!(before & 0x04) && (now & 0x04) && wr_ns >= 0) {
            out.back() += "/" + std::to_string(wr_ns / 1000);
            wr_ns = -1;
        }
    }
    return out;
}

// Serial high-voltage: the (SDI, SII) byte pairs of the frames, taken from the lines at each
// rising edge of `clock`; `pulses` edges make one bit, 11 bits one frame (start, 8 data, 2 stop).
struct Frame {
    uint8_t sdi;
    uint8_t sii;
    bool operator==(const Frame&) const = default;
};

inline std::string to_string(const std::vector<Frame>& frames) {
    std::string out;
    char text[16];
    for (const Frame& f : frames) {
        std::snprintf(text, sizeof text, "(%02X,%02X) ", f.sdi, f.sii);
        out += text;
    }
    return out;
}

inline std::vector<Frame> decode_hvs(const std::vector<BusEvent>& events, uint8_t clock,
                                     int pulses) {
    std::vector<Frame> out;
    Reg9Tracker r9;
    int edges = 0;
    unsigned sdi = 0, sii = 0;
    for (const BusEvent& e : events) {
        uint8_t before;
        if (!r9.step(e, before) || (before & clock) || !(r9.value & clock)) continue;
        int bit = edges / pulses;
        if (edges % pulses == 0 && bit >= 1 && bit <= 8) {
            sdi = (sdi << 1) | ((r9.value & 0x02) ? 1 : 0);
            sii = (sii << 1) | ((r9.value & 0x04) ? 1 : 0);
        }
        if (++edges == 11 * pulses) {
            out.push_back({static_cast<uint8_t>(sdi), static_cast<uint8_t>(sii)});
            edges = 0;
            sdi = sii = 0;
        }
    }
    return out;
}

// In-system serial: the MOSI bytes sampled at the SCK rising edges, grouped in instructions
// of four bytes (a trailing partial group is kept as it is).
inline std::vector<std::vector<uint8_t>> decode_isp(const std::vector<BusEvent>& events) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> instruction;
    Reg9Tracker r9;
    int bits = 0;
    unsigned byte = 0;
    for (const BusEvent& e : events) {
        uint8_t before;
        if (!r9.step(e, before) || (before & 0x01) || !(r9.value & 0x01)) continue;
        byte = (byte << 1) | ((r9.value & 0x02) ? 1 : 0);
        if (++bits < 8) continue;
        instruction.push_back(static_cast<uint8_t>(byte));
        bits = 0;
        byte = 0;
        if (instruction.size() == 4) out.push_back(std::move(instruction)), instruction.clear();
    }
    if (!instruction.empty()) out.push_back(instruction);
    return out;
}

using Instructions = std::vector<std::vector<uint8_t>>;

inline std::string to_string(const Instructions& list) {
    std::string out;
    char text[8];
    for (const auto& i : list) {
        for (uint8_t b : i) {
            std::snprintf(text, sizeof text, "%02X ", b);
            out += text;
        }
        out += "| ";
    }
    return out;
}
