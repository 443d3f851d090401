#include "devdb/fuse_desc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "devdb/chips.h"
#include "msg/msg.h"

FuseBitInfo fuse_list[FUSE_BITS];

namespace {

// Why the last fill_fuse_list failed, for its error line.
std::string fuse_list_problem;

// The header names the chip last: its first mention is followed by the line end alone.
bool is_header(char* line, const char* name) {
    if (char* cr = std::strchr(line, '\r')) {
        *cr = '\n';
        if (cr[1] == '\n') cr[1] = '\0';
    }
    if (line[0] != 'D' || name[0] == '\0') return false;
    const char* found = std::strstr(line, name);
    if (!found) return false;
    const char* after = found + std::strlen(name);
    return after[0] == '\n' && after[1] == '\0';
}

int byte_index(char letter) {
    switch (letter) {
    case 'L':
        return 0;
    case 'H':
        return 1;
    case 'E':
        return 2;
    case 'K':
        return 3;
    default:
        return -1;
    }
}

// Copies one text into the table; false (after the message) when memory runs out.
bool store_text(std::string& target, const char* text, size_t length) {
    try {
        target.assign(text, length);
        return true;
    } catch (const std::bad_alloc&) {
        msg(MSG_DEBUG, "reading `fuses.cfg': out of memory for %d bytes\n", int(length + 1));
        return false;
    }
}

enum class BitLine { STORED, SECTION_END, INVALID, NO_MEMORY };

BitLine take_bit_line(char* line) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0) return BitLine::SECTION_END;
    int index = byte_index(line[0]);
    // Without a digit 0-7 the bit lies outside the table, and under five characters there
    // is no name.
    if (index < 0 || length < 5 || line[1] < '0' || line[1] > '7') return BitLine::INVALID;
    FuseBitInfo& slot = fuse_list[index * 8 + (line[1] - '0')];
    const char* name = line + 4;
    size_t name_length = std::strcspn(name, " ");
    const char* description = name[name_length] == ' ' ? name + name_length + 1 : "";
    std::string name_copy;
    std::string description_copy;
    if (!store_text(name_copy, name, name_length)) return BitLine::NO_MEMORY;
    if (!store_text(description_copy, description, std::strlen(description)))
        return BitLine::NO_MEMORY;
    slot.name = std::move(name_copy);
    slot.description = std::move(description_copy);
    return BitLine::STORED;
}

// Everything after the file is open; the caller closes it.
int read_section(FILE* stream, const char* name) {
    char line[CFG_LINE_MAX + 1];
    int line_number = 0;
    bool header = false;
    while (!header && read_cfg_line(line, sizeof line, stream)) {
        ++line_number;
        header = is_header(line, name);
    }
    if (!header) {
        msg(MSG_DEBUG, "reading `fuses.cfg': no section for AT%s\n", name);
        fuse_list_problem = std::string("`fuses.cfg' has no section for AT") + name +
                            ": add one, as the other chips' sections are written";
        return 1;
    }
    bool mode_line = false;
    while (!mode_line && read_cfg_line(line, sizeof line, stream)) {
        ++line_number;
        mode_line = std::strstr(line, "Mode:") != nullptr;
    }
    while (mode_line && read_cfg_line(line, sizeof line, stream)) {
        ++line_number;
        switch (take_bit_line(line)) {
        case BitLine::STORED:
            break;
        case BitLine::SECTION_END:
            return 0;
        case BitLine::NO_MEMORY:
            fuse_list_problem = "can't load `fuses.cfg': out of memory";
            return 1;
        case BitLine::INVALID:
            msg(MSG_DEBUG, "reading `fuses.cfg': line %d is not a bit line\n", line_number);
            fuse_list_problem = "`fuses.cfg' line " + std::to_string(line_number) +
                                ": a bit line is a byte letter, a bit number 0-7 and the bit's "
                                "name, as the other lines";
            return 1;
        }
    }
    msg(MSG_DEBUG, "reading `fuses.cfg': the section for AT%s describes no bit\n", name);
    fuse_list_problem = std::string("`fuses.cfg': the section for AT") + name +
                        " describes no bit: give it a `Mode:' line and its bit lines";
    return 1;
}

} // namespace

int fill_fuse_list() {
    free_fuse_list();
    fuse_list_problem = "no chip is selected";
    if (!device) return 1;
    FILE* stream = open_cfgfile("fuses.cfg");
    if (!stream) {
        msg(MSG_INFO, "can't find `fuses.cfg' in any of the places searched (-d -d lists them)\n");
        fuse_list_problem = "can't find `fuses.cfg' in " + cfg_places();
        return 1;
    }
    int result = read_section(stream, device->name);
    std::fclose(stream);
    return result;
}

void report_fuse_list_failure() {
    msg(MSG_ERROR, "error: %s\n", fuse_list_problem.c_str());
}

void free_fuse_list() {
    for (FuseBitInfo& slot : fuse_list) {
        slot.name.reset();
        slot.description.clear();
        slot.description.shrink_to_fit();
    }
}
