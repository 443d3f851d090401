#include "cli/entry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

constexpr int STATUS_OPTIONS = 20;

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

// One piece as a line buffer of 200 bytes reads it: up to the line feed (kept), at most 199
// characters. False at the end of the file with nothing read.
bool read_piece(FILE* file, char (&piece)[OPTION_PIECE_CHARS + 1], size_t* length) {
    size_t n = 0;
    int c = 0;
    while (n < OPTION_PIECE_CHARS && (c = std::getc(file)) != EOF) {
        piece[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    piece[n] = '\0';
    *length = n;
    return n > 0;
}

} // namespace

int read_option_words(FILE* file, OptionFileWords& list) {
    char piece[OPTION_PIECE_CHARS + 1];
    size_t length = 0;
    int line = 0;
    bool line_open = false;
    while (read_piece(file, piece, &length)) {
        if (!line_open) ++line;
        line_open = piece[length - 1] != '\n';
        char* cr = static_cast<char*>(std::memchr(piece, '\r', length));
        if (cr != nullptr) *cr = '\n';
        if (piece[0] == ';' || piece[0] == '\n') continue;
        if (list.count - 1 >= OPTION_FILE_WORDS) {
            // An option left out without a word (a `-l' on line 39) is a change nobody asked for.
            msg(MSG_ERROR, "error: `qorp.cfg' line %d: more than %d option lines\n", line,
                OPTION_FILE_WORDS);
            return 1;
        }
        // The word ends at the line end, or where a NUL byte would end it for every later reader.
        size_t word_length = std::strcspn(piece, "\n");
        if (list.used + word_length + 1 > OPTION_STORE_BYTES) {
            // A cut or left-out option could quietly change what is done to the chip.
            msg(MSG_ERROR, "error: `qorp.cfg': the option lines from line %d on exceed %zu bytes\n",
                line, OPTION_STORE_BYTES);
            return 1;
        }
        char* word = list.store + list.used;
        std::memcpy(word, piece, word_length);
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

// The run's port: the virtual board when QORP_SIM is set and not empty, the hardware port the
// setting names otherwise.
std::unique_ptr<PortBackend> open_run_port(int port_setting, uint16_t base, std::string& error) {
    const char* sim = std::getenv("QORP_SIM");
    if (sim == nullptr || *sim == '\0') return port_open(port_setting, base, error);
    std::unique_ptr<PortBackend> backend = sim_open(sim, error);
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

// The summary is made while the chip record is still there; the chip is powered down after it.
int closed(int status) {
    if (status == 0) print_run_summary();
    close_connection();
    return status;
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

int read_path() {
    if (int rc = check_output_files(); rc != 0) return rc;
    if (int rc = initialize_port(true); rc != 0) return rc;
    if (read_device() != 0) return 30;
    return save_buffers();
}

int erase_path() {
    if (int rc = initialize_port(true); rc != 0) return rc;
    return erase_device() != 0 ? 31 : 0;
}

// The chip the job works on, held to the batch's chip in a run of many.
int open_chip() {
    if (int rc = initialize_port(true); rc != 0) return rc;
    return check_batch_chip();
}

// Every fuse value source needs the chip: its fuse layout and defaults come from `device`.
int collect_fuse_values() {
    if (settings.fuse_file) {
        if (int rc = open_chip(); rc != 0) return rc;
        if (int rc = load_fuse_file(); rc != 0) return rc;
    }
    if (fuse_record.fuse_default_mask != 0) {
        if (int rc = open_chip(); rc != 0) return rc;
        parse_fuses_default();
    }
    if (settings.fuse_text) {
        if (int rc = open_chip(); rc != 0) return rc;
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
int write_images_and_fuses() {
    if (settings.flash_file || settings.eeprom_file || settings.serial_place) {
        if (int rc = load_files(); rc != 0) return rc;
        place_chip_serial();
        if (int rc = open_chip(); rc != 0) return rc;
        if (int rc = check_file_signatures(); rc != 0) return rc;
        if (write_device() != 0) return 32;
    }
    if (fuse_record.fuse_write_mask == 0) return 0;
    if (int rc = open_chip(); rc != 0) return rc;
    int rc = write_fuses();
    return rc == FUSE_READ_FAILED ? 30 : rc != 0 ? 33 : 0;
}

// One chip's write job, without the close that ends it.
int chip_job() {
    if (int rc = collect_fuse_values(); rc != 0) return rc;
    return write_images_and_fuses();
}

int write_path() {
    if (int rc = collect_fuse_values(); rc != 0) return closed(rc);
    if (!settings.flash_file && !settings.eeprom_file && fuse_record.fuse_write_mask == 0) {
        close_connection();
        std::fputs(version_text, stdout);
        return 0;
    }
    return closed(write_images_and_fuses());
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
    if (settings.read_action) return closed(read_path());
    if (settings.erase_action) return closed(erase_path());
    if (production_run()) return run_chips(chip_job, closed);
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
    if (load_option_file(file_words) != 0) return finish(STATUS_OPTIONS);
    if (parse_options(file_words.count, file_words.words, option_table, OPTION_ENTRIES,
                      option_report, file_words.lines) != 0)
        return finish(STATUS_OPTIONS);
    if (parse_options(argc, argv, option_table, OPTION_ENTRIES, option_report) != 0)
        return finish(STATUS_OPTIONS);
    show_debug_info();
    // Everything the request can be refused for is refused here, before the board is opened.
    if (int rc = check_request(); rc != 0) return finish(rc);
    hand_down_request();
    return finish(dispatch());
}

void signal_handler(int signal_number) {
    std::fflush(stdout);
    const std::string line =
        std::string("error: interrupted by ") + signal_name(signal_number) + interrupted_work();
    msg(MSG_ERROR, "%s\n", line.c_str());
    close_port();
    release_request_texts();
    end_chips_by_signal(line);
    std::exit(50);
}
