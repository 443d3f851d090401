#include "prog/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "msg/msg.h"
#include "platform/port.h"

namespace {

constexpr const char* STEP_TEXTS[STEP_KINDS] = {
    "Erasing. . . ",          "Reading Flash. . . ",
    "Reading EEPROM. . . ",   "Writing Flash. . . ",
    "Verifying Flash. . . ",  "Writing EEPROM. . . ",
    "Verifying EEPROM. . . ", nullptr,
};

constexpr const char* FUSE_STEP_TEXTS[4] = {
    "writing fuse low byte (0x%02X). . . ",
    "writing fuse high byte (0x%02X). . . ",
    "writing fuse extended byte (0x%02X). . . ",
    "writing lock byte (0x%02X). . . ",
};

constexpr const char* FUSE_LABELS[4] = {"Low", "High", "Ext", "Lock"};

// The elapsed time on a drawn line moves at least this often, even when the percentage does not.
constexpr uint64_t REDRAW_US = 100000;
constexpr int WIDEST_BAR = 20;
constexpr int NARROWEST_BAR = 6;
constexpr int DEFAULT_COLUMNS = 80;
// Room kept on a drawn line for the longest elapsed time and result that can follow.
constexpr size_t TAIL_RESERVE = sizeof "  59:59 min  failed" - 1;

uint64_t monotonic_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

struct ProgressState {
    int terminal = -1; // -1: not asked yet
    uint64_t (*clock)() = monotonic_us;
    int step = -1;          // the step whose line is open, -1 none
    bool live = false;      // that line is drawn in place
    bool on_screen = false; // the cursor still stands at the end of the drawn line
    std::string text;       // the step's words
    uint32_t total = 0;
    uint32_t done = 0;
    int64_t address = -1;       // the step's address in the chip's memory, -1 while unknown
    bool step_on_board = false; // the step's time is the virtual board's
    uint64_t step_start = 0;    // on the step's clock
    uint64_t step_elapsed = 0;
    uint64_t last_draw = 0; // on the display's clock
    int32_t progress_shown = -1;
    int bar_width = 0;
    bool show_bytes = true;
    size_t drawn = 0;
    int fuse_index = 0;
    uint8_t fuse_value = 0;
};

ProgressState state;

bool stderr_is_terminal() {
    if (state.terminal < 0) state.terminal = isatty(STDERR_FILENO) ? 1 : 0;
    return state.terminal == 1;
}

// A terminal shows the long steps as they run unless -Q silenced everything.
bool live_display() {
    return stderr_is_terminal() && msg_verbosity() >= MSG_ERROR;
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_COLUMNS;
}

std::string grouped(uint32_t value) {
    std::string digits = std::to_string(value);
    for (size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, ",");
    return digits;
}

std::string seconds_text(uint64_t us) {
    uint64_t tenths = us / 100000;
    char text[32];
    if (tenths < 600)
        std::snprintf(text, sizeof text, "%llu.%llu s",
                      static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu min",
                      static_cast<unsigned long long>(tenths / 600),
                      static_cast<unsigned long long>(tenths / 10 % 60));
    return text;
}

// A job's time; the virtual board's in hundredths, which tells a dry run what the job costs.
std::string job_time_text(const JobResult& job) {
    if (job.clock != JobClock::VIRTUAL_BOARD) return seconds_text(job.elapsed_us);
    uint64_t hundredths = (job.elapsed_us + 5000) / 10000;
    if (hundredths >= 6000) return seconds_text(job.elapsed_us) + " on a real board";
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%02llu s on a real board",
                  static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100));
    return text;
}

bool board_clock_us(uint64_t& us) {
    const PortBackend* port = port_backend();
    return port != nullptr && port->board_time_us(us);
}

// A step's time is the one the summary gives: the virtual board's own where it runs. A board
// that is gone (a signal closed it) leaves the step at the time it last told.
uint64_t step_elapsed_us() {
    uint64_t now = 0;
    if (!state.step_on_board)
        now = state.clock();
    else if (!board_clock_us(now))
        return state.step_elapsed;
    state.step_elapsed = now - state.step_start;
    return state.step_elapsed;
}

std::string bytes_text(uint32_t done) {
    return grouped(done) + "/" + grouped(state.total) + " bytes";
}

