#include "prog/operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "msg/msg.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/progress.h"

OperationsRequest operations_request;

namespace {

// One of the chip's memories as the loops walk it: the image buffer holding it, which of its
// bytes the loaded file holds, the chip's size (never more than the buffer holds), and the page
// size in use (0: byte by byte).
struct MemoryArea {
    MemKind kind;
    uint8_t* buffer;
    const uint8_t* held;
    uint32_t size;
    uint16_t page_size;
};

MemoryArea flash_area() {
    return {MEM_FLASH, flash_buffer, flash_held, std::min(device->flash_size, FLASH_BUFFER_SIZE),
            device->flash_page_size};
}

MemoryArea eeprom_area() {
    uint16_t page = current_mode().eeprom_pages ? device->eeprom_page_size : 0;
    return {MEM_EEPROM, eeprom_buffer, eeprom_held,
            std::min(device->eeprom_size, EEPROM_BUFFER_SIZE), page};
}

// One past the last byte of the area that the file holds (0: none).
uint32_t held_end(const MemoryArea& area) {
    uint32_t end = area.size;
    while (end > 0 && area.held[end - 1] == 0)
        --end;
    return end;
}

// A write or verification counts the bytes the file holds, as far as the chip has them.
void note_done(MemoryWork& work, bool MemoryWork::*what, const MemoryArea& area) {
    work.*what = true;
    work.bytes = count_held(area.held, area.size);
}

// The image as the job set out to write or verify it, once it came to the chip's memory,
// whatever became of that.
void note_image(MemoryWork& work, const MemoryArea& area) {
    if (count_held(area.held, area.size) != 0)
        work.crc32 = held_crc32(area.buffer, area.held, area.size);
}

// A flaky answer line gives a wrong bit now and then; the write loops catch that in their
// read-back, a read has only itself. So every read is read twice: a byte that reads differently
// the second time is read again until two reads in a row agree, within this many more reads.
constexpr int CONFIRM_TRIES = 6;

struct ReadOutcome {
    bool agreed = true;    // false: `address` never read the same twice in a row
    uint32_t address = 0;  // index into the bytes read
    uint32_t differed = 0; // bytes whose second read was not their first
};

// A line that gets D of N bytes wrong on one of two reads gets, by the same odds, about
// D * D / (32 * N) bytes wrong the same way on both, which no comparison can see. Above one
// chance in a thousand of that, the read is not trusted.
bool too_unreliable(uint32_t differed, uint32_t count) {
    return uint64_t{differed} * differed * 1000 > uint64_t{count} * 32;
}

// One byte read until two reads in a row agree; false when they never did.
template <typename Read> bool settled(Read read, uint32_t i, uint8_t& value) {
    note_read_disagreement();
    uint8_t last = read(i);
    for (int t = 0; t < CONFIRM_TRIES; ++t) {
        uint8_t now = read(i);
        if (now == last) {
            value = now;
            return true;
        }
        last = now;
    }
    return false;
}

// `count` bytes through `read(i)` into `out`, confirmed as above. The progress runs over both
// passes, as bytes of the one memory.
template <typename Read>
ReadOutcome read_confirmed(uint32_t count, uint8_t* out, Read read, ProgressCallback progress) {
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = read(i);
        if (progress) progress(count, i / 2);
    }
    ReadOutcome o;
    for (uint32_t i = 0; i < count; ++i) {
        if (progress) progress(count, count / 2 + i / 2);
        if (read(i) == out[i]) continue;
        ++o.differed;
        if (!settled(read, i, out[i])) {
            o.agreed = false;
            o.address = i;
            return o;
        }
    }
    return o;
}

