#include "prog/connection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "board/lines.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "image/buffers.h"
#include "msg/msg.h"
#include "platform/signals.h"
#include "prog/mode.h"

ChipRequest chip_request;

namespace {

// A preempted wait can push the quick power-up's programming voltage past the datasheets'
// window, so it gets this many tries before the mode is given up; a try whose programming
// voltage the board's clock saw come inside the window is an answer, and ends them.
constexpr int QUICK_TRIES = 3;

bool quick_retry_enabled = true;

const char* mode_name(ProgMode m) {
    return mode_row(m).name;
}

// Waits for one keystroke. End of input counts as Enter, so a script with stdin closed goes on.
// A signal that came just before a blocking read would not end it, and the run would wait for
// a key press that may never come: the wait looks at the signal record between short polls.
constexpr int SIGNAL_LOOK_MS = 50;

void wait_for_enter() {
    char c;
    for (;;) {
        signal_safe_point();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, SIGNAL_LOOK_MS);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) return;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n >= 0 || errno != EINTR) return;
    }
}

DeviceEntry* find_by_signature(const uint8_t signature[3]) {
    for (DeviceEntry* entry : dev_list) {
        if (entry == nullptr) break;
        if (std::memcmp(entry->signature, signature, 3) == 0) return entry;
    }
    return nullptr;
}

// The signature the selected chip answered, which every later check holds it to.
uint8_t selected_signature[3];
bool selected_answered = false;

// A wrong bit on a flaky line would name another chip: the signature is read until two reads
// in a row agree, within this many more reads.
constexpr int SIGNATURE_TRIES = 4;
// Whether the last read_signature agreed with itself.
bool signature_agreed = false;
// The chip the last chip_in_mode found with a signature of a mode it has not, or nullptr.
const DeviceEntry* lacking_mode = nullptr;

// False when no two reads in a row agreed; `out` then holds the last. `reads` counts them.
bool read_signature_into(uint8_t out[3], int& reads) {
    uint8_t last[3];
    for (reads = 1; reads <= SIGNATURE_TRIES + 1; ++reads) {
        std::memcpy(last, out, 3);
        for (uint32_t i = 0; i < 3; ++i)
            out[i] = read_byte(MEM_SIGNATURE, i);
        if (reads > 1 && std::memcmp(last, out, 3) == 0) return true;
    }
    return false;
}

bool read_signature() {
    int reads = 0;
    return signature_agreed = read_signature_into(chip_state.signature, reads);
}

// "1E-93-0B (ATtiny85)", or the bytes alone for a signature of no known chip.
std::string signature_named(const uint8_t signature[3]) {
    char text[48];
    const DeviceEntry* chip = find_by_signature(signature);
    std::snprintf(text, sizeof text, "%02X-%02X-%02X%s%s%s", signature[0], signature[1],
                  signature[2], chip != nullptr ? " (AT" : "", chip != nullptr ? chip->name : "",
                  chip != nullptr ? ")" : "");
    return text;
}

// The chip a signature names, taken only in a mode it has: in another, the signature can only
// be a read gone wrong (an ATtiny85 read as an ATmega88 in HVS mode).
DeviceEntry* chip_in_mode(const uint8_t signature[3]) {
    DeviceEntry* chip = find_by_signature(signature);
    lacking_mode = chip != nullptr && !mode_reaches(prog_mode, *chip) ? chip : nullptr;
    return lacking_mode != nullptr ? nullptr : chip;
}

bool signature_in_table() {
    return signature_agreed && chip_in_mode(chip_state.signature) != nullptr;
}

bool signature_of_named_chip() {
    return std::memcmp(chip_state.signature, device->signature, 3) == 0;
}

// A chip whose RESET pin is disabled runs its program once its start-up time has passed, and a
// program that drives the Prog_enable pins keeps it out of programming mode. Such a chip answers
// only when the programming voltage follows the supply within microseconds, so a high-voltage
// mode that found nothing with the normal power-up tries the quick one. The chip is powered
// (normal power-up done) on entry and stays powered; once the quick power-up has worked, the
// run keeps it for every later power-up.
bool retry_with_quick_power(bool (*answered)()) {
    if (!quick_retry_enabled || quick_power || !current_mode().high_voltage) return false;
    quick_power = true;
    for (int attempt = 1; attempt <= QUICK_TRIES; ++attempt) {
        power_down();
        power_up();
        read_signature();
        if (answered()) {
            msg(MSG_INFO,
                "%s mode: no answer to the normal power-up; the quick power-up (programming "
                "voltage 40 us after the supply) reached the chip on try %d\n",
                mode_name(prog_mode), attempt);
            return true;
        }
        if (quick_power_in_window()) break;
    }
    quick_power = false;
    return false;
}

