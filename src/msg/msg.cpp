#include "msg/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int verbosity = 0;

} // namespace

void (*msg_interrupt)() = nullptr;

int msg_verbosity() {
    return verbosity;
}

void set_msg_verbosity(int level) {
    verbosity = level;
}

void msg(int level, const char* format, ...) {
    if (level > verbosity) return;
    if (msg_interrupt != nullptr) msg_interrupt();
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

const char* error_text(int code) {
    static const char unknown[] = "Unknown error :((";
    if (code < 0) return unknown;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // strerror would make up "Unknown error N" in a buffer of its own; this one admits it.
    const char* text = strerrordesc_np(code);
    return text != nullptr ? text : unknown;
#else
    const char* text = std::strerror(code);
    return std::strncmp(text, "Unknown error", 13) == 0 ? unknown : text;
#endif
}
