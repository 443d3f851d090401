#include "image/buffers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "fuses/fuse_file.h"
#include "image/hexfile.h"
#include "platform/outfile.h"

uint8_t* flash_buffer;
uint8_t eeprom_buffer[EEPROM_BUFFER_SIZE];
uint32_t flash_data_size;
uint32_t eeprom_data_size;

namespace {

constexpr uint32_t BINARY_CHUNK = 32768;
constexpr const char* READ_FILE = "read_file()";
constexpr const char* WRITE_BUFFER = "write_buffer()";

enum ReadResult {
    READ_OK = 0,
    READ_NO_OPEN = 1,
    READ_FAILED = 2,
    READ_BAD_MODE = 3,
    READ_FORMAT = 4
};
enum WriteResult { WRITE_OK = 0, WRITE_NO_OPEN = 1, WRITE_FAILED = 2, WRITE_BAD_MODE = 3 };

constexpr int STATUS_CANT_LOAD = 40;
constexpr int STATUS_HEX_FORMAT = 41;
constexpr int STATUS_CANT_SAVE = 42;

int read_hex(FILE* stream, const char* filename, uint8_t* buf, uint32_t maxsize,
             uint32_t* size_out) {
    int32_t r = input_hexfile(stream, buf, maxsize, size_out);
    std::fclose(stream);
    if (r == -1) {
        msg(MSG_INFO, "%s: can't read `%s': input_hexfile() failed\n", READ_FILE, filename);
        return READ_FAILED;
    }
    if (r > 0) {
        msg(MSG_INFO, "%s: can't read `%s': error at line %ld\n", READ_FILE, filename,
            static_cast<long>(r));
        return READ_FORMAT;
    }
    return READ_OK;
}

int read_binary(FILE* stream, const char* filename, uint8_t* buf, uint32_t maxsize,
                uint32_t* size_out) {
    uint32_t total = 0;
    while (total < maxsize) {
        uint32_t chunk = maxsize - total < BINARY_CHUNK ? maxsize - total : BINARY_CHUNK;
        size_t got = std::fread(buf + total, 1, chunk, stream);
        total += static_cast<uint32_t>(got);
        if (got < chunk) break;
    }
    bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) {
        msg(MSG_INFO, "%s: can't read `%s': fread() failed\n", READ_FILE, filename);
        return READ_FAILED;
    }
    *size_out = total;
    return READ_OK;
}

// Standard output is flushed here: a failure hidden in its buffer would otherwise pass as a
// good save.
int write_stdout(const uint8_t* buf, uint32_t size) {
    if (output_hexfile(stdout, buf, size, 0) == 0 && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return WRITE_OK;
    note_stdout_failure(errno);
    return WRITE_FAILED;
}

int write_file(int mode, const char* filename, const uint8_t* buf, uint32_t size) {
    OutputFile out;
    if (!out.open(filename, mode == FILE_BINARY)) {
        int err = errno;
        msg(MSG_INFO, "%s: can't open `%s': %s\n", WRITE_BUFFER, filename, error_text(err));
        return WRITE_NO_OPEN;
    }
    if (mode == FILE_HEX) {
        if (output_hexfile(out.stream(), buf, size, 0) != 0) {
            msg(MSG_INFO, "%s: can't write `%s': output_hexfile() failed\n", WRITE_BUFFER,
                filename);
            return WRITE_FAILED;
        }
    } else if (std::fwrite(buf, 1, size, out.stream()) < size) {
        int err = errno;
        msg(MSG_INFO, "%s: can't write `%s': %s\n", WRITE_BUFFER, filename, error_text(err));
        return WRITE_FAILED;
    }
    if (!out.commit()) {
        int err = errno;
        msg(MSG_INFO, "%s: can't close `%s': %s\n", WRITE_BUFFER, filename, error_text(err));
        return WRITE_FAILED;
    }
    return WRITE_OK;
}

const char* optional_name(const std::optional<std::string>& name) {
    return name ? name->c_str() : nullptr;
}

// 0, or the status of load_files.
int load_one(int mode, const std::optional<std::string>& name, uint8_t* buf, uint32_t maxsize,
             uint32_t* size_out, const char* what) {
    const char* filename = name->c_str();
    switch (read_file(mode, filename, buf, maxsize, size_out)) {
    case READ_OK:
        msg(MSG_DEBUG, "load_files(): %s: read %ld bytes\n", what, static_cast<long>(*size_out));
        return 0;
    case READ_NO_OPEN:
        msg(MSG_ERROR, "error: can't open `%s'\n", filename);
        return STATUS_CANT_LOAD;
    case READ_FORMAT:
        msg(MSG_ERROR, "error: HEX format error in `%s'\n", filename);
        return STATUS_HEX_FORMAT;
    default:
        msg(MSG_ERROR, "error: can't access `%s'\n", filename);
        return STATUS_CANT_LOAD;
    }
}

// A chip table entry may claim more memory than the image holds; only the image is saved.
uint32_t image_size(uint32_t chip_size, uint32_t capacity) {
    return chip_size < capacity ? chip_size : capacity;
}

// 0, or 42 after its message.
int save_one(int mode, const std::optional<std::string>& name, const uint8_t* buf, uint32_t size) {
    if (write_buffer(mode, optional_name(name), buf, size) == WRITE_OK) return 0;
    // Standard output's failure is reported once, with its reason, when the run ends.
    if (mode != FILE_NONE) msg(MSG_ERROR, "error: can't save `%s'\n", name ? name->c_str() : "");
    return STATUS_CANT_SAVE;
}

void reject_unread(const std::optional<std::string>& name) {
    if (name) msg(MSG_ERROR, "warning: `%s' rejected\n", name->c_str());
}

} // namespace

