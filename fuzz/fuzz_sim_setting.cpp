// The QORP_SIM setting. Opening a board with a state or trace file writes that file when the
// board closes, so names that would leave the scratch directory are passed over.
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string setting(reinterpret_cast<const char*>(data), size);
    if (setting.find('/') != std::string::npos || setting.find('\0') != std::string::npos)
        return 0;
    std::string error;
    std::unique_ptr<PortBackend> board = sim_open(setting, error);
    if (board) board->close();
    return 0;
}
