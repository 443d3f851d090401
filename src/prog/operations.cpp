#include "prog/operations.h"

#include <algorithm>
#include <vector>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "image/buffers.h"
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
int write_pages(const MemoryArea& area, ProgressCallback progress) {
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
        if (write_page(area.kind, a, page) != 0)
            return 1;
    }
    return 0;
}

int write_memory(const MemoryArea& area, ProgressCallback progress) {
    if (area.page_size != 0)
        return write_pages(area, progress);
    for (uint32_t a = 0; a < area.size; ++a) {
        if (progress)
            progress(area.size, a);
        if (write_byte(area.kind, a, area.buffer[a]) != 0)
            return 1;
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

bool flash_image_refused() {
    return flash_data_size > device->flash_size && refuse(": flash: program size > memory size\n");
}

bool eeprom_image_refused() {
    if (device->eeprom_size == 0 && refuse(": device has no EEPROM\n"))
        return true;
    return eeprom_data_size > device->eeprom_size && refuse(": EEPROM: data size > memory size\n");
}

// Without -I, an image the chip cannot take ends the run before the chip is touched: the chip
// erase of the Flash write would otherwise wipe the EEPROM of a run that then refuses its image.
bool images_refused() {
    if (settings.ignore_errors)
        return false;
    return (flash_data_size != 0 && flash_image_refused()) ||
           (eeprom_data_size != 0 && eeprom_image_refused());
}

StepResult write_flash_part() {
    if (flash_image_refused())
        return STEP_STOP;
    if (!settings.verify_only) {
        step_begin(STEP_ERASE);
        if (erase_chip() != 0) {
            step_failed();
            return STEP_STOP;
        }
        step_done();
        if (settings.calib_copy && device->calib_bytes > 0)
            copy_calibration();
        step_begin(STEP_WRITE_FLASH);
        if (write_flash_memory(show_progress) != 0) {
            step_failed();
            return STEP_STOP;
        }
        step_done();
    }
    step_begin(STEP_VERIFY_FLASH);
    if (verify_flash_memory(show_progress, report_mismatch) != 0)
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
        if (write_eeprom_memory(show_progress) != 0) {
            step_failed();
            result = STEP_FAILED_GO_ON;
        } else {
            step_done();
        }
    }
    step_begin(STEP_VERIFY_EEPROM);
    if (verify_eeprom_memory(show_progress, report_mismatch) != 0)
        return STEP_FAILED_GO_ON;
    step_done();
    return result;
}

int write_one_fuse(int index, uint8_t value) {
    fuse_step_begin(index, value);
    if (write_fuse(index, value) != 0) {
        step_failed();
        return 1;
    }
    step_done();
    return 0;
}

struct FuseByteStep {
    int index;
    int needs_bytes; // the chip's fuse_bytes must reach this
    const char* missing;
};

constexpr FuseByteStep FUSE_BYTE_STEPS[3] = {
    {0, 0, nullptr},
    {1, 2, "warning: device has no high fuse byte\n"},
    {2, 3, "warning: device has no extended fuse byte\n"},
};

} // namespace

int erase_device() {
    step_begin(STEP_ERASE);
    if (erase_chip() != 0) {
        step_failed();
        return 1;
    }
    step_done();
    return 0;
}

int read_device() {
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
    if (settings.read_id)
        print_device_info();
    return 0;
}

// A verification that found a difference, or an EEPROM write that failed, still lets the rest
// run so the user sees the whole picture, but the result says the chip is not as asked.
int write_device() {
    if (images_refused())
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
        if (write_one_fuse(step.index, value) != 0)
            return 1;
    }
    if (settings.fuse_write_mask & (1u << 3)) {
        uint8_t value = (chip_state.lock & settings.fuse_and[3]) | settings.fuse_or[3];
        if (write_one_fuse(3, value) != 0)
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