int allocate_buffers() {
    if (flash_buffer == nullptr) {
        flash_buffer = new (std::nothrow) uint8_t[FLASH_BUFFER_SIZE];
        if (flash_buffer == nullptr) return 1;
    }
    std::memset(flash_buffer, 0xFF, FLASH_BUFFER_SIZE);
    std::memset(eeprom_buffer, 0xFF, EEPROM_BUFFER_SIZE);
    flash_data_size = 0;
    eeprom_data_size = 0;
    return 0;
}

int read_file(int mode, const char* filename, uint8_t* buf, uint32_t maxsize, uint32_t* size_out) {
    if (mode != FILE_HEX && mode != FILE_BINARY) return READ_BAD_MODE;
    FILE* stream = std::fopen(filename, mode == FILE_HEX ? "r" : "rb");
    if (stream == nullptr) {
        int err = errno;
        msg(MSG_INFO, "%s: can't open `%s': %s\n", READ_FILE, filename, error_text(err));
        return READ_NO_OPEN;
    }
    if (mode == FILE_HEX) return read_hex(stream, filename, buf, maxsize, size_out);
    return read_binary(stream, filename, buf, maxsize, size_out);
}

int write_buffer(int mode, const char* filename, const uint8_t* buf, uint32_t size) {
    if (mode == FILE_NONE) return write_stdout(buf, size);
    if (mode != FILE_HEX && mode != FILE_BINARY) return WRITE_BAD_MODE;
    return write_file(mode, filename, buf, size);
}

int load_files() {
    if (settings.flash_file) {
        int status = load_one(settings.flash_file_mode, settings.flash_file, flash_buffer,
                              FLASH_BUFFER_SIZE, &flash_data_size, "Flash");
        if (status != 0) return status;
    }
    if (settings.eeprom_file) {
        int status = load_one(settings.eeprom_file_mode, settings.eeprom_file, eeprom_buffer,
                              EEPROM_BUFFER_SIZE, &eeprom_data_size, "EEPROM");
        if (status != 0) return status;
    }
    return 0;
}

int save_buffers() {
    if (settings.read_flash) {
        msg(MSG_DEBUG, "Saving Flash buffer. . .\n");
        if (save_one(settings.flash_file_mode, settings.flash_file, flash_buffer,
                     image_size(device->flash_size, FLASH_BUFFER_SIZE)) != 0)
            return STATUS_CANT_SAVE;
    } else {
        reject_unread(settings.flash_file);
    }
    if (settings.read_eeprom) {
        if (device->eeprom_size == 0) {
            msg(MSG_ERROR, "warning: this device has no EEPROM\n");
        } else {
            msg(MSG_DEBUG, "Saving EEPROM buffer. . .\n");
            if (save_one(settings.eeprom_file_mode, settings.eeprom_file, eeprom_buffer,
                         image_size(device->eeprom_size, EEPROM_BUFFER_SIZE)) != 0)
                return STATUS_CANT_SAVE;
        }
    } else {
        reject_unread(settings.eeprom_file);
    }
    if (settings.read_fuses) return print_fuses(0, optional_name(settings.fuse_file));
    reject_unread(settings.fuse_file);
    return 0;
}