// A named chip is powered up as it is, with the quick power-up as the fallback when the
// chip does not answer with the named chip's signature in a high-voltage mode. Without an
// answer to either, the normal power-up stands as before.
void power_up_named() {
    power_up();
    if (!quick_retry_enabled || quick_power || !current_mode().high_voltage) return;
    read_signature();
    if (signature_of_named_chip() || retry_with_quick_power(signature_of_named_chip)) return;
    power_down();
    power_up();
}

// The memory loops index the image buffers by chip address; a larger chip would run past them.
bool fits_buffers(const DeviceEntry& entry) {
    if (entry.flash_size <= FLASH_BUFFER_SIZE && entry.eeprom_size <= EEPROM_BUFFER_SIZE)
        return true;
    msg(MSG_ERROR,
        "error: device AT%s is too large for this program (Flash %lu bytes, EEPROM %lu bytes; "
        "at most %lu and %lu)\n",
        entry.name, static_cast<unsigned long>(entry.flash_size),
        static_cast<unsigned long>(entry.eeprom_size),
        static_cast<unsigned long>(FLASH_BUFFER_SIZE),
        static_cast<unsigned long>(EEPROM_BUFFER_SIZE));
    return false;
}

// Without a mode option, a named chip gets the first mode that reaches it: the one its package
// needs.
void choose_mode_for_name() {
    if (prog_mode != FIRST_MODE) return;
    for (const ModeRow& row : MODE_TABLE) {
        if (mode_reaches(row.mode, *device)) {
            chip_request.first_mode = prog_mode = row.mode;
            return;
        }
    }
}

int select_by_name() {
    const char* name = chip_request.chip_name->c_str();
    if (find_device(name) != 0) {
        report_invalid_name(name, chip_request.chip_name_typed.c_str());
        return 13;
    }
    msg(MSG_INFO, "Device is set to AT%s\n", device->name);
    choose_mode_for_name();
    return 0;
}

// What the -n check makes of a signature that is not the named chip's.
enum SocketFinding { SOCKET_AS_NAMED, SOCKET_OTHER_CHIP, SOCKET_NO_ANSWER };

// What an empty socket, or a chip that is not in programming mode, reads as.
bool no_answer(const uint8_t signature[3]) {
    static constexpr uint8_t NOTHING[2][3] = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
    return std::memcmp(signature, NOTHING[0], 3) == 0 || std::memcmp(signature, NOTHING[1], 3) == 0;
}

SocketFinding examine_signature(const uint8_t signature[3], const DeviceEntry*& other) {
    other = nullptr;
    if (std::memcmp(signature, device->signature, 3) == 0) return SOCKET_AS_NAMED;
    if (no_answer(signature)) return SOCKET_NO_ANSWER;
    other = find_by_signature(signature);
    return other != nullptr ? SOCKET_OTHER_CHIP : SOCKET_AS_NAMED;
}

// The signature in the mode set, read with the chip powered as the caller left it.
void read_named_signature(bool powered) {
    if (!powered) power_up();
    read_signature();
    if (!powered) power_down();
    const uint8_t* s = chip_state.signature;
    msg(MSG_DEBUG, "%s mode: the chip in the socket reads signature %02X-%02X-%02X\n",
        mode_name(prog_mode), s[0], s[1], s[2]);
}

// A chip is wired one way on the newer boards and another on the older ones (the ATtiny15's
// clock), and nothing tells them apart but the chip's answer: a named chip gets both, as
// detection tries them. Gives whether the other wiring reached it; the mode stays that one then.
bool found_on_other_wiring(bool powered) {
    const ModeRow& row = current_mode();
    if (row.other_wiring == NO_MODE) return false;
    if (powered) power_down();
    chip_request.first_mode = prog_mode = row.other_wiring;
    if (powered) power_up_named();
    read_named_signature(powered);
    const DeviceEntry* other = nullptr;
    if (examine_signature(chip_state.signature, other) != SOCKET_NO_ANSWER) {
        msg(MSG_INFO, "%s mode: no answer; %s mode (%s) reached the chip\n", row.name,
            mode_name(row.other_wiring), row.other_wiring_text);
        return true;
    }
    if (powered) power_down();
    chip_request.first_mode = prog_mode = row.mode;
    if (powered) power_up_named();
    read_named_signature(powered);
    return false;
}

