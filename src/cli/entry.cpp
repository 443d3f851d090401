#include "cli/entry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "board/board.h"
#include "cli/batch.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "fuses/fuse_file.h"
#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "msg/msg.h"
#include "msg/status.h"
#include "platform/outfile.h"
#include "platform/port.h"
#include "platform/signals.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/operations.h"
#include "prog/progress.h"
#include "sim/sim.h"

const char version_text[] =
    "\n"
    "qorp v0.1.4 - AVR programming tool for Corvet\n"
    "Copyright (c) 2026 The qorp developers\n"
    "Released under the MIT License; run `qorp -L' to read it.\n"
    "\n"
    "This software is based on:\n"
    "  AVR 8-bit microcontroller datasheets, Memory Programming chapters\n"
    "    Atmel Corporation\n"
    "  Intel Hexadecimal Object File Format, Revision A\n"
    "    Intel Corporation, 1988\n"
    "  Motorola S-record format, as in the M68000 Family Programmer's Reference Manual\n"
    "    Motorola, 1992\n"
    "\n"
    "Documentation: `man qorp'; `qorp -h' lists the options; QORP_SIM=mega8 runs a virtual board.\n"
    "\n";

const char license_text[] =
    "MIT License\n"
    "\n"
    "Copyright (c) 2026 The qorp developers\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