// The bar takes what the terminal has left on the line, and on a narrow one the byte count goes
// first, so that the line never wraps: a wrapped line could not be drawn over in place.
void fit_to_terminal() {
    int columns = terminal_columns() - 1;
    auto fixed = static_cast<int>(state.text.size() + sizeof "100%" - 1 + TAIL_RESERVE);
    auto bytes = static_cast<int>(2 + bytes_text(state.total).size());
    state.show_bytes = fixed + bytes <= columns;
    int room =
        columns - fixed - (state.show_bytes ? bytes : 0) - static_cast<int>(sizeof "[] " - 1);
    state.bar_width = room < NARROWEST_BAR ? 0 : std::min(room, WIDEST_BAR);
}

std::string live_line(const char* result) {
    std::string line = state.text;
    if (state.total != 0) {
        uint32_t done = std::min(state.done, state.total);
        uint64_t percent = uint64_t{done} * 100 / state.total;
        if (state.bar_width > 0) {
            auto filled = static_cast<size_t>(uint64_t{done} * state.bar_width / state.total);
            line += '[';
            line.append(filled, '#');
            line.append(static_cast<size_t>(state.bar_width) - filled, '.');
            line += "] ";
        }
        char percent_text[8];
        std::snprintf(percent_text, sizeof percent_text, "%3u%%", static_cast<unsigned>(percent));
        line += percent_text;
        if (state.show_bytes) line += "  " + bytes_text(done);
        line += "  " + seconds_text(step_elapsed_us());
        if (result != nullptr) line += "  ";
    }
    if (result != nullptr) line += result;
    return line;
}

void break_live_line();

// Draws the open step over what was drawn of it before; a result ends the line.
void draw(const char* result) {
    std::string line = live_line(result);
    std::string out = "\r" + line;
    if (state.on_screen && line.size() < state.drawn) out.append(state.drawn - line.size(), ' ');
    if (result != nullptr) out += '\n';
    msg_interrupt = nullptr;
    msg(MSG_ERROR, "%s", out.c_str());
    state.drawn = line.size();
    state.on_screen = result == nullptr;
    if (state.on_screen) msg_interrupt = break_live_line;
}

// Another message while a step's line stands open gets a line of its own; the step is drawn
// again below it at its next move.
void break_live_line() {
    msg_interrupt = nullptr;
    std::fputc('\n', stderr);
    state.on_screen = false;
}

void open_step(int kind, std::string text, bool may_be_live) {
    if (state.on_screen) break_live_line();
    state.step = kind;
    state.text = std::move(text);
    state.total = 0;
    state.done = 0;
    state.address = -1;
    state.last_draw = state.clock();
    state.step_on_board = board_clock_us(state.step_start);
    if (!state.step_on_board) state.step_start = state.last_draw;
    state.step_elapsed = 0;
    state.progress_shown = -1;
    state.bar_width = 0;
    state.show_bytes = true;
    state.drawn = 0;
    state.live = may_be_live && live_display();
    if (state.live)
        draw(nullptr);
    else
        msg(MSG_INFO, "%s", state.text.c_str());
}

void end_step(const char* result, bool succeeded) {
    if (succeeded && state.step >= 0) state.done = state.total;
    if (state.live)
        draw(result);
    else
        msg(MSG_INFO, "%s\n", result);
    state.step = -1;
    state.live = false;
}

void add_memory(std::string& parts, const char* name, const MemoryWork& m) {
    const char* what = m.read                    ? "read"
                       : m.written && m.verified ? "written and verified"
                       : m.written               ? "written"
                       : m.verified              ? "verified"
                                                 : nullptr;
    if (what == nullptr) return;
    parts +=
        std::string(parts.empty() ? "" : ", ") + name + " " + grouped(m.bytes) + " bytes " + what;
}

// Bytes in `unknown` show as ?? (a read that did not give all of their bits).
std::string fuse_byte_list(uint16_t which, const uint8_t values[4], uint16_t unknown = 0) {
    std::string list;
    for (int k = 0; k < 4; ++k) {
        if (!(which & (1u << k))) continue;
        char item[16];
        if (unknown & (1u << k))
            std::snprintf(item, sizeof item, " %s ??", FUSE_LABELS[k]);
        else
            std::snprintf(item, sizeof item, " %s %02X", FUSE_LABELS[k], values[k]);
        list += item;
    }
    return list;
}

} // namespace

void step_begin(int kind) {
    if (kind < 0 || kind >= STEP_WRITE_FUSE) return;
    open_step(kind, STEP_TEXTS[kind], true);
}

// Fuse bytes are written in a moment; on a terminal they show only at -d, and in the summary.
void fuse_step_begin(int index, uint8_t value) {
    if (index < 0 || index > 3) return;
    char text[64];
    std::snprintf(text, sizeof text, FUSE_STEP_TEXTS[index], value);
    state.fuse_index = index;
    state.fuse_value = value;
    open_step(STEP_WRITE_FUSE, text, false);
}