// "HVS15 and HVS15_OLD" where a mode has the other wiring, else its name.
std::string modes_tried(const ModeRow& row) {
    if (row.other_wiring == NO_MODE) return row.name;
    return std::string(row.name) + " and " + mode_name(row.other_wiring);
}

// A named chip skips detection, not the look at the socket: the wrong chip there would be
// erased and written for the named one. Only a chip that answers another known chip's
// signature, or nothing at all, is stopped; the locked chip's 00-01-02 and signatures that no
// table entry has go on, since naming the chip is the way to reach those. -I lets another
// chip go on, never a socket where nothing answers: a read of it would give the idle line's
// bytes as the chip's, and an erase or a write could only be checked against those.
int check_named_chip(bool powered) {
    read_named_signature(powered);
    if (!signature_agreed) {
        const uint8_t* s = chip_state.signature;
        msg(MSG_ERROR,
            "error: the signature of the chip in the socket reads differently each time (%s mode, "
            "last %02X-%02X-%02X): the connection to the chip is unreliable; check the cable and "
            "the board's supply\n",
            mode_name(prog_mode), s[0], s[1], s[2]);
        return 13;
    }
    const DeviceEntry* other = nullptr;
    SocketFinding finding = examine_signature(chip_state.signature, other);
    if (finding == SOCKET_NO_ANSWER && found_on_other_wiring(powered))
        finding = examine_signature(chip_state.signature, other);
    if (finding == SOCKET_AS_NAMED) return 0;
    const uint8_t* s = chip_state.signature;
    if (finding == SOCKET_NO_ANSWER) {
        msg(MSG_ERROR,
            "error: no chip answers in the socket (%s mode, signature %02X-%02X-%02X): check "
            "that the AT%s sits in the socket for its package, pin 1 first (`qorp -n help' names "
            "the sockets)%s\n",
            modes_tried(current_mode()).c_str(), s[0], s[1], s[2], device->name,
            chip_request.ignore_errors ? "; -I does not go on where nothing answers" : "");
        return 13;
    }
    const char* level = chip_request.ignore_errors ? "warning" : "error";
    msg(MSG_ERROR,
        "%s: the chip in the socket is AT%s (%02X-%02X-%02X), not AT%s: name it with -n, or "
        "leave -n out to detect it\n",
        level, other->name, s[0], s[1], s[2], device->name);
    return chip_request.ignore_errors ? 0 : 13;
}

// "PAR, HVS and HVS15": the modes from `first` up to, not including, `end`.
std::string mode_list(ProgMode first, ProgMode end) {
    std::string text;
    for (ProgMode m = first; m < end; m = next_mode(m)) {
        if (m != first) text += next_mode(m) == end ? " and " : ", ";
        text += mode_name(m);
    }
    return text;
}

// A mode option can sit in qorp.cfg unnoticed, and then a chip that answers only in a mode it
// skips is never found; the error says so, and where the option is.
void report_nothing_detected() {
    const ProgMode first = chip_request.first_mode;
    if (first <= FIRST_MODE || first > LAST_MODE || chip_request.first_mode_word.empty()) {
        msg(MSG_ERROR,
            "error: no device is detected in any mode (%s): check that the chip sits in the "
            "socket for its package, pin 1 first (`qorp -n help' names the sockets)\n",
            mode_list(FIRST_MODE, NO_MODE).c_str());
        return;
    }
    msg(MSG_ERROR,
        "error: no device is detected in the modes tried (%s); %s starts detection at %s and "
        "skips %s: %s to try every mode\n",
        mode_list(first, NO_MODE).c_str(), chip_request.first_mode_word.c_str(), mode_name(first),
        mode_list(FIRST_MODE, first).c_str(),
        chip_request.first_mode_in_file ? "remove that line from qorp.cfg" : "leave it out");
}

