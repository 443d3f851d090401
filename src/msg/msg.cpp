#include "msg/msg.h"

#include <algorithm>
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
    const std::string text = formatted_text(format, args);
    if (text.rfind("error: ", 0) != 0) return;
    error_record->assign(text, 0, text.find('\n'));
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
        held.emplace_back(level, formatted_text(format, args));
        va_end(args);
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

std::string formatted_text(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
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

size_t edit_distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t replace = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, replace});
            diagonal = above;
        }
    }
    return row[b.size()];
}
