// The virtual board's trace: one line per board command and per chip event, for debugging
// and for tests. Costs nothing when no trace file was asked for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class SimTrace {
  public:
    SimTrace() = default;
    SimTrace(const SimTrace&) = delete;
    SimTrace& operator=(const SimTrace&) = delete;
    ~SimTrace();

    // false with a one-line reason when the file cannot be created.
    bool open(const std::string& path, std::string& error);
    bool on() const { return file_ != nullptr; }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Ends the trace with the port accesses made (where a fault can be placed), the virtual
    // time spent and how many datasheet timings the chip saw broken.
    void finish(uint64_t now_us, uint64_t accesses, uint64_t violations);

  private:
    FILE* file_ = nullptr;
};
