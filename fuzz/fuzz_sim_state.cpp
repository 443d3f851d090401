// The virtual chip's state file, loaded for a model picked by the input.
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/catalogue.h"
#include "sim/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size == 0) return 0;
    const SimModel& model = sim_models[data[0] % sim_model_count];
    std::string path = fuzz_file("in.chip", data + 1, size - 1);
    SimMemory memory = sim_fresh_memory(model);
    std::string error;
    sim_load_state(path, model, memory, error);
    return 0;
}
