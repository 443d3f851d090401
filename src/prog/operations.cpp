#include "prog/operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "image/buffers.h"
#include "msg/msg.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/progress.h"

namespace {

// One of the chip's memories as the loops walk it: the image buffer holding it, the chip's size
// (never more than the buffer holds), and the page size in use (0: byte by byte).
struct MemoryArea {
    int kind;
    uint8_t* buffer;
    uint32_t size;
    uint16_t page_size;
};

MemoryArea flash_area() {
    return {MEM_FLASH, flash_buffer, std::min(device->flash_size, FLASH_BUFFER_SIZE),
            device->flash_page_size};
}

// ISP has no EEPROM page command, so its EEPROM always goes byte by byte.
MemoryArea eeprom_area() {
    uint16_t page = settings.mode == ISP ? 0 : device->eeprom_page_size;
    return {MEM_EEPROM, eeprom_buffer, std::min(device->eeprom_size, EEPROM_BUFFER_SIZE), page};
}

int read_memory(const MemoryArea& area, ProgressCallback progress) {
    for (uint32_t a = 0; a < area.size; ++a) {
        area.buffer[a] = read_byte(area.kind, a);
        if (progress)
            progress(area.size, a);
    }
    return 0;
}

// A last page that reaches past the chip is sent padded with 0xFF, so nothing beyond the chip's
// size is written and nothing beyond the buffer is read.
int write_pages(const MemoryArea& area, ProgressCallback progress, uint32_t* failed_at) {
    std::vector<uint8_t> tail;
    for (uint32_t a = 0; a < area.size; a += area.page_size) {
        if (progress)
            progress(area.size, a);
        const uint8_t* page = area.buffer + a;
        if (area.size - a < area.page_size) {
            tail.assign(area.page_size, 0xFF);
            std::copy(area.buffer + a, area.buffer + area.size, tail.begin());
            page = tail.data();
        }
        if (write_page(area.kind, a, page) != 0) {
            if (failed_at)
                *failed_at = a;
            return 1;
        }
    }
    return 0;
}

// `failed_at`, when given, receives the address of the byte or page whose write failed.
int write_memory(const MemoryArea& area, ProgressCallback progress, uint32_t* failed_at = nullptr) {
    if (area.page_size != 0)
        return write_pages(area, progress, failed_at);
    for (uint32_t a = 0; a < area.size; ++a) {
        if (progress)
            progress(area.size, a);
        if (write_byte(area.kind, a, area.buffer[a]) != 0) {
            if (failed_at)
                *failed_at = a;
            return 1;
        }
    }
    return 0;
}

int verify_memory(const MemoryArea& area, ProgressCallback progress, MismatchCallback mismatch) {
    for (uint32_t a = 0; a < area.size; ++a) {
        uint8_t found = read_byte(area.kind, a);
        if (progress)
            progress(area.size, a);
        if (area.buffer[a] != found) {
            if (mismatch)
                mismatch(a, area.buffer[a], found);
            return 1;
        }
    }
    return 0;
}

// What a verification found: the first differing byte and how many differ in all.
struct Difference {
    uint32_t address = 0;
    uint8_t expected = 0;
    uint8_t found = 0;
    uint32_t count = 0;
};

// Goes on past the first difference to count them all. The -d line ends at the first one, as
// the mismatch report closes it, so no progress is shown after it.
Difference compare_memory(const MemoryArea& area, ProgressCallback progress,
                          MismatchCallback mismatch) {
    Difference d;
    for (uint32_t a = 0; a < area.size; ++a) {
        uint8_t found = read_byte(area.kind, a);
        if (progress && d.count == 0)
            progress(area.size, a);
        if (area.buffer[a] == found)
            continue;
        if (d.count == 0) {
            d.address = a;
            d.expected = area.buffer[a];
            d.found = found;
            if (mismatch)
                mismatch(a, area.buffer[a], found);
        }
        ++d.count;
    }
    return d;
}

enum FailedStep { FAIL_ERASE, FAIL_WRITE_MEMORY, FAIL_WRITE_FUSE };

// Why a step failed, from what the protocol of the current mode waits for: the high-voltage
// modes fail only when the chip's ready line never comes up; ISP fails when the chip does not
// finish an erase, when a byte never reads back as written, or
// when the chip has no serial form of the write.
const char* failure_reason(FailedStep step) {
    switch (settings.mode) {
    case PAR:
        return "the chip did not report ready (RDY/BSY stayed low)";
    case HVS:
    case HVS15:
    case HVS15_OLD:
        return "the chip did not report ready (SDO stayed low)";
    case ISP:
        if (step == FAIL_ERASE)
            return "the chip did not finish the erase (it stayed busy, or did not answer "
                   "Programming Enable after it)";
        if (step == FAIL_WRITE_FUSE)
            return "this chip's fuse bits cannot be written in ISP mode; use a high-voltage mode";
        return "the byte did not read back as written";
    default:
        return "no programming mode is selected";
    }
}

// Ends the open step line and gives the reason at every verbosity but -Q.
void fail_step(const char* what, FailedStep step) {
    step_failed();
    msg(MSG_ERROR, "error: %s failed: %s\n", what, failure_reason(step));
}

void write_failed(const char* memory, uint32_t address) {
    step_failed();
    msg(MSG_ERROR, "error: writing %s failed at 0x%04lX: %s\n", memory,
        static_cast<unsigned long>(address), failure_reason(FAIL_WRITE_MEMORY));
}

// Verifies one memory against its image; false after the error line when they differ.
bool verified(const MemoryArea& area, const char* memory, const std::optional<std::string>& file) {
    Difference d = compare_memory(area, show_progress, report_mismatch);
    if (d.count == 0)
        return true;
    msg(MSG_ERROR,
        "error: %s differs from `%s' at 0x%04lX: the file has 0x%02X, the chip 0x%02X (%lu %s)\n",
        memory, file ? file->c_str() : "the image", static_cast<unsigned long>(d.address),
        d.expected, d.found, static_cast<unsigned long>(d.count),
        d.count == 1 ? "byte differs" : "bytes differ");
    return false;
}

// ISP reaches the fuse and lock bits only on chips with a serial fuse read.
bool fuse_bits_readable() {
    return !(settings.mode == ISP && device->fuse_protocol == 0);
}

// The lock bits the chip has: those fuses.cfg names, or, for a chip it describes no lock bit
// of, the ones its lock value programs.
uint8_t lock_bits() {
    uint8_t bits = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (fuse_list[24 + bit].name)
            bits |= static_cast<uint8_t>(1u << bit);
    return bits != 0 ? bits : static_cast<uint8_t>(~device->lock_default);
}

// LB1 and LB2, the bits the chip's lock value programs; both programmed forbid reading back.
bool read_protected(uint8_t lock) {
    uint8_t lb = static_cast<uint8_t>(~device->lock_default);
    return lb != 0 && (lock & lb) == 0;
}

constexpr uint8_t LOCKED_SIGNATURE[3] = {0x00, 0x01, 0x02};

// A locked chip reads as blank (or as its address pattern), so its memories must not be read or
// verified as if they were its contents. Where the lock byte cannot be read, a locked ISP chip
// still shows itself by the signature it answers.
bool chip_read_locked() {
    const char* text = "its Flash and EEPROM cannot be read; erase it (`qorp -e') to unlock it";
    if (fuse_bits_readable()) {
        uint8_t lock = read_byte(MEM_FUSE, 3);
        if (!read_protected(lock))
            return false;
        msg(MSG_ERROR, "error: the chip is locked (lock byte 0x%02X): %s\n", lock, text);
        return true;
    }
    uint8_t signature[3];
    for (uint32_t i = 0; i < 3; ++i)
        signature[i] = read_byte(MEM_SIGNATURE, i);
    if (std::memcmp(signature, LOCKED_SIGNATURE, 3) != 0)
        return false;
    msg(MSG_ERROR, "error: the chip is locked (its signature reads 00-01-02): %s\n", text);
    return true;
}

// Size problems that -I lowers to warnings. True when the operation has to stop.
bool refuse(const char* text) {
    if (settings.ignore_errors) {
        msg(MSG_INFO, "warning%s", text);
        return false;
    }
    msg(MSG_ERROR, "error%s", text);
    return true;
}

enum StepResult { STEP_OK, STEP_FAILED_GO_ON, STEP_STOP };

// Calibration byte 0 goes into the last Flash byte, byte 1 into the one before, and so on.
void copy_calibration() {
    read_chip_state();
    uint32_t size = std::min(device->flash_size, FLASH_BUFFER_SIZE);
    unsigned count = std::min<unsigned>(device->calib_bytes, sizeof chip_state.calibration);
    for (unsigned i = 0; i < count && i < size; ++i)
        flash_buffer[size - 1 - i] = chip_state.calibration[i];
}

// The highest address the file gave (data size - 1) tells the user what went past the chip.
bool oversize_refused(const char* what, uint32_t data_size, uint32_t memory_size) {
    if (data_size <= memory_size)
        return false;
    char text[120];
    std::snprintf(text, sizeof text,
                  ": %s size > memory size: data up to 0x%05lX, the chip has 0x%05lX bytes\n", what,
                  static_cast<unsigned long>(data_size - 1),
                  static_cast<unsigned long>(memory_size));
    return refuse(text);
}

bool flash_image_refused() {
    return oversize_refused("flash: program", flash_data_size, device->flash_size);
}

bool eeprom_image_refused() {
    if (device->eeprom_size == 0 && refuse(": device has no EEPROM\n"))
        return true;
    return oversize_refused("EEPROM: data", eeprom_data_size, device->eeprom_size);
}

// Without -I, an image the chip cannot take ends the run before the chip is touched: the chip
// erase of the Flash write would otherwise wipe the EEPROM of a run that then refuses its image.
bool images_refused() {
    if (settings.ignore_errors)
        return false;
    return (flash_data_size != 0 && flash_image_refused()) ||
           (eeprom_data_size != 0 && eeprom_image_refused());
}

bool erased() {
    step_begin(STEP_ERASE);
    if (erase_chip() != 0) {
        fail_step("erasing", FAIL_ERASE);
        return false;
    }
    step_done();
    return true;
}

StepResult write_flash_part() {
    if (flash_image_refused())
        return STEP_STOP;
    if (!settings.verify_only) {
        if (!erased())
            return STEP_STOP;
        if (settings.calib_copy && device->calib_bytes > 0)
            copy_calibration();
        step_begin(STEP_WRITE_FLASH);
        uint32_t failed_at = 0;
        if (write_memory(flash_area(), show_progress, &failed_at) != 0) {
            write_failed("Flash", failed_at);
            return STEP_STOP;
        }
        step_done();
    }
    step_begin(STEP_VERIFY_FLASH);
    if (!verified(flash_area(), "Flash", settings.flash_file))
        return STEP_FAILED_GO_ON;
    step_done();
    return STEP_OK;
}

StepResult write_eeprom_part() {
    if (eeprom_image_refused())
        return STEP_STOP;
    StepResult result = STEP_OK;
    if (!settings.verify_only) {
        step_begin(STEP_WRITE_EEPROM);
        uint32_t failed_at = 0;
        if (write_memory(eeprom_area(), show_progress, &failed_at) != 0) {
            write_failed("EEPROM", failed_at);
            result = STEP_FAILED_GO_ON;
        } else {
            step_done();
        }
    }
    step_begin(STEP_VERIFY_EEPROM);
    if (!verified(eeprom_area(), "EEPROM", settings.eeprom_file))
        return STEP_FAILED_GO_ON;
    step_done();
    return result;
}

// A write the chip refused without a sign (lock bits that protect the fuses, bits the mode's
// instruction cannot reach) shows only in the read-back, compared on the bits the byte has.
// Lock bits can only be programmed: a lock value that would unprogram one never takes.
int written_as_asked(int index, const char* name, uint8_t value, uint8_t bits) {
    if (!fuse_bits_readable()) {
        step_done();
        msg(MSG_INFO, "%s not verified: ISP mode cannot read this chip's fuse and lock bits\n",
            name);
        return 0;
    }
    // Some chips' serial fuse reads leave bits out; those read as 1 whatever the chip holds.
    uint8_t unreported = settings.mode == ISP && index < 3 ? bits & device->isp_unreported[index] : 0;
    bits &= static_cast<uint8_t>(~unreported);
    uint8_t found = read_byte(MEM_FUSE, static_cast<uint32_t>(index));
    if (((found ^ value) & bits) == 0) {
        step_done();
        if (unreported != 0)
            msg(MSG_INFO, "%s bits 0x%02X not verified: ISP mode cannot read them on this chip\n",
                name, unreported);
        else
            note_fuse_verified(index);
        return 0;
    }
    step_failed();
    bool unprogram = index == 3 && (value & ~found & bits) != 0;
    msg(MSG_ERROR, "error: the %s reads back 0x%02X after writing 0x%02X%s\n", name, found, value,
        unprogram ? " (lock bits are cleared only by erasing the chip)" : "");
    return 1;
}

int write_one_fuse(int index, const char* name, uint8_t value, uint8_t bits) {
    fuse_step_begin(index, value);
    if (write_fuse(index, value) != 0) {
        char step[40];
        std::snprintf(step, sizeof step, "writing the %s", name);
        fail_step(step, FAIL_WRITE_FUSE);
        return 1;
    }
    return written_as_asked(index, name, value, bits);
}

struct FuseByteStep {
    int index;
    int needs_bytes; // the chip's fuse_bytes must reach this
    const char* name;
    const char* missing;
};

constexpr FuseByteStep FUSE_BYTE_STEPS[3] = {
    {0, 0, "low fuse", nullptr},
    {1, 2, "high fuse", "warning: device has no high fuse byte\n"},
    {2, 3, "extended fuse", "warning: device has no extended fuse byte\n"},
};

} // namespace

