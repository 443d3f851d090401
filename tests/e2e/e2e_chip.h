// Helpers for the whole-program runs against the virtual board: a virtual chip whose memories
// persist across runs, image files built in the test, and the bits of output the tests read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

// A virtual chip that keeps its state (and trace) in a directory of its own, outside the scratch
// directory that every run replaces, so that one run can write it and the next read it back.
struct VirtualChip {
    std::string model;
    std::string options; // extra QORP_SIM options, e.g. ",stuck"
    std::string dir;
    // The trace logs every board command: large and slow on long runs, so only on request.
    bool traced = false;
    VirtualChip(std::string model_name, std::string extra_options = "");
    ~VirtualChip();
    VirtualChip(const VirtualChip&) = delete;
    VirtualChip& operator=(const VirtualChip&) = delete;
    std::string state_path() const { return dir + "/chip.state"; }
    std::string trace_path() const { return dir + "/chip.trace"; }
    std::string sim_value() const;
    std::string trace() const;
    // A run of qorp with this chip in the socket.
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> files = {},
                  std::string stdin_data = "") const;
};

// One image of `size` bytes, 0xFF where nothing is set.
std::vector<uint8_t> blank_image(size_t size);
// Bytes `from` .. `from + count - 1` neither erased nor zero (0xC3 to 0xCC), the rest 0xFF.
std::vector<uint8_t> patterned_image(size_t size, size_t from, size_t count);
// Intel HEX with 16-byte records of every block that is not all 0xFF, type 04 above 64 KiB.
std::string to_intel_hex(const std::vector<uint8_t>& image);
// Motorola S1 records (S3 above 64 KiB) and an S9 end line.
std::string to_srecords(const std::vector<uint8_t>& image);
std::string to_binary(const std::vector<uint8_t>& image);
// The image an Intel HEX text describes, `size` bytes with 0xFF where no record wrote.
std::vector<uint8_t> from_intel_hex(const std::string& text, size_t size);

// Bytes of a summary line "; Low: E1  High: D9  Lock: FF  Cal: A7" by label; absent labels
// are missing from the map.
std::map<std::string, std::vector<uint8_t>> fuse_summary(const std::string& text);

// The last value a trace shows the chip's power register given ("write 15 0x00" is supply and
// programming voltage off), or "" when it was never written.
std::string last_power_write(const std::string& trace);
// The port accesses a run made, as the end of its trace gives them (0 when the trace was cut
// off).
uint64_t port_accesses(const std::string& trace);
// The port access halfway through a run of `args` on a fresh `model`, which must succeed: a
// signal placed there lands in the middle of the run's longest step, the same place every time,
// however busy the machine.
uint64_t halfway_through(const std::string& model, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& files);
// The QORP_SIM option that sends `signal_number` at port access `at`: ",sigint=123".
std::string signal_at(int signal_number, uint64_t at);
// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
int count_of(const std::string& text, const std::string& needle);