int select_by_detection() {
    msg(MSG_INFO, "Detecting a device. . .\n");
    switch (detect_device(chip_request.first_mode, LAST_MODE, show_detection)) {
    case 0:
        msg(MSG_INFO, "Detected device is AT%s (%s mode)\n", device->name, mode_name(prog_mode));
        return 0;
    case 2:
        msg(MSG_ERROR,
            "error: the chip is locked: in %s mode it answers 00-01-02, not its signature; name "
            "it with -n (`qorp -n help' lists the names) to erase it (-e) or write it\n",
            mode_name(prog_mode));
        return 13;
    default:
        report_nothing_detected();
        return 13;
    }
}

// "port 1 (0x378)", or "port 0xD010" for an address.
std::string port_named() {
    char text[40];
    if (board_setup.port >= 1 && board_setup.port <= 3)
        std::snprintf(text, sizeof text, "port %d (0x%03X)", board_setup.port,
                      lpt_port_table[board_setup.port]);
    else
        std::snprintf(text, sizeof text, "port 0x%04X", board_setup.port);
    return text;
}

// What the board's open tried and what failed, with the fix, as one line. The port's own reason
// names the device and, where it knows one, the fix for it (the group, the module).
void report_board_failure(uint16_t rc, const std::string& port_failure) {
    static const char elsewhere[] = "-p chooses another port (1, 2, 3 or an address such as "
                                    "0xD010); QORP_SIM=mega8 makes a dry run on the virtual board";
    const char* sim = std::getenv("QORP_SIM");
    if (!port_failure.empty() && sim != nullptr && *sim != '\0')
        msg(MSG_ERROR, "error: %s\n", port_failure.c_str());
    else if (!port_failure.empty())
        msg(MSG_ERROR, "error: can't use %s: %s; %s\n", port_named().c_str(), port_failure.c_str(),
            elsewhere);
    else
        msg(MSG_ERROR,
            "error: no board answers on %s: its status lines do not follow the data lines "
            "(loopback 0x%02X); check the cable and that the board's supply is on; %s\n",
            port_named().c_str(), rc & 0xFF, elsewhere);
}

} // namespace

int initialize_port(bool power_up_chip) {
    if (device != nullptr) return 0;

    board_set_slowdown(board_setup.slow_us);
    std::string port_failure;
    uint16_t rc = board_open(&port_failure);
    if (rc == 0)
        msg(MSG_DEBUG, "board on %s: answers; Vcc %d.%d V and Vpp %d.%d V set\n",
            port_named().c_str(), board_setup.vcc / 10, board_setup.vcc % 10, board_setup.vpp / 10,
            board_setup.vpp % 10);
    else
        msg(MSG_DEBUG, "board on %s: %s (code 0x%04x)\n", port_named().c_str(),
            port_failure.empty() ? "no answer" : "the port can't be opened", rc);
    if (rc != 0) {
        report_board_failure(rc, port_failure);
        return 12;
    }

    if (chip_request.insert_query) {
        msg_prompt("Put a device on the socket and press Enter...");
        wait_for_enter();
        msg_prompt_answered(isatty(STDIN_FILENO) != 0);
    }

    int selected = chip_request.chip_name ? select_by_name() : select_by_detection();
    if (selected != 0) return selected;
    if (!fits_buffers(*device)) {
        device = nullptr;
        return 13;
    }

    if (fill_fuse_list() != 0) {
        report_fuse_list_failure();
        return 11;
    }

    if (power_up_chip) {
        if (chip_request.chip_name)
            power_up_named();
        else
            power_up();
    }
    if (chip_request.chip_name) {
        if (int rc = check_named_chip(power_up_chip); rc != 0) {
            device = nullptr;
            return rc;
        }
    }
    // A named chip is held to what answered the look at the socket, a detected one to the
    // signature it was found by.
    std::memcpy(selected_signature,
                chip_request.chip_name ? chip_state.signature : device->signature, 3);
    selected_answered = !no_answer(selected_signature);
    // Detection powered the chip down; what answered then must answer the power-up the work runs
    // under.
    if (power_up_chip && !chip_request.chip_name && !chip_still_answers("powering up")) {
        device = nullptr;
        return 13;
    }
    return 0;
}