namespace {

std::string program_directory(const char* word0) {
    std::string path;
    char link[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    if (n > 0 && static_cast<size_t>(n) < sizeof link)
        path.assign(link, static_cast<size_t>(n));
    else if (word0 != nullptr)
        path = word0;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// One line as typed, without its line feed; false at the end of the file with nothing read. Of a
// line longer than the store, only as much is kept as shows that it does not fit.
bool read_line(FILE* file, std::string& line) {
    line.clear();
    bool any = false;
    for (int c; (c = std::getc(file)) != EOF;) {
        any = true;
        if (c == '\n') break;
        if (line.size() <= OPTION_STORE_BYTES) line += static_cast<char>(c);
    }
    return any;
}

} // namespace

int read_option_words(FILE* file, OptionFileWords& list) {
    std::string text;
    int line = 0;
    while (read_line(file, text)) {
        ++line;
        // A carriage return ends the line (CR LF), and so does a NUL byte for every later reader.
        if (text.empty() || text[0] == ';' || text[0] == '\r') continue;
        if (list.count - 1 >= OPTION_FILE_WORDS) {
            // An option left out without a word (a `-l' on line 39) is a change nobody asked for.
            msg(MSG_ERROR, "error: `qorp.cfg' line %d: more than %d option lines\n", line,
                OPTION_FILE_WORDS);
            return 1;
        }
        size_t word_length = std::min(text.find_first_of(std::string_view("\r\0", 2)), text.size());
        if (list.used + word_length + 1 > OPTION_STORE_BYTES) {
            // A cut or left-out option could quietly change what is done to the chip.
            msg(MSG_ERROR, "error: `qorp.cfg': the option lines from line %d on exceed %zu bytes\n",
                line, OPTION_STORE_BYTES);
            return 1;
        }
        char* word = list.store + list.used;
        std::memcpy(word, text.data(), word_length);
        word[word_length] = '\0';
        list.used += word_length + 1;
        list.lines[list.count] = line;
        list.words[list.count++] = word;
        list.words[list.count] = nullptr;
    }
    return 0;
}

namespace {

int load_option_file(OptionFileWords& list) {
    // QORP_CFG=off is for callers whose own settings must be all there is (the Arduino IDE),
    // wherever they start qorp from. Any other value is refused: it cannot be told from a typo.
    const char* cfg = std::getenv("QORP_CFG");
    if (cfg != nullptr && *cfg != '\0') {
        if (std::strcmp(cfg, "off") == 0) return 0;
        msg(MSG_ERROR,
            "error: QORP_CFG=`%s': the one value it takes is `off' (read no qorp.cfg); unset it "
            "to read qorp.cfg\n",
            cfg);
        return 1;
    }
    FILE* file = open_cfgfile("qorp.cfg");
    if (file == nullptr) return 0;
    errno = 0;
    int rc = read_option_words(file, list);
    // Options lost to a failed read would change the run as silently as a cut line.
    if (rc == 0 && std::ferror(file)) {
        msg(MSG_ERROR, "error: can't read `qorp.cfg': %s\n", error_text(errno ? errno : EIO));
        rc = 1;
    }
    std::fclose(file);
    return rc;
}

// The messages of qorp.cfg and of the options wait until all the options are read, so that a -Q
// anywhere among them silences them as it does every later message. Options in qorp.cfg that
// fail leave the command line untaken, all but its say on the messages. 0, or the number of
// errors.
int read_options(int argc, char** argv, OptionFileWords& file_words) {
    hold_messages();
    int errors = load_option_file(file_words);
    if (errors == 0)
        errors = parse_options(file_words.count, file_words.words, option_table, OPTION_ENTRIES,
                               option_report, file_words.lines);
    if (errors == 0) {
        errors = parse_options(argc, argv, option_table, OPTION_ENTRIES, option_report);
    } else {
        size_t kept = held_messages();
        parse_options(argc, argv, option_table, OPTION_ENTRIES, option_report);
        drop_held_messages(kept);
    }
    release_messages();
    return errors;
}

// The run's port: the virtual board when QORP_SIM is set and not empty, the hardware port the
// setting names otherwise.
// The virtual chip takes every name -n takes: one the virtual board does not know as it stands
// is looked up among chips.cfg's names and aliases (t85, mega328P's m328p).
std::unique_ptr<PortBackend> open_run_port(int port_setting, uint16_t base, std::string& error) {
    const char* sim = std::getenv("QORP_SIM");
    if (sim == nullptr || *sim == '\0') return port_open(port_setting, base, error);
    std::string setting = sim;
    const std::string model = setting.substr(0, setting.find(','));
    if (model != "none" && model != "empty" && !sim_knows_model(model)) {
        const DeviceEntry* chip = named_device(model.c_str());
        if (chip == nullptr || !sim_knows_model(chip->name)) {
            error = "virtual board: unknown model `" + model + "'" +
                    (dev_list[0] != nullptr ? "; " + closest_names_text(model.c_str()) : "");
            return nullptr;
        }
        setting.replace(0, model.size(), chip->name);
    }
    std::unique_ptr<PortBackend> backend = sim_open(setting, error);
    if (!backend) error = "virtual board: " + error;
    return backend;
}

// The texts of the request go with the connection: nothing after the close reads them.
void release_request_texts() {
    release_setting_texts();
    image_request.flash_file.reset();
    image_request.eeprom_file.reset();
    image_request.fuse_file.reset();
}

// A signal caught while the chip was being powered down waits until that is done.
void close_connection() {
    hold_signal_work();
    close_port();
    release_request_texts();
    release_signal_work();
}

// The job under way, for a signal that ends it.
struct RunningJob {
    JobResult* result = nullptr;
    uint64_t started_us = 0;
    bool finished = false; // its work is over; only the summary and the power-down are left
    std::string saved;     // where its read went, once saved: "`out.hex'", "standard output"
};
RunningJob running;

// What a signal that came between steps, or in the power-down after the last, leaves: a file
// saved whole or a chip written and verified is not work cut short.
std::string work_at_signal() {
    // Only the fuse listing opens the board outside a job, to detect the chip it lists.
    if (running.result == nullptr) return " while detecting the chip to list; nothing was changed";
    const JobResult& job = *running.result;
    const std::string done = job_work_text(job);
    if (running.finished && job.status != 0) return " after the job had failed";
    if (running.finished) {
        std::string what = done;
        if (!running.saved.empty())
            what += (what.empty() ? "" : ", ") + ("saved to " + running.saved);
        return " after the job was done" + (what.empty() ? "" : " (" + what + ")") +
               "; the chip was powered down";
    }
    const char* left = settings.read_action ? "no file was written" : "nothing was changed";
    if (done.empty())
        return std::string(job.chip.empty() ? " while selecting the chip; "
                                            : " before the job had done anything; ") +
               left;
    return " after " + done + "; " + (settings.read_action ? left : "the rest was not done");
}

// Where the read path saves what it read, named as its messages name it.
std::string read_destinations() {
    std::string where;
    auto add = [&where](const std::optional<std::string>& file) {
        where += (where.empty() ? "" : " and ") + (file ? "`" + *file + "'" : "standard output");
    };
    if (settings.read_flash) add(settings.flash_file);
    if (settings.read_eeprom && device != nullptr && device->eeprom_size != 0)
        add(settings.eeprom_file);
    if (settings.read_fuses) add(settings.fuse_file);
    return where;
}

// A job: the request handed down anew, so that nothing of an earlier job is left to it; `work`
// on the chip; the summary of a job that did what was asked; the chip powered down. `result`
// is the job's from start to end.
void run_job(JobResult& result, int (*work)(JobResult&)) {
    result = JobResult{};
    running = RunningJob{};
    running.result = &result;
    running.started_us = job_clock_us();
    set_error_line_record(&result.error);
    hand_down_request();
    result.status = work(result);
    running.finished = true;
    note_job_time(result, running.started_us);
    if (result.status == 0) print_run_summary(result);
    close_connection();
    set_error_line_record(nullptr);
    running = RunningJob{};
}

// One job, whose status is the run's.
int job_status(int (*work)(JobResult&)) {
    JobResult result;
    run_job(result, work);
    return result.status;
}

int show_info_text() {
    if (settings.info_action == InfoAction::HELP)
        print_help(help_head, help_tail, option_table, OPTION_ENTRIES);
    else if (settings.info_action == InfoAction::VERSION)
        std::fputs(version_text, stdout);
    else
        std::fputs(license_text, stdout);
    return 0;
}

int show_fuse_help() {
    if (int rc = check_output_files(); rc != 0) return rc;
    if (settings.device_name) {
        const char* name = settings.device_name->c_str();
        if (find_device(name) != 0) {
            report_invalid_name(name, asked.chip_name.c_str());
            return 13;
        }
        msg(MSG_INFO, "Device is set to AT%s\n", device->name);
        if (fill_fuse_list() != 0) {
            report_fuse_list_failure();
            return 11;
        }
    } else if (int rc = initialize_port(false); rc != 0) {
        return rc;
    }
    return print_fuses(true, settings.fuse_file ? settings.fuse_file->c_str() : nullptr);
}

// The chip the job works on, named in its result, and held to the batch's chip in a run of many.
int open_chip(JobResult& job) {
    if (int rc = initialize_port(true); rc != 0) return rc;
    note_selected_chip(job);
    return check_batch_chip();
}

int read_path(JobResult& job) {
    if (int rc = check_output_files(); rc != 0) return rc;
    if (int rc = open_chip(job); rc != 0) return rc;
    if (read_device(job) != 0) return 30;
    if (int rc = save_buffers(); rc != 0) return rc;
    running.saved = read_destinations();
    return 0;
}

int erase_path(JobResult& job) {
    if (int rc = open_chip(job); rc != 0) return rc;
    return erase_device(job) != 0 ? 31 : 0;
}

// Every fuse value source needs the chip: its fuse layout and defaults come from `device`.
int collect_fuse_values(JobResult& job) {
    if (settings.fuse_file) {
        if (int rc = open_chip(job); rc != 0) return rc;
        if (int rc = load_fuse_file(); rc != 0) return rc;
    }
    if (fuse_record.fuse_default_mask != 0) {
        if (int rc = open_chip(job); rc != 0) return rc;
        parse_fuses_default();
    }
    if (settings.fuse_text) {
        if (int rc = open_chip(job); rc != 0) return rc;
        // The text is applied last, but a byte word typed after it is the later word: its byte
        // keeps what it had before the text.
        uint8_t kept_and[4];
        uint8_t kept_or[4];
        std::memcpy(kept_and, fuse_record.fuse_and, sizeof kept_and);
        std::memcpy(kept_or, fuse_record.fuse_or, sizeof kept_or);
        if (int rc = parse_fuses(settings.fuse_text->c_str()); rc != 0) return rc;
        for (int k = 0; k < 4; ++k) {
            if ((settings.fuse_text_overridden & (1u << k)) == 0) continue;
            fuse_record.fuse_and[k] = kept_and[k];
            fuse_record.fuse_or[k] = kept_or[k];
        }
    }
    return 0;
}

// The images are loaded before the board is opened, so a bad file never touches the chip.
int write_images_and_fuses(JobResult& job) {
    if (settings.flash_file || settings.eeprom_file || settings.serial_place) {
        if (int rc = load_files(); rc != 0) return rc;
        place_chip_serial();
        if (int rc = open_chip(job); rc != 0) return rc;
        if (int rc = check_file_signatures(); rc != 0) return rc;
        if (fuse_values_unreachable()) return 33;
        if (write_device(job) != 0) return 32;
    }
    if (fuse_record.fuse_write_mask == 0) return 0;
    if (int rc = open_chip(job); rc != 0) return rc;
    if (fuse_values_unreachable()) return 33;
    int rc = write_fuses(job);
    return rc == FUSE_READ_FAILED ? 30 : rc != 0 ? 33 : 0;
}

// One chip's write job. The chip table goes with the connection of the chip before, so each
// chip reads it again, as the first did.
int chip_job(JobResult& job) {
    if (dev_list[0] == nullptr && fill_dev_list() != 0) {
        report_chips_cfg_failure();
        return 11;
    }
    if (int rc = take_chip_serial(); rc != 0) return rc;
    if (int rc = collect_fuse_values(job); rc != 0) return rc;
    return write_images_and_fuses(job);
}

void production_job(JobResult& result) {
    run_job(result, chip_job);
}

// Fuse values that set nothing and no image: nothing to do, and the version text says so once
// the chip is let go.
bool nothing_to_do = false;

int write_job(JobResult& job) {
    if (int rc = collect_fuse_values(job); rc != 0) return rc;
    if (!settings.flash_file && !settings.eeprom_file && fuse_record.fuse_write_mask == 0) {
        nothing_to_do = true;
        return 0;
    }
    return write_images_and_fuses(job);
}

int write_path() {
    int status = job_status(write_job);
    if (status == 0 && nothing_to_do) std::fputs(version_text, stdout);
    return status;
}

int dispatch() {
    if (settings.info_action != InfoAction::NONE) return show_info_text();
    if (fill_dev_list() != 0) {
        report_chips_cfg_failure();
        return 11;
    }
    if (settings.list_chips) {
        print_chip_list();
        free_dev_list();
        return 0;
    }
    if (settings.fuse_help) return show_fuse_help();
    if (settings.read_action) return job_status(read_path);
    if (settings.erase_action) return job_status(erase_path);
    if (production_run()) return run_chips(production_job);
    return write_path();
}

// A signal that came while the board was open and no safe point followed is still owed its
// ending. A text that never reached its file (a full disk, a closed pipe) is no success, nor a
// run whose virtual chip could not keep its state. Standard output's failure gets one line,
// with the reason its first failed write gave.
int finish(int status) {
    signal_safe_point();
    // The fuse-bit help leaves its port open; what closing it does belongs to this run's status.
    port_release();
    if (status == 0 && sim_state_unsaved()) status = 12;
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_stdout_failure(errno);
    if (int reason = stdout_failure(); reason != 0) {
        if (stdout_closed_at_start())
            msg(MSG_ERROR,
                "error: can't write to standard output: it was closed when qorp started\n");
        else
            msg(MSG_ERROR, "error: can't write to standard output: %s\n", error_text(reason));
        if (status == 0) status = 42;
    }
    return status;
}

} // namespace

int qorp_main(int argc, char** argv) {
    hold_standard_descriptors();
    prog_dir = program_directory(argc > 0 ? argv[0] : nullptr);
    install_signal_handlers(signal_handler, shut_down_board);
    set_port_opener(open_run_port);
    if (allocate_buffers() != 0) {
        msg(MSG_ERROR, "error: can't allocate memory for buffers\n");
        return finish(10);
    }
    OptionFileWords file_words;
    if (read_options(argc, argv, file_words) != 0) return finish(STATUS_OPTIONS);
    show_debug_info();
    // Everything the request can be refused for is refused here, before the board is opened.
    if (int rc = check_request(); rc != 0) return finish(rc);
    hand_down_request();
    return finish(dispatch());
}

// The job cut short ends with the signal's line, whatever it met before, and its time is taken
// while the board can still tell it.
void signal_handler(int signal_number) {
    std::fflush(stdout);
    std::string work = interrupted_work();
    if (work.empty()) work = work_at_signal();
    const std::string line =
        std::string("error: interrupted by ") + signal_name(signal_number) + work;
    msg(MSG_ERROR, "%s\n", line.c_str());
    if (running.result != nullptr) {
        running.result->status = 50;
        running.result->error = line;
        note_job_time(*running.result, running.started_us);
    }
    set_error_line_record(nullptr);
    close_port();
    release_request_texts();
    end_chips_by_signal();
    std::exit(50);
}
