// The one leveled printer through which every message goes, and the verbosity it prints at.
// It uses nothing of the rest of the program, so that every layer may speak through it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

enum MsgLevel : int { MSG_ERROR = 0, MSG_INFO = 1, MSG_DEBUG = 2 };

void msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Set while a display holds a line open on the terminal: msg calls it before it prints anything,
// so that the message starts on a line of its own.
extern void (*msg_interrupt)();

// A question left open on its line for the answer (MSG_ERROR): a message that comes before the
// answer, such as a signal's line, starts on a line of its own.
void msg_prompt(const char* text);
// The answer came; `echoed` when a terminal showed it with its line end. An answer that was not
// echoed (a script's, a foot switch's) gets the line end here.
void msg_prompt_answered(bool echoed);

// Messages up to this level are printed: 0 errors and warnings only, -1 nothing, 1 and above
// the -d lines.
int msg_verbosity();
void set_msg_verbosity(int level);

// While messages are held, msg keeps each one it would print, with its level, instead of
// printing it: a -Q read later still silences the messages before it.
void hold_messages();
// How many messages are held; drop_held_messages(n) forgets those held after the first n.
size_t held_messages();
void drop_held_messages(size_t kept);
// Prints the held messages that the verbosity now shows, and holds no more.
void release_messages();

const char* error_text(int code);

// What a printf format makes of its arguments, whatever its length.
std::string formatted_text(const char* format, va_list args);

// Edits (insert, delete, replace a character) between two words, ASCII letter case ignored: how
// near a mistyped word is to one that is known, for a "did you mean".
size_t edit_distance(std::string_view a, std::string_view b);

// Where the first `error:' line goes (printed or not, without its line feed): into `*line`
// while it is still empty. A job points it at its own result for as long as it runs, so that
// the result says what the job ended with; nullptr: nowhere.
void set_error_line_record(std::string* line);
