#include "msg/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int verbosity = 0;
std::string* error_record = nullptr;

// Kept whatever the verbosity: a run that printed nothing (-Q) still says why it failed.
void note_error(const char* format, va_list args) {
    if (error_record == nullptr || !error_record->empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (std::strncmp(text, "error: ", 7) != 0) return;
    error_record->assign(text, std::strcspn(text, "\n"));
}

} // namespace

void (*msg_interrupt)() = nullptr;

int msg_verbosity() {
    return verbosity;
}

void set_msg_verbosity(int level) {
    verbosity = level;
}

void msg(int level, const char* format, ...) {
    if (level == MSG_ERROR) {
        va_list args;
        va_start(args, format);
        note_error(format, args);
        va_end(args);
    }
    if (level > verbosity) return;
    if (msg_interrupt != nullptr) msg_interrupt();
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void set_error_line_record(std::string* line) {
    error_record = line;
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