// The error line of a read that could not be confirmed; true when the read stands.
bool read_stands(const ReadOutcome& o, const char* what, uint32_t count, uint32_t base,
                 bool has_address) {
    if (o.agreed && !too_unreliable(o.differed, count)) {
        if (o.differed != 0)
            msg(MSG_DEBUG,
                "reading %s: %lu of %lu bytes read differently the second time; read "
                "again until two reads agreed\n",
                what, static_cast<unsigned long>(o.differed), static_cast<unsigned long>(count));
        return true;
    }
    step_failed();
    // A chip that stopped answering reads differently from then on; that is the better reason.
    if (!chip_still_answers("reading")) return false;
    if (!o.agreed && has_address)
        msg(MSG_ERROR,
            "error: reading %s failed at 0x%04lX: no two reads in a row agreed in %d tries; the "
            "connection to the chip is unreliable\n",
            what, static_cast<unsigned long>(base + o.address), CONFIRM_TRIES + 1);
    else if (!o.agreed)
        msg(MSG_ERROR,
            "error: reading %s failed: no two reads in a row agreed in %d tries; the "
            "connection to the chip is unreliable\n",
            what, CONFIRM_TRIES + 1);
    else
        msg(MSG_ERROR,
            "error: reading %s failed: %lu of %lu bytes read differently the second time; on a "
            "connection that unreliable a byte read wrong the same way twice cannot be ruled "
            "out\n",
            what, static_cast<unsigned long>(o.differed), static_cast<unsigned long>(count));
    return false;
}

const char* memory_name(MemKind kind) {
    return kind == MEM_FLASH ? "Flash" : "EEPROM";
}

int read_memory(const MemoryArea& area, ProgressCallback progress) {
    auto read = [&area](uint32_t a) { return read_byte(area.kind, a); };
    ReadOutcome o = read_confirmed(area.size, area.buffer, read, progress);
    return read_stands(o, memory_name(area.kind), area.size, 0, true) ? 0 : 1;
}

// One byte of any memory, confirmed the same way; false after the error line.
bool read_one_confirmed(MemKind kind, uint32_t address, const char* what, uint8_t& value) {
    auto read = [kind, address](uint32_t) { return read_byte(kind, address); };
    ReadOutcome o = read_confirmed(1, &value, read, nullptr);
    // A single byte that differed once has agreed since; one byte says nothing about the odds.
    o.differed = 0;
    return read_stands(o, what, 1, address, false);
}

// The page at `a` as it is to be written, and how many of its bytes the file holds (0: none,
// and the page is left alone). A Flash page was erased, so what the file leaves out is sent as
// 0xFF. An EEPROM page is written whole: the high-voltage algorithms of the datasheets fill the
// whole page buffer before the page is programmed, and say nothing of a byte left out. So the
// bytes the file leaves out are read from the chip first and written back as they were; a few
// reads cost far less than the programming time of one more page. Past the end of the chip,
// 0xFF.
uint32_t page_to_write(const MemoryArea& area, uint32_t a, std::vector<uint8_t>& page) {
    uint32_t end = std::min<uint32_t>(a + area.page_size, area.size);
    uint32_t held = count_held(area.held + a, end - a);
    if (held == 0) return 0;
    page.assign(area.page_size, 0xFF);
    for (uint32_t i = a; i < end; ++i) {
        if (area.held[i] != 0)
            page[i - a] = area.buffer[i];
        else if (area.kind == MEM_EEPROM)
            page[i - a] = read_byte(MEM_EEPROM, i);
    }
    return held;
}

// Only the pages that hold file bytes are written. Progress counts the bytes the file holds.
int write_pages(const MemoryArea& area, ProgressCallback progress, uint32_t* failed_at) {
    std::vector<uint8_t> page;
    uint32_t end = held_end(area);
    uint32_t total = count_held(area.held, end), done = 0;
    for (uint32_t a = 0; a < end; a += area.page_size) {
        uint32_t held = page_to_write(area, a, page);
        if (held == 0) continue;
        if (progress) progress(total, done);
        show_step_address(a);
        done += held;
        if (write_page(area.kind, a, page.data()) != 0) {
            *failed_at = a;
            return 1;
        }
    }
    return 0;
}

