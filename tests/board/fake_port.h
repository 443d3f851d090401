// Port backends for the board tests: one that records every access, and one that answers like
// a present board, with faults that can be injected line by line.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/port.h"

struct PortAccess {
    char op; // 'i' read, 'o' write
    PortRegister reg;
    uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

struct PortLog {
    std::vector<PortAccess> accesses;
    std::vector<uint64_t> waits; // the deadlines, each waited for on the real clock
    int closes = 0;
};

inline PortAccess out_(PortRegister reg, uint8_t value) {
    return {'o', reg, value};
}
inline PortAccess in_(PortRegister reg, uint8_t value) {
    return {'i', reg, value};
}

class RecordingPort : public PortBackend {
  public:
    explicit RecordingPort(PortLog& log) : log_(log) {}
    ~RecordingPort() override {}
    uint8_t in(PortRegister reg) override {
        uint8_t value = answer(reg);
        log_.accesses.push_back(in_(reg, value));
        return value;
    }
    void out(PortRegister reg, uint8_t value) override {
        log_.accesses.push_back(out_(reg, value));
        written(reg, value);
    }
    void wait_until_ns(uint64_t deadline) override {
        log_.waits.push_back(deadline);
        PortBackend::wait_until_ns(deadline);
    }
    void close() override { ++log_.closes; }

  protected:
    // Lines that are neither erased nor zero, so that a read which is dropped shows.
    virtual uint8_t answer(PortRegister) { return 0xCC; }
    virtual void written(PortRegister, uint8_t) {}

  private:
    PortLog& log_;
};

// The loopback wiring of a present board: the data lines read back what was written, status
// bits 7, 6, 5, 4 follow the data lines, bit 3 follows data bit 3 only while the control
// lines read 0x06 and is low otherwise.
struct BoardFaults {
    uint8_t data_flip = 0;      // data bits that read back inverted
    uint8_t status_stuck_1 = 0; // status bits stuck high
    uint8_t status_stuck_0 = 0; // status bits stuck low
};

class FakeBoard : public RecordingPort {
  public:
    FakeBoard(PortLog& log, BoardFaults faults = {}) : RecordingPort(log), faults_(faults) {}

  protected:
    uint8_t answer(PortRegister reg) override {
        switch (reg) {
        case PORT_DATA:
            return data_ ^ faults_.data_flip;
        case PORT_STATUS: {
            uint8_t status = data_ & 0xF0;
            if ((control_ & 0x0F) == 0x06) status |= data_ & 0x08;
            return (status | faults_.status_stuck_1) & ~faults_.status_stuck_0;
        }
        case PORT_CONTROL:
            return control_;
        case PORT_ECR:
            return ecr_;
        }
        return 0xFF;
    }
    void written(PortRegister reg, uint8_t value) override {
        if (reg == PORT_DATA) data_ = value;
        if (reg == PORT_CONTROL) control_ = value;
        if (reg == PORT_ECR) ecr_ = value;
    }

  private:
    BoardFaults faults_;
    uint8_t data_ = 0x00;
    uint8_t control_ = 0x2C;
    uint8_t ecr_ = 0x95;
};