std::string chip_silence() {
    if (device == nullptr || !selected_answered) return "";
    uint8_t found[3];
    int reads = 0;
    const bool agreed = read_signature_into(found, reads);
    // Detection's reads meet modes the chip is not in, whose lines may float; these meet the
    // chip, so reads that disagreed here show the line reads wrong.
    if (reads > 2) note_read_disagreement();
    // An erase unlocks a chip whose lock bits hid its signature, so its own signature counts too.
    if (agreed && (std::memcmp(found, selected_signature, 3) == 0 ||
                   std::memcmp(found, device->signature, 3) == 0))
        return "";
    char text[200];
    if (!agreed)
        std::snprintf(text, sizeof text,
                      "the signature reads differently each time (last %02X-%02X-%02X): the "
                      "connection to the chip is unreliable",
                      found[0], found[1], found[2]);
    else if (no_answer(found))
        std::snprintf(text, sizeof text,
                      "the chip stopped answering (its signature reads %02X-%02X-%02X, not "
                      "%02X-%02X-%02X)",
                      found[0], found[1], found[2], selected_signature[0], selected_signature[1],
                      selected_signature[2]);
    else
        // A chip that answers another signature did not stop answering: one of the two reads
        // went wrong, and it may well have been the one the chip was selected by.
        std::snprintf(text, sizeof text,
                      "the signature reads %s now and read %s when the chip was selected; one of "
                      "the reads went wrong",
                      signature_named(found).c_str(), signature_named(selected_signature).c_str());
    return text;
}

bool chip_still_answers(const char* step) {
    const std::string silence = chip_silence();
    if (silence.empty()) return true;
    msg(MSG_ERROR,
        "error: %s failed: %s; nothing it reported can be trusted: check the cable and the "
        "board's supply, and run again\n",
        step, silence.c_str());
    return false;
}

int detect_device(ProgMode first, ProgMode last, void (*report)()) {
    if (first < FIRST_MODE || last > LAST_MODE || first > last) {
        first = FIRST_MODE;
        last = LAST_MODE;
    }
    // The global mode is the loop variable: every operation inside runs in the mode being tried.
    for (prog_mode = first; prog_mode <= last; prog_mode = next_mode(prog_mode)) {
        power_up();
        read_signature();
        // A locked chip that hides its signature is told of rather than called unknown.
        if (current_mode().locked_signature && signature_agreed &&
            std::memcmp(chip_state.signature, LOCKED_SIGNATURE, 3) == 0) {
            power_down();
            return 2;
        }
        device = signature_in_table() ? chip_in_mode(chip_state.signature) : nullptr;
        if (device == nullptr && retry_with_quick_power(signature_in_table))
            device = chip_in_mode(chip_state.signature);
        power_down();
        if (report != nullptr) report();
        if (device != nullptr) return 0;
    }
    return 1;
}

void show_detection() {
    std::string what = device != nullptr ? std::string("AT") + device->name : "no known chip";
    if (!signature_agreed)
        what = "no two reads in a row agreed";
    else if (lacking_mode != nullptr)
        what = std::string("AT") + lacking_mode->name + ", which has no " + mode_name(prog_mode) +
               " mode: a read gone wrong";
    msg(MSG_DEBUG, "%s mode: signature %02X-%02X-%02X: %s\n", mode_name(prog_mode),
        chip_state.signature[0], chip_state.signature[1], chip_state.signature[2], what.c_str());
}

// The connection powered the chip up, so it powers it down, before the board lets go of the
// port.
void shut_down_board() {
    if (board_begin_close()) power_down();
    board_close();
}

// What the connection read of a chip goes with it, so the next one starts from nothing.
void close_port() {
    shut_down_board();
    device = nullptr;
    free_dev_list();
    free_fuse_list();
    chip_request.chip_name.reset();
    chip_state = ChipState{};
    selected_answered = false;
}

void note_selected_chip(JobResult& job) {
    if (device == nullptr) return;
    char signature[12];
    std::snprintf(signature, sizeof signature, "%02X-%02X-%02X", selected_signature[0],
                  selected_signature[1], selected_signature[2]);
    job.chip = std::string("AT") + device->name;
    job.signature = signature;
    job.mode = prog_mode;
}

void set_quick_retry(bool enabled) {
    quick_retry_enabled = enabled;
}

void reset_connection_state() {
    chip_state = ChipState{};
    selected_answered = false;
    quick_retry_enabled = true;
}