// Byte by byte, only the bytes the file holds. Flash was erased, so a held 0xFF is already there.
// `failed_at` receives the address of the byte or page whose write failed.
int write_memory(const MemoryArea& area, ProgressCallback progress, uint32_t* failed_at) {
    if (area.page_size != 0) return write_pages(area, progress, failed_at);
    uint32_t end = held_end(area);
    uint32_t total = count_held(area.held, end), done = 0;
    for (uint32_t a = 0; a < end; ++a) {
        if (area.held[a] == 0) continue;
        if (progress) progress(total, done);
        show_step_address(a);
        ++done;
        if (area.kind == MEM_FLASH && area.buffer[a] == 0xFF) continue;
        if (write_byte(area.kind, a, area.buffer[a]) != 0) {
            *failed_at = a;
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

// One wrong bit can turn what the chip holds into the file's byte, as a read can be read wrong
// the same way twice; on a line that has shown it reads wrong, or in a memory that has shown a
// difference, a byte found as the file has it is read again, until two reads agree. So is a byte
// found different, before it counts: over a verification of thousands of bytes, one wrong read
// of a right one is no rare event on a marginal line. A byte whose reads never agree is a
// difference: the value given is one the file does not have.
uint8_t match_confirmed(const MemoryArea& area, uint32_t a, uint8_t found) {
    uint8_t again = read_byte(area.kind, a);
    if (again == found) return found;
    auto read = [&area](uint32_t i) { return read_byte(area.kind, i); };
    uint8_t value = again;
    return settled(read, a, value) ? value : again;
}

// Compares the bytes the file holds and reads nothing past the last of them. Goes on past the
// first difference to count them all. The -d line ends at the first one, as the mismatch report
// closes it, so no progress is shown after it.
Difference compare_memory(const MemoryArea& area, ProgressCallback progress,
                          MismatchCallback mismatch) {
    Difference d;
    uint32_t end = held_end(area);
    uint32_t total = count_held(area.held, end), done = 0;
    for (uint32_t a = 0; a < end; ++a) {
        if (area.held[a] == 0) continue;
        show_step_address(a);
        uint8_t found = read_byte(area.kind, a);
        if (progress && d.count == 0) progress(total, done);
        ++done;
        if (area.buffer[a] != found || reads_have_disagreed() || d.count != 0)
            found = match_confirmed(area, a, found);
        if (area.buffer[a] == found) continue;
        if (d.count == 0) {
            d.address = a;
            d.expected = area.buffer[a];
            d.found = found;
            if (mismatch) mismatch(a, area.buffer[a], found);
        }
        ++d.count;
    }
    return d;
}

enum FailedStep { FAIL_ERASE, FAIL_WRITE_MEMORY, FAIL_WRITE_FUSE, FAIL_CONFIRM_WRITES };

// Why a step failed, from what the protocol of the current mode waits for.
const char* failure_reason(FailedStep step) {
    const ModeFailures& f = current_mode().failure;
    switch (step) {
    case FAIL_ERASE:
        return f.erase;
    case FAIL_WRITE_FUSE:
        return f.fuse_write;
    case FAIL_CONFIRM_WRITES:
        return f.writes_confirmation;
    default:
        return f.memory_write;
    }
}

// Ends the open step line and gives the reason at every verbosity but -Q.
void fail_step(const char* what, FailedStep step) {
    step_failed();
    msg(MSG_ERROR, "error: %s failed: %s\n", what, failure_reason(step));
}

// LB1 programmed forbids every later write of Flash, EEPROM and fuses, and the chip refuses them
// without a sign: only the read-back shows it. Gives the reason and the way out for a write of
// `what` that did not take, or "" when the lock bits are not why.
std::string lock_refusal(const char* what) {
    const uint8_t lock_bits_of_chip = static_cast<uint8_t>(~device->lock_default);
    const uint8_t lb1 = lock_bits_of_chip & static_cast<uint8_t>(-lock_bits_of_chip);
    if (lb1 == 0 || !fuse_bits_readable()) return "";
    const uint8_t lock = read_byte(MEM_FUSE, 3);
    if ((lock & lb1) != 0) return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the lock bits (lock byte 0x%02X) protect %s; `qorp -e' clears them, and "
                  "erases Flash and EEPROM with them",
                  lock, what);
    return text;
}

void write_failed(const char* memory, uint32_t address) {
    step_failed();
    msg(MSG_ERROR, "error: writing %s failed at 0x%04lX: %s%s\n", memory,
        static_cast<unsigned long>(address), failure_reason(FAIL_WRITE_MEMORY),
        lock_refusal((std::string("the ") + memory).c_str()).c_str());
}

// A write of the value a busy chip reads back is confirmed by the chip itself once the
// memory's writes are over; false after the error line when it was not.
bool writes_confirmed(const char* memory) {
    if (confirm_writes() == 0) return true;
    step_failed();
    msg(MSG_ERROR, "error: writing %s failed: %s\n", memory, failure_reason(FAIL_CONFIRM_WRITES));
    return false;
}

// Verifies one memory against its image; false after the error line when they differ. `written`
// says whether this run wrote it, so that a lock that refused the write is named.
bool verified(const MemoryArea& area, const char* memory, const std::optional<std::string>& file,
              bool written) {
    Difference d = compare_memory(area, show_progress, report_mismatch);
    if (d.count == 0) return true;
    std::string why = written ? lock_refusal((std::string("the ") + memory).c_str()) : "";
    // A chip that reads erased where it was written may have lost its cable or its supply on
    // the way; its signature tells.
    if (const std::string silence = d.found == 0xFF ? chip_silence() : ""; !silence.empty())
        why = "; " + silence +
              ": the cable may have come loose or the chip's supply dipped; "
              "check both, then write again";
    msg(MSG_ERROR,
        "error: %s differs from `%s' at 0x%04lX: the file has 0x%02X, the chip 0x%02X (%lu %s)%s\n",
        memory, file ? file->c_str() : "the image", static_cast<unsigned long>(d.address),
        d.expected, d.found, static_cast<unsigned long>(d.count),
        d.count == 1 ? "byte differs" : "bytes differ", why.c_str());
    return false;
}

// The lock bits the chip has: those fuses.cfg names, or, for a chip it describes no lock bit
// of, the ones its lock value programs.
uint8_t lock_bits() {
    uint8_t bits = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (fuse_list[24 + bit].name) bits |= static_cast<uint8_t>(1u << bit);
    return bits != 0 ? bits : static_cast<uint8_t>(~device->lock_default);
}

// LB1 and LB2, the bits the chip's lock value programs; both programmed forbid reading back.
bool read_protected(uint8_t lock) {
    uint8_t lb = static_cast<uint8_t>(~device->lock_default);
    return lb != 0 && (lock & lb) == 0;
}

// A locked chip reads as blank (or as its address pattern), so its memories must not be read or
// verified as if they were its contents. Where the lock byte cannot be read, a locked chip
// still shows itself by the signature it answers.
bool chip_read_locked() {
    const char* text = "its Flash and EEPROM cannot be read; erase it (`qorp -e') to unlock it";
    if (fuse_bits_readable()) {
        uint8_t lock = 0;
        if (!read_one_confirmed(MEM_FUSE, 3, "the lock byte", lock)) return true;
        if (!read_protected(lock)) return false;
        msg(MSG_ERROR, "error: the chip is locked (lock byte 0x%02X): %s\n", lock, text);
        return true;
    }
    uint8_t signature[3];
    for (uint32_t i = 0; i < 3; ++i)
        signature[i] = read_byte(MEM_SIGNATURE, i);
    if (std::memcmp(signature, LOCKED_SIGNATURE, 3) != 0) return false;
    msg(MSG_ERROR, "error: the chip is locked (its signature reads 00-01-02): %s\n", text);
    return true;
}

// Size problems that -I lowers to warnings, shown all the same: what the chip gets is not the
// whole file. True when the operation has to stop.
bool refuse(const char* text) {
    if (operations_request.ignore_errors) {
        msg(MSG_ERROR, "warning%s", text);
        return false;
    }
    msg(MSG_ERROR, "error%s", text);
    return true;
}

enum StepResult { STEP_OK, STEP_FAILED_GO_ON, STEP_STOP };

// Calibration byte 0 goes into the last Flash byte, byte 1 into the one before, and so on.
bool copy_calibration() {
    if (!read_chip_state()) return false;
    uint32_t size = std::min(device->flash_size, FLASH_BUFFER_SIZE);
    unsigned count = std::min<unsigned>(device->calib_bytes, sizeof chip_state.calibration);
    for (unsigned i = 0; i < count && i < size; ++i)
        hold_flash_byte(size - 1 - i, chip_state.calibration[i]);
    return true;
}

// The highest address the file gave (data size - 1) tells the user what went past the chip.
bool oversize_refused(const char* what, uint32_t data_size, uint32_t memory_size) {
    if (data_size <= memory_size) return false;
    char text[160];
    std::snprintf(text, sizeof text,
                  ": %s size > memory size: data up to 0x%05lX, the chip has 0x%05lX bytes%s\n",
                  what, static_cast<unsigned long>(data_size - 1),
                  static_cast<unsigned long>(memory_size),
                  operations_request.ignore_errors ? "; -I cuts the image to the chip's size" : "");
    return refuse(text);
}

bool flash_image_refused() {
    return oversize_refused("flash: program", flash_data_size, device->flash_size);
}

bool eeprom_image_refused() {
    if (device->eeprom_size == 0 && refuse(": device has no EEPROM\n")) return true;
    return oversize_refused("EEPROM: data", eeprom_data_size, device->eeprom_size);
}

// Without -I, an image the chip cannot take ends the run before the chip is touched: the chip
// erase of the Flash write would otherwise wipe the EEPROM of a run that then refuses its image.
bool images_refused() {
    if (operations_request.ignore_errors) return false;
    return (flash_data_size != 0 && flash_image_refused()) ||
           (eeprom_data_size != 0 && eeprom_image_refused());
}

// Where the erase is checked: one Flash byte in every so many, as the mode's reads cost. A check
// that reads all of the Flash after the erase takes the sparsest sample in every mode: the sample
// then only tells which bytes did not change.
struct EraseSample {
    std::vector<uint8_t> before; // the sampled Flash bytes as the chip held them
    uint32_t step = SPARSE_ERASE_SAMPLE_STEP;
    int lock = -1; // the lock byte before, where the mode reads it
};

// A chip whose supply dipped while it erased, or that never took the command, still holds what
// it held; so does one whose lock bits protected it. Sampled before the erase, so the check can
// tell a byte that did not change from one that reads wrong.
EraseSample sample_before_erase(bool whole_flash) {
    EraseSample sample;
    sample.step = whole_flash ? SPARSE_ERASE_SAMPLE_STEP : current_mode().erase_sample_step;
    uint32_t size = flash_area().size;
    for (uint32_t a = 0; a < size; a += sample.step)
        sample.before.push_back(read_byte(MEM_FLASH, a));
    if (fuse_bits_readable()) sample.lock = read_byte(MEM_FUSE, 3);
    return sample;
}

// A Flash byte that must read 0xFF after the erase; a read that says otherwise is confirmed
// before it fails the erase. False after the error line.
bool blank_at(uint32_t address, const uint8_t* before) {
    if (read_byte(MEM_FLASH, address) == 0xFF) return true;
    uint8_t value = 0;
    if (!read_one_confirmed(MEM_FLASH, address, "Flash after the erase", value)) return false;
    if (value == 0xFF) return true;
    step_failed();
    // What a chip that already stopped answering gave before the erase is no reference, so
    // only a byte that did not change is named as such.
    bool unchanged = before != nullptr && *before == value;
    msg(MSG_ERROR, "error: erasing failed at 0x%04lX: Flash reads 0x%02X after the erase%s\n",
        static_cast<unsigned long>(address), value, unchanged ? ", as before it" : "");
    return false;
}

// The lock bits must all read unprogrammed after an erase; where the mode cannot read them, a
// locked chip still shows itself by its signature.
bool unlocked_after_erase(int before) {
    if (!fuse_bits_readable()) {
        uint8_t signature[3];
        for (uint32_t i = 0; i < 3; ++i)
            signature[i] = read_byte(MEM_SIGNATURE, i);
        if (std::memcmp(signature, LOCKED_SIGNATURE, 3) != 0) return true;
        step_failed();
        msg(MSG_ERROR, "error: erasing failed: the chip still answers with the locked signature "
                       "00-01-02\n");
        return false;
    }
    uint8_t lock = 0;
    if (!read_one_confirmed(MEM_FUSE, 3, "the lock byte after the erase", lock)) return false;
    uint8_t bits = lock_bits();
    if ((lock & bits) == bits) return true;
    step_failed();
    msg(MSG_ERROR,
        "error: erasing failed: the lock byte reads 0x%02X after the erase%s: the chip "
        "is still locked\n",
        lock, before == lock ? ", as before it" : "");
    return false;
}

bool erase_checked(const EraseSample& sample, bool whole_flash) {
    uint32_t size = flash_area().size;
    for (size_t i = 0; i < sample.before.size(); ++i)
        if (!blank_at(static_cast<uint32_t>(i) * sample.step, &sample.before[i])) return false;
    if (whole_flash) {
        for (uint32_t a = 0; a < size; ++a) {
            show_progress(size, a);
            if (a % sample.step != 0 && !blank_at(a, nullptr)) return false;
        }
    }
    return unlocked_after_erase(sample.lock);
}

bool erased(JobResult& job, bool whole_flash) {
    EraseSample sample = sample_before_erase(whole_flash);
    step_begin(STEP_ERASE);
    if (erase_chip() != 0) {
        fail_step("erasing", FAIL_ERASE);
        return false;
    }
    if (!erase_checked(sample, whole_flash)) return false;
    step_done();
    job.erased = true;
    return true;
}

StepResult write_flash_part(JobResult& job) {
    if (flash_image_refused()) return STEP_STOP;
    const MemoryArea area = flash_area();
    // Read before the erase, so that a read that fails leaves the chip as it was.
    if (!operations_request.verify_only && operations_request.calib_copy &&
        device->calib_bytes > 0 && !copy_calibration())
        return STEP_STOP;
    if (!operations_request.verify_only) {
        if (!erased(job, false)) return STEP_STOP;
        // Only a chip whose Flash the image then went to has its CRC-32 in the log.
        note_image(job.flash, area);
        step_begin(STEP_WRITE_FLASH);
        uint32_t failed_at = 0;
        if (write_memory(area, show_progress, &failed_at) != 0) {
            write_failed("Flash", failed_at);
            return STEP_STOP;
        }
        if (!writes_confirmed("Flash")) return STEP_STOP;
        step_done();
        note_done(job.flash, &MemoryWork::written, area);
    } else {
        note_image(job.flash, area);
    }
    step_begin(STEP_VERIFY_FLASH);
    if (!verified(area, "Flash", image_request.flash_file, !operations_request.verify_only))
        return STEP_FAILED_GO_ON;
    step_done();
    note_done(job.flash, &MemoryWork::verified, area);
    return STEP_OK;
}

StepResult write_eeprom_part(JobResult& job) {
    if (eeprom_image_refused()) return STEP_STOP;
    const MemoryArea area = eeprom_area();
    note_image(job.eeprom, area);
    StepResult result = STEP_OK;
    if (!operations_request.verify_only) {
        step_begin(STEP_WRITE_EEPROM);
        uint32_t failed_at = 0;
        if (write_memory(area, show_progress, &failed_at) != 0) {
            write_failed("EEPROM", failed_at);
            result = STEP_FAILED_GO_ON;
        } else if (!writes_confirmed("EEPROM")) {
            result = STEP_FAILED_GO_ON;
        } else {
            step_done();
            note_done(job.eeprom, &MemoryWork::written, area);
        }
    }
    step_begin(STEP_VERIFY_EEPROM);
    // EEPROM data without an EEPROM file of its own came from the Flash file.
    if (!verified(area, "EEPROM",
                  image_request.eeprom_file ? image_request.eeprom_file : image_request.flash_file,
                  !operations_request.verify_only && result == STEP_OK))
        return STEP_FAILED_GO_ON;
    step_done();
    note_done(job.eeprom, &MemoryWork::verified, area);
    return result;
}

// A write the chip refused without a sign (lock bits that protect the fuses, bits the mode's
// instruction cannot reach) shows only in the read-back, compared on the bits the byte has.
// Lock bits can only be programmed: a lock value that would unprogram one never takes.
int written_as_asked(FuseWork& fuses, int index, const char* name, uint8_t value, uint8_t bits) {
    const auto bit = static_cast<uint16_t>(1u << index);
    if (!fuse_bits_readable()) {
        step_done();
        fuses.written |= bit;
        msg(MSG_INFO, "%s not verified: %s mode cannot read this chip's fuse and lock bits\n", name,
            current_mode().name);
        return 0;
    }
    // Some chips' serial fuse reads leave bits out; those read as 1 whatever the chip holds.
    uint8_t unreported = bits & fuse_bits_unreported(index);
    bits &= static_cast<uint8_t>(~unreported);
    uint8_t found = 0;
    char what[40];
    std::snprintf(what, sizeof what, "the %s", name);
    if (!read_one_confirmed(MEM_FUSE, static_cast<uint32_t>(index), what, found)) return 1;
    if (((found ^ value) & bits) == 0) {
        step_done();
        fuses.written |= bit;
        if (unreported != 0)
            msg(MSG_INFO, "%s bits 0x%02X not verified: %s mode cannot read them on this chip\n",
                name, unreported, current_mode().name);
        else
            fuses.verified |= bit;
        return 0;
    }
    step_failed();
    bool unprogram = index == 3 && (value & ~found & bits) != 0;
    const std::string locked = index < 3 ? lock_refusal("the fuses") : "";
    msg(MSG_ERROR, "error: the %s reads back 0x%02X after writing 0x%02X%s%s\n", name, found, value,
        unprogram ? " (lock bits are cleared only by erasing the chip)" : "", locked.c_str());
    return 1;
}

int write_one_fuse(FuseWork& fuses, int index, const char* name, uint8_t value, uint8_t bits) {
    fuse_step_begin(index, value);
    fuses.written_values[index] = value;
    if (write_fuse(index, value) != 0) {
        char step[40];
        std::snprintf(step, sizeof step, "writing the %s", name);
        fail_step(step, FAIL_WRITE_FUSE);
        return 1;
    }
    return written_as_asked(fuses, index, name, value, bits);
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

// A plain erase is how a locked chip is unlocked, so all of its Flash is checked.
int erase_device(JobResult& job) {
    return erased(job, true) && chip_still_answers("erasing") ? 0 : 1;
}

namespace {

// The bytes a fuse read shows: the low fuse byte always (chips without fuse bytes report their
// fuse bits there), the high and extended ones where the chip has them, and the lock byte.
// Bytes that the serial read gives only some bits of are shown as unknown.
void note_fuses_read(FuseWork& fuses) {
    if (!fuse_bits_readable()) return; // nothing was really read
    fuses.read = 0x9;
    if (device->fuse_bytes >= 2) fuses.read |= 0x2;
    if (device->fuse_bytes >= 3) fuses.read |= 0x4;
    for (int k = 0; k < 3; ++k) {
        fuses.read_values[k] = chip_state.fuse[k];
        if ((fuse_bits_unreported(k) & device->fuse_mask[k]) != 0)
            fuses.unknown |= static_cast<uint16_t>(1u << k);
    }
    fuses.read_values[3] = chip_state.lock;
}

} // namespace

int read_device(JobResult& job) {
    bool reads_memory = operations_request.read_flash ||
                        (operations_request.read_eeprom && device->eeprom_size != 0);
    if (reads_memory && chip_read_locked()) return 1;
    if (operations_request.read_flash) {
        step_begin(STEP_READ_FLASH);
        if (read_flash_memory(show_progress) != 0) return 1;
        step_done();
        job.flash.read = true;
        job.flash.bytes = flash_area().size;
    }
    if (operations_request.read_eeprom) {
        if (device->eeprom_size == 0) {
            msg(MSG_ERROR, "warning: this device has no EEPROM\n");
        } else {
            step_begin(STEP_READ_EEPROM);
            if (read_memory(eeprom_area(), show_progress) != 0) return 1;
            step_done();
            job.eeprom.read = true;
            job.eeprom.bytes = eeprom_area().size;
        }
    }
    if (operations_request.read_fuses) {
        if (!read_chip_state()) return 1;
        note_fuses_read(job.fuses);
    }
    if (!chip_still_answers("reading")) return 1;
    if (operations_request.read_id) print_device_info();
    return 0;
}

// A verification that found a difference, or an EEPROM write that failed, still lets the rest
// run so the user sees the whole picture, but the result says the chip is not as asked.
int write_device(JobResult& job) {
    if (images_refused()) return 1;
    // A Flash write erases first, which unlocks the chip; anything else reads a locked chip.
    bool erases = flash_data_size != 0 && !operations_request.verify_only;
    bool reads = flash_data_size != 0 || eeprom_data_size != 0;
    if (reads && !erases && chip_read_locked()) return 1;
    bool failed = false;
    if (flash_data_size != 0) {
        StepResult r = write_flash_part(job);
        if (r == STEP_STOP) return 1;
        failed = r == STEP_FAILED_GO_ON;
    }
    if (eeprom_data_size != 0) {
        StepResult r = write_eeprom_part(job);
        if (r == STEP_STOP) return 1;
        failed = failed || r == STEP_FAILED_GO_ON;
    }
    return failed ? 1 : 0;
}

namespace {

// Whether a byte to be written keeps some of the chip's own bits (a bit-level -f), so that a
// wrong bit in the read would be written back.
bool fuses_start_from_chip() {
    for (int k = 0; k < 4; ++k) {
        uint8_t kept = fuse_record.fuse_and[k] & static_cast<uint8_t>(~fuse_record.fuse_or[k]);
        uint8_t bits = k < 3 ? device->fuse_mask[k] : 0xFF;
        if ((fuse_record.fuse_write_mask & (1u << k)) && (kept & bits) != 0) return true;
    }
    return false;
}

} // namespace

// In-system mode reaches a chip only while its SPIEN is programmed, and its instruction keeps
// that bit as it is: SPIEN=1 could never take, and the rest of the byte must not go on a guess.
bool fuse_values_unreachable() {
    // A chip with no serial fuse write at all says so when the write is tried.
    if (!current_mode().needs_spien || !fuse_bits_readable()) return false;
    for (int n = 0; n < 24; ++n) {
        if (!fuse_list[n].name || *fuse_list[n].name != "SPIEN") continue;
        const int k = n / 8;
        const auto bit = static_cast<uint8_t>(1u << (n % 8));
        if (!(fuse_record.fuse_write_mask & (1u << k)) || !(fuse_record.fuse_or[k] & bit))
            return false;
        msg(MSG_ERROR,
            "error: SPIEN=1 cannot be written in in-system mode, which reaches the chip only "
            "while SPIEN is programmed and cannot change it; nothing was written: write it in a "
            "high-voltage mode, which detection tries first without -0\n");
        return true;
    }
    return false;
}

int write_fuses(JobResult& job) {
    if (fuses_start_from_chip() && !read_chip_state()) return FUSE_READ_FAILED;
    for (const FuseByteStep& step : FUSE_BYTE_STEPS) {
        if (!(fuse_record.fuse_write_mask & (1u << step.index))) continue;
        if (device->fuse_bytes < step.needs_bytes) {
            msg(MSG_ERROR, "%s", step.missing);
            continue;
        }
        // Bits the chip does not have are always written as 1.
        uint8_t value = (chip_state.fuse[step.index] & fuse_record.fuse_and[step.index]) |
                        fuse_record.fuse_or[step.index] |
                        static_cast<uint8_t>(~device->fuse_mask[step.index]);
        if (write_one_fuse(job.fuses, step.index, step.name, value,
                           device->fuse_mask[step.index]) != 0)
            return 1;
    }
    if (fuse_record.fuse_write_mask & (1u << 3)) {
        uint8_t value = (chip_state.lock & fuse_record.fuse_and[3]) | fuse_record.fuse_or[3];
        if (write_one_fuse(job.fuses, 3, "lock byte", value, lock_bits()) != 0) return 1;
    }
    return 0;
}

// Chips without fuse bytes report their combined fuse and lock bits as fuse byte 0, so that
// one is always read. The fuse, calibration and lock bytes are confirmed as one read.
bool read_chip_state() {
    struct Place {
        MemKind kind;
        uint32_t address;
        uint8_t* into;
    };
    Place places[sizeof chip_state.fuse + sizeof chip_state.calibration + 1];
    uint32_t count = 0;
    unsigned fuses = std::clamp<unsigned>(device->fuse_bytes, 1, sizeof chip_state.fuse);
    for (unsigned i = 0; i < fuses; ++i)
        places[count++] = {MEM_FUSE, i, &chip_state.fuse[i]};
    unsigned calibs = std::min<unsigned>(device->calib_bytes, sizeof chip_state.calibration);
    for (unsigned i = 0; i < calibs; ++i)
        places[count++] = {MEM_CALIBRATION, i, &chip_state.calibration[i]};
    places[count++] = {MEM_FUSE, 3, &chip_state.lock};
    uint8_t values[sizeof places / sizeof places[0]];
    auto read = [&places](uint32_t i) { return read_byte(places[i].kind, places[i].address); };
    ReadOutcome o = read_confirmed(count, values, read, nullptr);
    if (!read_stands(o, "the fuse, lock and calibration bytes", count, 0, false)) return false;
    for (uint32_t i = 0; i < count; ++i)
        *places[i].into = values[i];
    chip_state.read_over_isp = current_mode().isp_fuse_read;
    return true;
}

int read_flash_memory(ProgressCallback progress) {
    return read_memory(flash_area(), progress);
}
