// Placeholder for a function whose module has not been built yet. Removed once every module is.
#pragma once
#include <cstdio>
#include <cstdlib>
#define QORP_UNBUILT()                                                                             \
    do {                                                                                           \
        std::fprintf(stderr, "unbuilt: %s\n", __func__);                                           \
        std::abort();                                                                              \
    } while (0)