int erase_device() {
    return erased() && chip_still_answers("erasing") ? 0 : 1;
}

int read_device() {
    bool reads_memory = settings.read_flash || (settings.read_eeprom && device->eeprom_size != 0);
    if (reads_memory && chip_read_locked())
        return 1;
    if (settings.read_flash) {
        step_begin(STEP_READ_FLASH);
        read_flash_memory(show_progress);
        step_done();
    }
    if (settings.read_eeprom) {
        if (device->eeprom_size == 0) {
            msg(MSG_ERROR, "warning: this device has no EEPROM\n");
        } else {
            step_begin(STEP_READ_EEPROM);
            read_eeprom_memory(show_progress);
            step_done();
        }
    }
    if (settings.read_fuses) {
        read_chip_state();
        note_fuses_read();
    }
    if (!chip_still_answers("reading"))
        return 1;
    if (settings.read_id)
        print_device_info();
    return 0;
}

// A verification that found a difference, or an EEPROM write that failed, still lets the rest
// run so the user sees the whole picture, but the result says the chip is not as asked.
int write_device() {
    if (images_refused())
        return 1;
    // A Flash write erases first, which unlocks the chip; anything else reads a locked chip.
    bool erases = flash_data_size != 0 && !settings.verify_only;
    bool reads = flash_data_size != 0 || eeprom_data_size != 0;
    if (reads && !erases && chip_read_locked())
        return 1;
    bool failed = false;
    if (flash_data_size != 0) {
        StepResult r = write_flash_part();
        if (r == STEP_STOP)
            return 1;
        failed = r == STEP_FAILED_GO_ON;
    }
    if (eeprom_data_size != 0) {
        StepResult r = write_eeprom_part();
        if (r == STEP_STOP)
            return 1;
        failed = failed || r == STEP_FAILED_GO_ON;
    }
    return failed ? 1 : 0;
}

