#include "cli/batch.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "cli/chip_db.h"
#include "cli/chip_log.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "fuses/chip_state.h"
#include "image/serial.h"
#include "msg/msg.h"
#include "msg/status.h"
#include "platform/counter_file.h"
#include "platform/log_file.h"
#include "platform/signals.h"

namespace {

struct BatchState {
    bool running = false;
    Settings request;              // as the options made it
    bool chip_open = false;        // a chip's job is under way and its record not yet logged
    bool numbering_failed = false; // the chip got no number it can carry
    ChipRecord chip;
    bool signature_known = false; // the batch's chip, from -n or the first chip
    uint8_t signature[3] = {};
    std::string chip_name;
    bool place_refused = false; // the serial number's place lies beyond the batch's chip
    std::vector<ChipRecord> done;
};

BatchState batch;

bool is_batch() {
    return batch.request.batch != 0;
}

std::string port_text(uint16_t port) {
    if (port <= 3) return std::to_string(port);
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", port);
    return text;
}

std::string signature_text(const uint8_t s[3]) {
    char text[12];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X", s[0], s[1], s[2]);
    return text;
}

int take_counter_serial() {
    CounterStart start{settings.serial_start, settings.serial_step};
    uint64_t number = 0;
    std::string error;
    CounterResult result = take_counter_number(*settings.serial_file, start,
                                               serial_limit(*settings.serial_place), number, error);
    if (result != COUNTER_TAKEN) {
        msg(MSG_ERROR, "error: %s\n", error.c_str());
        return result == COUNTER_TOO_LARGE ? STATUS_OPTIONS : STATUS_CANT_SAVE;
    }
    batch.chip.serial = number;
    msg(MSG_INFO, "serial number %llu, taken from `%s'\n", static_cast<unsigned long long>(number),
        settings.serial_file->c_str());
    return settings.database ? keep_db_serial(number) : 0;
}

// A sequence cannot take a number back: one that does not fit its place is the chip's, and its
// record says why no chip holds it.
int take_sequence_serial() {
    uint64_t number = 0;
    if (int rc = take_db_serial(number); rc != 0) return rc;
    batch.chip.serial = number;
    if (int rc = keep_db_serial(number); rc != 0) return rc;
    uint64_t limit = serial_limit(*settings.serial_place);
    if (number > limit) {
        msg(MSG_ERROR,
            "error: serial number %llu from the database's sequence does not fit its place (at "
            "most %llu)\n",
            static_cast<unsigned long long>(number), static_cast<unsigned long long>(limit));
        return STATUS_OPTIONS;
    }
    msg(MSG_INFO, "serial number %llu, taken from the database's sequence\n",
        static_cast<unsigned long long>(number));
    return 0;
}

// The serial number is taken before the chip is touched, and the counter moves on at once: a
// chip that then fails keeps its number in the log, and no chip gets it again. With the
// database, the number is kept in its spool before anything else can go wrong.
int take_serial() {
    int status = settings.serial_file ? take_counter_serial() : take_sequence_serial();
    batch.numbering_failed = status != 0;
    return status;
}

// 0, or 42 after the error lines of each log (the CSV file, the database) that cannot take the
// record; each is tried, so the record is wherever it can be.
int log_record() {
    batch.chip_open = false;
    batch.done.push_back(batch.chip);
    int status = 0;
    std::string error;
    if (batch.request.log_file && !append_log_line(*batch.request.log_file, chip_log_header,
                                                   chip_log_line(batch.chip), error)) {
        msg(MSG_ERROR, "error: %s\n", error.c_str());
        status = STATUS_CANT_SAVE;
    }
    if (batch.request.database && !write_db_record(batch.chip)) status = STATUS_CANT_SAVE;
    return status;
}

std::string chip_name(const ChipRecord& r) {
    return r.serial ? std::to_string(*r.serial) : "chip " + std::to_string(r.number);
}

void report_chip(const ChipRecord& r) {
    if (!is_batch()) return;
    std::string line = "chip " + std::to_string(r.number);
    if (r.serial) line += ", serial " + std::to_string(*r.serial);
    line += std::string(": ") + chip_result(r.job);
    if (r.job.status != 0) line += " (status " + std::to_string(r.job.status) + ")";
    msg(MSG_ERROR, "%s\n", line.c_str());
}

// "12 chips: 11 ok, 1 failed (serials 1000-1011; 1005: Flash differs ...)"
void print_summary() {
    if (!is_batch()) return;
    unsigned ok = 0, failed = 0, interrupted = 0;
    std::string details;
    std::optional<uint64_t> lowest, highest;
    for (const ChipRecord& r : batch.done) {
        if (r.serial) {
            if (!lowest || *r.serial < *lowest) lowest = r.serial;
            if (!highest || *r.serial > *highest) highest = r.serial;
        }
        const JobResult& job = r.job;
        if (job.status == 0) {
            ++ok;
            continue;
        }
        ++(chip_result(job) == std::string("interrupted") ? interrupted : failed);
        std::string why = job.error.rfind("error: ", 0) == 0 ? job.error.substr(7) : job.error;
        if (why.empty()) why = "status " + std::to_string(job.status);
        details += (details.empty() ? "" : "; ") + chip_name(r) + ": " + why;
    }
    std::string line = std::to_string(batch.done.size()) +
                       (batch.done.size() == 1 ? " chip: " : " chips: ") + std::to_string(ok) +
                       " ok, " + std::to_string(failed) + " failed";
    if (interrupted != 0) line += ", " + std::to_string(interrupted) + " interrupted";
    std::string within;
    if (lowest)
        within = *lowest == *highest
                     ? "serial " + std::to_string(*lowest)
                     : "serials " + std::to_string(*lowest) + "-" + std::to_string(*highest);
    if (!details.empty()) within += (within.empty() ? "" : "; ") + details;
    if (!within.empty()) line += " (" + within + ")";
    msg(MSG_ERROR, "%s\n", line.c_str());
}

enum Answer { NEXT_CHIP, STOP, SIGNALLED };

// One line from standard input, a terminal's or a foot switch's or a script's: `q' stops, the
// end of the input stops, anything else is the next chip. A signal ends the wait.
Answer ask_for_next_chip() {
    msg_prompt("Take the chip out, put the next one in, press Enter (q to stop): ");
    std::string line;
    for (;;) {
        char c;
        const InputWait got = wait_for_input_byte(c);
        if (got == InputWait::SIGNAL) return SIGNALLED;
        if (got == InputWait::END) {
            if (line.empty()) {
                msg_prompt_answered(false);
                return STOP;
            }
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    msg_prompt_answered(isatty(STDIN_FILENO) != 0);
    if (pending_signal() != 0) return SIGNALLED;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line == "q" || line == "Q" ? STOP : NEXT_CHIP;
}

bool count_reached() {
    return !is_batch() || (batch.request.batch > 0 &&
                           batch.done.size() >= static_cast<size_t>(batch.request.batch));
}

// Between two chips no board is open; a signal then ends the batch with its records whole.
int stop_by_signal() {
    int number = take_pending_signal();
    print_summary();
    msg(MSG_ERROR, "error: the batch was stopped by %s between two chips\n", signal_name(number));
    return STATUS_SIGNAL;
}

// A signal that came once the last chip's job was over (the log's write outgrew the file size
// limit, and SIGXFSZ came with it) ends the run on that: its chip was done with, whatever the
// job did to it.
int end_by_late_signal() {
    int number = take_pending_signal();
    print_summary();
    msg(MSG_ERROR, "error: interrupted by %s after %s job was over; the chip was powered down\n",
        signal_name(number), is_batch() ? "the last chip's" : "the");
    return STATUS_SIGNAL;
}

int first_failure() {
    for (const ChipRecord& r : batch.done)
        if (r.job.status != 0) return r.job.status;
    return 0;
}

int one_chip(void (*job)(JobResult&)) {
    batch.chip = ChipRecord{};
    batch.chip.number = static_cast<int>(batch.done.size()) + 1;
    batch.chip.port = port_text(batch.request.port);
    // Each chip is asked for what the first one was: the close of the chip before let go of the
    // request's texts. Only the first chip gets -i's prompt; the batch asks for the others.
    settings = batch.request;
    if (!batch.done.empty()) settings.insert_query = false;
    batch.chip_open = true;
    batch.numbering_failed = false;
    if (batch.request.database) begin_db_chip();
    job(batch.chip.job);
    batch.chip.finished = iso8601_now();
    report_chip(batch.chip);
    int logged = log_record();
    return logged != 0 ? logged : batch.chip.job.status;
}

} // namespace

bool production_run() {
    return settings.batch != 0 || settings.serial_place.has_value() ||
           settings.log_file.has_value() || settings.database.has_value();
}

int run_chips(void (*job)(JobResult&)) {
    batch = BatchState{};
    batch.request = settings;
    batch.running = true;
    if (settings.log_file) {
        std::string error;
        if (!log_file_writable(*settings.log_file, error)) {
            msg(MSG_ERROR, "error: %s\n", error.c_str());
            batch.running = false;
            return STATUS_CANT_SAVE;
        }
    }
    // A server that cannot be reached now would leave every chip unrecorded: the run stops
    // before the board is opened.
    if (settings.database) {
        ChipDbRequest request{.conninfo = *settings.database,
                              .port = port_text(settings.port),
                              .serials = settings.serial_place && !settings.serial_file,
                              .serial_start = settings.serial_start,
                              .serial_step = settings.serial_step};
        if (int rc = open_chip_db(request); rc != 0) {
            batch.running = false;
            return rc;
        }
    }
    set_signal_wait(true);
    int status = 0;
    for (;;) {
        if (pending_signal() != 0) {
            status = stop_by_signal();
            break;
        }
        int chip_status = one_chip(job);
        // A chip that got no number, or a log that took no line, stops the batch: the next chip
        // would go unnumbered or unrecorded. So does a place no chip of the batch has.
        bool unnumbered =
            batch.request.serial_place && (!batch.chip.serial || batch.numbering_failed);
        bool unlogged = chip_status != batch.chip.job.status;
        if (unnumbered || unlogged || batch.place_refused) {
            status = chip_status;
            break;
        }
        if (count_reached()) break;
        if (pending_signal() != 0) {
            status = stop_by_signal();
            break;
        }
        Answer answer = ask_for_next_chip();
        if (answer == SIGNALLED) {
            status = stop_by_signal();
            break;
        }
        if (answer == STOP) break;
    }
    if (status != STATUS_SIGNAL && pending_signal() != 0) status = end_by_late_signal();
    set_signal_wait(false);
    if (status != STATUS_SIGNAL) {
        print_summary();
        if (status == 0) status = first_failure();
    }
    close_chip_db();
    batch.running = false;
    return status;
}

namespace {

// A place beyond the chip's memory would fail every chip's write after it took its number.
int check_serial_place(const DeviceEntry& chip) {
    const SerialPlace& place = *settings.serial_place;
    const bool flash = place.memory == SERIAL_FLASH;
    const uint32_t size = flash ? chip.flash_size : chip.eeprom_size;
    if (uint64_t{place.address} + place.size <= size) return 0;
    batch.place_refused = true;
    const std::string word = asked.serial ? quoted(*asked.serial) : "`--serial'";
    msg(MSG_ERROR,
        "error: %s: the number's bytes end at 0x%lX, beyond the AT%s's %s of %lu bytes\n",
        word.c_str(), static_cast<unsigned long>(uint64_t{place.address} + place.size - 1),
        chip.name, flash ? "Flash" : "EEPROM", static_cast<unsigned long>(size));
    return STATUS_OPTIONS;
}

} // namespace

int take_chip_serial() {
    if (!batch.running || !settings.serial_place) return 0;
    // Where the chip is known before it is touched (named, or the batch's), a place it has not
    // is refused before a number goes to it.
    const DeviceEntry* known = settings.device_name    ? named_device(settings.device_name->c_str())
                               : batch.signature_known ? named_device(batch.chip_name.c_str())
                                                       : nullptr;
    if (known != nullptr)
        if (int rc = check_serial_place(*known); rc != 0) return rc;
    return take_serial();
}

void place_chip_serial() {
    if (batch.running && batch.chip.serial && settings.serial_place)
        place_serial(*settings.serial_place, *batch.chip.serial);
}

int check_batch_chip() {
    if (!batch.running || device == nullptr) return 0;
    if (is_batch()) {
        const uint8_t* answered = settings.device_name ? chip_state.signature : device->signature;
        if (!batch.signature_known) {
            // With -n, the named chip's; else the first chip's sets it for the rest.
            std::memcpy(batch.signature, device->signature, 3);
            batch.chip_name = device->name;
            batch.signature_known = true;
        }
        if (std::memcmp(answered, batch.signature, 3) != 0) {
            msg(MSG_ERROR, "error: the chip in the socket answers %s, not the batch's %s (AT%s)\n",
                signature_text(answered).c_str(), signature_text(batch.signature).c_str(),
                batch.chip_name.c_str());
            device = nullptr;
            return STATUS_WRONG_CHIP;
        }
    }
    return settings.serial_place ? check_serial_place(*device) : 0;
}

void end_chips_by_signal() {
    if (!batch.running) return;
    if (batch.chip_open) {
        batch.chip.finished = iso8601_now();
        report_chip(batch.chip);
        log_record();
    }
    print_summary();
    close_chip_db();
    batch.running = false;
}
