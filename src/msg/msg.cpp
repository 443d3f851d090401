#include "msg/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

int verbosity = 0;
std::string* error_record = nullptr;
bool holding = false;
std::vector<std::pair<int, std::string>> held;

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
    if (holding) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        int n = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        held.emplace_back(level, std::move(text));
        return;
    }
    if (msg_interrupt != nullptr) msg_interrupt();
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void hold_messages() {
    holding = true;
}

size_t held_messages() {
    return held.size();
}

void drop_held_messages(size_t kept) {
    if (kept < held.size()) held.resize(kept);
}

void release_messages() {
    holding = false;
    for (const auto& [level, text] : held) {
        if (level > verbosity) continue;
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
    }
    held.clear();
}

namespace {

void end_prompt_line() {
    msg_interrupt = nullptr;
    std::fputc('\n', stderr);
}

} // namespace

void msg_prompt(const char* text) {
    msg(MSG_ERROR, "%s", text);
    if (MSG_ERROR <= verbosity && !holding && msg_interrupt == nullptr)
        msg_interrupt = end_prompt_line;
}

void msg_prompt_answered(bool echoed) {
    if (msg_interrupt != end_prompt_line) return;
    msg_interrupt = nullptr;
    if (!echoed) std::fputc('\n', stderr);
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