void step_done() {
    end_step("Ok", true);
}

void step_failed() {
    end_step("failed", false);
}

void show_progress(uint32_t total, uint32_t done) {
    if (total == 0) return;
    if (state.total != total) {
        state.total = total;
        if (state.live) fit_to_terminal();
    }
    state.done = done;
    if (!state.live) return;
    auto percent = static_cast<int32_t>(uint64_t{done} * 100 / total);
    uint64_t now = state.clock();
    if (percent == state.progress_shown && now - state.last_draw < REDRAW_US) return;
    state.progress_shown = percent;
    state.last_draw = now;
    draw(nullptr);
}

void show_step_address(uint32_t address) {
    if (state.step >= 0) state.address = address;
}

void report_mismatch(uint32_t address, uint8_t expected, uint8_t found) {
    char text[48];
    std::snprintf(text, sizeof text, "failed at %04lX:%02X-%02X",
                  static_cast<unsigned long>(address), expected, found);
    end_step(text, false);
}

std::string job_work_text(const JobResult& job) {
    std::string parts;
    // The chip erase of a Flash write goes without saying.
    if (job.erased && !job.flash.written) parts = "chip erased";
    add_memory(parts, "Flash", job.flash);
    add_memory(parts, "EEPROM", job.eeprom);
    const FuseWork& f = job.fuses;
    if (f.written != 0) {
        bool verified = (f.verified & f.written) == f.written;
        parts += std::string(parts.empty() ? "" : ", ") + "fuses" +
                 fuse_byte_list(f.written, f.written_values) +
                 (verified ? " written and verified" : " written");
    }
    if (f.read != 0)
        parts += std::string(parts.empty() ? "" : ", ") + "fuses" +
                 fuse_byte_list(f.read, f.read_values, f.unknown) + " read";
    return parts;
}

void print_run_summary(const JobResult& job) {
    if (job.chip.empty()) return;
    const std::string parts = job_work_text(job);
    if (parts.empty()) return;
    std::string line = job.chip + " (" + mode_row(job.mode).description + "): " + parts + ", " +
                       job_time_text(job) + "\n";
    // Where the progress was drawn the summary shows too; elsewhere it is one more -d line.
    msg(live_display() ? MSG_ERROR : MSG_INFO, "%s", line.c_str());
}

uint64_t job_clock_us() {
    return state.clock();
}

void note_job_time(JobResult& job, uint64_t started_us) {
    uint64_t us = 0;
    if (board_clock_us(us)) {
        job.elapsed_us = us;
        job.clock = JobClock::VIRTUAL_BOARD;
    } else {
        job.elapsed_us = state.clock() - started_us;
        job.clock = JobClock::WALL;
    }
}

std::string interrupted_work() {
    static constexpr const char* WHAT[STEP_KINDS][2] = {
        {"erasing the chip", "the chip may be partly erased"},
        {"reading Flash", "no file was written"},
        {"reading EEPROM", "no file was written"},
        {"writing Flash", "the chip is partly written"},
        {"verifying Flash", "the Flash is written but not verified"},
        {"writing EEPROM", "the EEPROM is partly written"},
        {"verifying EEPROM", "the EEPROM is written but not verified"},
        {nullptr, "the byte may be written or not"},
    };
    if (state.step < 0 || state.step >= STEP_KINDS) return "";
    char text[120];
    if (state.step == STEP_WRITE_FUSE) {
        static constexpr const char* NAMES[4] = {"the low fuse", "the high fuse",
                                                 "the extended fuse", "the lock byte"};
        std::snprintf(text, sizeof text, " while writing %s (0x%02X); %s", NAMES[state.fuse_index],
                      state.fuse_value, WHAT[state.step][1]);
    } else if (state.address >= 0) {
        std::snprintf(text, sizeof text, " while %s at 0x%04lX; %s", WHAT[state.step][0],
                      static_cast<unsigned long>(state.address), WHAT[state.step][1]);
    } else {
        std::snprintf(text, sizeof text, " while %s; %s", WHAT[state.step][0], WHAT[state.step][1]);
    }
    end_step("interrupted", false);
    return text;
}

void reset_progress() {
    if (msg_interrupt == break_live_line) msg_interrupt = nullptr;
    state = ProgressState{};
}

void set_progress_terminal(int answer) {
    state.terminal = answer < 0 ? -1 : (answer != 0 ? 1 : 0);
}

void set_progress_clock(uint64_t (*now_us)()) {
    state.clock = now_us != nullptr ? now_us : monotonic_us;
}