int write_fuses() {
    read_chip_state();
    for (const FuseByteStep& step : FUSE_BYTE_STEPS) {
        if (!(settings.fuse_write_mask & (1u << step.index)))
            continue;
        if (device->fuse_bytes < step.needs_bytes) {
            msg(MSG_ERROR, "%s", step.missing);
            continue;
        }
        // Bits the chip does not have are always written as 1.
        uint8_t value = (chip_state.fuse[step.index] & settings.fuse_and[step.index]) |
                        settings.fuse_or[step.index] |
                        static_cast<uint8_t>(~device->fuse_mask[step.index]);
        if (write_one_fuse(step.index, step.name, value, device->fuse_mask[step.index]) != 0)
            return 1;
    }
    if (settings.fuse_write_mask & (1u << 3)) {
        uint8_t value = (chip_state.lock & settings.fuse_and[3]) | settings.fuse_or[3];
        if (write_one_fuse(3, "lock byte", value, lock_bits()) != 0)
            return 1;
    }
    return 0;
}

// Chips without fuse bytes report their combined fuse and lock bits as fuse byte 0, so that
// one is always read.
void read_chip_state() {
    unsigned fuses = std::clamp<unsigned>(device->fuse_bytes, 1, sizeof chip_state.fuse);
    for (unsigned i = 0; i < fuses; ++i)
        chip_state.fuse[i] = read_byte(MEM_FUSE, i);
    unsigned calibs = std::min<unsigned>(device->calib_bytes, sizeof chip_state.calibration);
    for (unsigned i = 0; i < calibs; ++i)
        chip_state.calibration[i] = read_byte(MEM_CALIBRATION, i);
    chip_state.lock = read_byte(MEM_FUSE, 3);
}

int read_flash_memory(ProgressCallback progress) {
    return read_memory(flash_area(), progress);
}

int read_eeprom_memory(ProgressCallback progress) {
    return read_memory(eeprom_area(), progress);
}

int write_flash_memory(ProgressCallback progress) {
    return write_memory(flash_area(), progress);
}

int write_eeprom_memory(ProgressCallback progress) {
    return write_memory(eeprom_area(), progress);
}

int verify_flash_memory(ProgressCallback progress, MismatchCallback mismatch) {
    return verify_memory(flash_area(), progress, mismatch);
}

int verify_eeprom_memory(ProgressCallback progress, MismatchCallback mismatch) {
    return verify_memory(eeprom_area(), progress, mismatch);
}
