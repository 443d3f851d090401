#include "image/buffers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "devdb/chips.h"
#include "fuses/fuse_file.h"
#include "fuses/fuse_values.h"
#include "image/elffile.h"
#include "image/hexfile.h"
#include "msg/msg.h"
#include "msg/status.h"
#include "platform/outfile.h"

ImageRequest image_request;
uint8_t* flash_buffer;
uint8_t eeprom_buffer[EEPROM_BUFFER_SIZE];
uint32_t flash_data_size;
uint32_t eeprom_data_size;
uint8_t flash_held[FLASH_BUFFER_SIZE];
uint8_t eeprom_held[EEPROM_BUFFER_SIZE];

std::vector<FileSignature> file_signatures;

namespace {

constexpr uint32_t BINARY_CHUNK = 32768;

enum WriteResult { WRITE_OK = 0, WRITE_NO_OPEN = 1, WRITE_FAILED = 2, WRITE_BAD_MODE = 3 };

uint32_t saturated(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// A byte that records overlapping each other give twice counts once.
void put(ImagePart& part, uint64_t address, uint8_t byte) {
    bool again = false;
    if (address < part.capacity) {
        part.buffer[address] = byte;
        if (part.held != nullptr) {
            again = part.held[address] != 0;
            part.held[address] = 1;
        }
    }
    uint32_t end = saturated(address + 1);
    if (end > part.size) part.size = end;
    if (!again && part.bytes < UINT32_MAX) ++part.bytes;
}

// A file with data at an address no memory answers to: kept so that the load can name it.
void mark_stray(FirmwareImage& image, uint64_t address) {
    if (image.stray) return;
    image.stray = true;
    image.stray_address = address;
}

// Anything from the data space on that is none of the memories is refused, whatever -I says:
// no chip has memory there, and a base record gone wrong would otherwise place a program there.
void place_byte(void* context, uint64_t address, uint8_t byte) {
    FirmwareImage& image = *static_cast<FirmwareImage*>(context);
    if (address < DATA_SPACE_BASE) return put(image.flash, address, byte);
    if (address >= EEPROM_BASE && address < FUSE_BASE)
        return put(image.eeprom, address - EEPROM_BASE, byte);
    if (address >= FUSE_BASE && address < FUSE_BASE + 3) {
        unsigned k = static_cast<unsigned>(address - FUSE_BASE);
        image.fuse[k] = byte;
        image.fuse_given |= static_cast<uint8_t>(1u << k);
        return;
    }
    if (address == LOCK_BASE) {
        image.lock = byte;
        image.lock_given = true;
        return;
    }
    if (address >= SIGNATURE_BASE && address < SIGNATURE_BASE + 3) {
        unsigned k = 2 - static_cast<unsigned>(address - SIGNATURE_BASE);
        image.signature[k] = byte;
        image.signature_given |= static_cast<uint8_t>(1u << k);
        return;
    }
    mark_stray(image, address);
}

void place_binary(const char* data, size_t size, ImagePart& part) {
    size_t stored = size < part.capacity ? size : part.capacity;
    if (stored != 0) std::memcpy(part.buffer, data, stored);
    if (stored != 0 && part.held != nullptr) std::memset(part.held, 1, stored);
    part.size = saturated(size);
    part.bytes = part.size;
}

// Text as a HEX file is: no NUL and no control characters but the line ends, tabs, form feeds
// and the end-of-file mark of old editors. Machine code is full of NUL bytes.
bool is_text(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1A)
            return false;
    }
    return true;
}

// The whole file into `data`, refusing one past INPUT_LIMIT. Diagnostics at MSG_INFO, unless
// the caller leaves a failure to a reader that reports it its own way; the system's reason for a
// file that cannot be opened or read goes to `reason`.
int read_whole(const char* filename, std::string& data, bool report = true, int* reason = nullptr) {
    FILE* stream = std::fopen(filename, "rb");
    if (stream == nullptr) {
        int err = errno;
        if (reason != nullptr) *reason = err;
        if (report) msg(MSG_INFO, "reading `%s': can't open it: %s\n", filename, error_text(err));
        return READ_NO_OPEN;
    }
    std::vector<char> chunk(BINARY_CHUNK);
    size_t got;
    errno = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), stream)) > 0) {
        if (data.size() + got > INPUT_LIMIT) {
            std::fclose(stream);
            msg(MSG_INFO, "reading `%s': stopped, it is larger than %zu MiB\n", filename,
                INPUT_LIMIT >> 20);
            return READ_TOO_LARGE;
        }
        data.append(chunk.data(), got);
    }
    int err = errno;
    bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed && reason != nullptr) *reason = err != 0 ? err : EIO;
    if (failed) {
        if (report)
            msg(MSG_INFO, "reading `%s': the read failed: %s\n", filename,
                error_text(err != 0 ? err : EIO));
        return READ_FAILED;
    }
    return READ_OK;
}

const char* format_name(int format) {
    switch (format) {
    case FORMAT_ELF:
        return "ELF";
    case FORMAT_HEX:
        return "Intel HEX/S-records";
    default:
        return "binary";
    }
}

// "low E2 high D9 ext FD": the fuse bytes a file gave.
std::string fuse_bytes_text(const FirmwareImage& image) {
    static constexpr const char* names[3] = {"low", "high", "ext"};
    std::string text;
    for (int k = 0; k < 3; ++k) {
        if ((image.fuse_given & (1u << k)) == 0) continue;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%s %02X", text.empty() ? "" : " ", names[k],
                      image.fuse[k]);
        text += buf;
    }
    return text;
}

// "ELF: Flash 164 bytes up to 0x0000A3, EEPROM 5 bytes, fuse bytes low E2 high D9 ext FD,
// lock FC, signature 1E-95-0F": what one file gave, for the -d trace.
std::string describe(const FirmwareImage& image, const ImagePart* flash, const ImagePart* eeprom) {
    char buf[160];
    std::string text = format_name(image.format);
    text += ":";
    const char* sep = " ";
    if (flash != nullptr && flash->bytes != 0) {
        std::snprintf(buf, sizeof buf, "%sFlash %lu bytes up to 0x%06lX", sep,
                      static_cast<unsigned long>(flash->bytes),
                      static_cast<unsigned long>(flash->size - 1));
        text += buf;
        sep = ", ";
    }
    if (eeprom != nullptr && eeprom->bytes != 0) {
        std::snprintf(buf, sizeof buf, "%sEEPROM %lu bytes", sep,
                      static_cast<unsigned long>(eeprom->bytes));
        text += buf;
        sep = ", ";
    }
    if (image.fuse_given != 0) {
        text += sep;
        text += "fuse bytes ";
        text += fuse_bytes_text(image);
        sep = ", ";
    }
    if (image.lock_given) {
        std::snprintf(buf, sizeof buf, "%slock %02X", sep, image.lock);
        text += buf;
        sep = ", ";
    }
    if (image.signature_given == 7) {
        std::snprintf(buf, sizeof buf, "%ssignature %02X-%02X-%02X", sep, image.signature[0],
                      image.signature[1], image.signature[2]);
        text += buf;
        sep = ", ";
    }
    if (*sep == ' ') text += " no data";
    return text;
}

// Whether `name` ends in `ending` (four characters, lower case), letter case ignored.
bool named_with(const std::string& name, const char* ending) {
    if (name.size() <= 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ending;
}

// The default-verbosity line and exit status for a file that did not load.
int load_failure(int result, const char* filename, const FirmwareImage& image) {
    switch (result) {
    case READ_NO_OPEN:
        msg(MSG_ERROR, "error: can't open `%s': %s\n", filename, error_text(image.system_error));
        return STATUS_CANT_LOAD;
    case READ_FAILED:
        msg(MSG_ERROR, "error: can't read `%s': %s\n", filename, error_text(image.system_error));
        return STATUS_CANT_LOAD;
    case READ_FORMAT:
        if (image.error_line == 0)
            msg(MSG_ERROR, "error: `%s': %s\n", filename, image.problem.c_str());
        else
            msg(MSG_ERROR, "error: format error in `%s' at line %ld: %s: `%s'\n", filename,
                static_cast<long>(image.error_line), image.problem.c_str(),
                image.error_excerpt.c_str());
        return STATUS_HEX_FORMAT;
    case READ_NO_RECORDS:
        msg(MSG_ERROR, "error: `%s' holds no HEX or S-record records\n", filename);
        return STATUS_HEX_FORMAT;
    case READ_TEXT:
        msg(MSG_ERROR,
            "error: `%s' is text, but no HEX or S-record file%s; a binary image is read from a "
            "file named .bin\n",
            filename, named_with(filename, ".fus") ? " (a fuse file goes with -F)" : "");
        return STATUS_HEX_FORMAT;
    case READ_TOO_LARGE:
        msg(MSG_ERROR, "error: `%s' is larger than %zu MiB; no firmware file is\n", filename,
            INPUT_LIMIT >> 20);
        return STATUS_CANT_LOAD;
    case READ_BAD_ELF:
        msg(MSG_ERROR, "error: `%s' %s\n", filename, image.problem.c_str());
        return STATUS_HEX_FORMAT;
    case READ_STRAY:
        msg(MSG_ERROR, "error: `%s' places data at 0x%06llX, where no memory of an AVR lies\n",
            filename, static_cast<unsigned long long>(image.stray_address));
        return STATUS_HEX_FORMAT;
    default:
        msg(MSG_ERROR, "error: can't access `%s'\n", filename);
        return STATUS_CANT_LOAD;
    }
}

void keep_signature(const char* filename, const FirmwareImage& image) {
    if (image.signature_given != 7) return;
    FileSignature s{filename, {image.signature[0], image.signature[1], image.signature[2]}};
    file_signatures.push_back(s);
}

bool same_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

// Fuses go to the chip only from the file that -F names; any other file only says it has them,
// at every verbosity: a user who meant them written would otherwise never learn they were not.
void note_fuses_left_alone(const char* filename, const FirmwareImage& image) {
    if ((image.fuse_given == 0 && !image.lock_given) ||
        (image_request.fuse_file && *image_request.fuse_file == filename))
        return;
    std::string bytes = fuse_bytes_text(image);
    if (image.lock_given) {
        char lock[16];
        std::snprintf(lock, sizeof lock, "%slock %02X", bytes.empty() ? "" : " ", image.lock);
        bytes += lock;
    }
    const char* kind = image.fuse_given == 0 ? "a lock byte"
                       : image.lock_given    ? "fuse and lock bytes"
                                             : "fuse bytes";
    msg(MSG_ERROR, "note: `%s' holds %s (%s); add -F %s to write them\n", filename, kind,
        bytes.c_str(), filename);
}

bool holds_nothing(const FirmwareImage& image) {
    return image.flash.bytes == 0 && image.eeprom.bytes == 0 && image.fuse_given == 0 &&
           !image.lock_given;
}

// A file that gives the memory it is named for nothing would make a run that writes nothing,
// or erases the chip and writes nothing, and reports it as done.
int refuse_empty(const char* filename, const FirmwareImage& image, const char* memory) {
    const bool eemem = image.format == FORMAT_ELF && std::strcmp(memory, "EEPROM") == 0;
    if (holds_nothing(image))
        msg(MSG_ERROR, "error: `%s' holds no data\n", filename);
    else
        msg(MSG_ERROR, "error: `%s' holds no %s data%s\n", filename, memory,
            eemem ? " (EEMEM variables put it there)" : "");
    return STATUS_HEX_FORMAT;
}

int load_flash_file() {
    const char* filename = image_request.flash_file->c_str();
    FirmwareImage image;
    image.flash = {flash_buffer, FLASH_BUFFER_SIZE, 0, 0, flash_held};
    // A firmware file's EEPROM data is written unless an EEPROM file of its own is named.
    bool eeprom_here = !image_request.eeprom_file;
    if (eeprom_here) image.eeprom = {eeprom_buffer, EEPROM_BUFFER_SIZE, 0, 0, eeprom_held};
    int result = read_file(image_request.flash_file_mode, filename, image);
    if (result != READ_OK) return load_failure(result, filename, image);
    if (image.flash.bytes == 0 && !(eeprom_here && image.eeprom.bytes != 0))
        return refuse_empty(filename, image, eeprom_here ? "Flash or EEPROM" : "Flash");
    flash_data_size = image.flash.size;
    msg(MSG_INFO, "Flash file `%s': %s\n", filename,
        describe(image, &image.flash, &image.eeprom).c_str());
    msg(MSG_DEBUG, "Flash image: %ld bytes from address 0\n", static_cast<long>(flash_data_size));
    if (eeprom_here && image.eeprom.bytes != 0) {
        eeprom_data_size = image.eeprom.size;
        msg(MSG_DEBUG, "EEPROM image: %ld bytes from address 0\n",
            static_cast<long>(eeprom_data_size));
    } else if (image.eeprom.bytes != 0) {
        msg(MSG_INFO, "Flash file `%s': its EEPROM data is left alone: `%s' gives the EEPROM\n",
            filename, image_request.eeprom_file->c_str());
    }
    note_fuses_left_alone(filename, image);
    keep_signature(filename, image);
    return 0;
}

int load_eeprom_file() {
    const char* filename = image_request.eeprom_file->c_str();
    FirmwareImage image;
    // Data below the EEPROM base is the EEPROM of a plain file, or the Flash of a firmware file
    // that holds its EEPROM at the base; only the second kind says which.
    std::vector<uint8_t> low(EEPROM_BUFFER_SIZE, 0xFF);
    std::vector<uint8_t> low_held(EEPROM_BUFFER_SIZE, 0);
    image.flash = {low.data(), EEPROM_BUFFER_SIZE, 0, 0, low_held.data()};
    image.eeprom = {eeprom_buffer, EEPROM_BUFFER_SIZE, 0, 0, eeprom_held};
    int result = read_file(image_request.eeprom_file_mode, filename, image);
    if (result != READ_OK) return load_failure(result, filename, image);
    bool mapped = image.eeprom.bytes != 0 || image.format == FORMAT_ELF;
    if (!mapped) {
        std::memcpy(eeprom_buffer, low.data(), EEPROM_BUFFER_SIZE);
        std::memcpy(eeprom_held, low_held.data(), EEPROM_BUFFER_SIZE);
        image.eeprom.size = image.flash.size;
        image.eeprom.bytes = image.flash.bytes;
    }
    msg(MSG_INFO, "EEPROM file `%s': %s\n", filename,
        describe(image, mapped ? &image.flash : nullptr, &image.eeprom).c_str());
    if (image.eeprom.bytes == 0) return refuse_empty(filename, image, "EEPROM");
    eeprom_data_size = image.eeprom.size;
    msg(MSG_DEBUG, "EEPROM image: %ld bytes from address 0\n", static_cast<long>(eeprom_data_size));
    if (mapped && image.flash.bytes != 0 &&
        !same_name(image_request.flash_file, image_request.eeprom_file))
        msg(MSG_INFO,
            "EEPROM file `%s': its Flash data is left alone: it is named as the EEPROM file\n",
            filename);
    note_fuses_left_alone(filename, image);
    keep_signature(filename, image);
    return 0;
}

const char* chip_name_of(const uint8_t signature[3]) {
    for (int i = 0; i < DEV_LIST_SLOTS && dev_list[i] != nullptr; ++i)
        if (std::memcmp(dev_list[i]->signature, signature, 3) == 0) return dev_list[i]->name;
    return nullptr;
}

int check_signature(const FileSignature& file) {
    if (device == nullptr || std::memcmp(file.bytes, device->signature, 3) == 0) return 0;
    const char* built_for = chip_name_of(file.bytes);
    std::string built =
        built_for != nullptr ? std::string("AT") + built_for : "no chip in chips.cfg";
    const uint8_t* chip = device->signature;
    // Shown at every verbosity, also as a warning: firmware built for another chip matters far more
    // than an oversized image, and -I may sit in qorp.cfg unnoticed.
    const char* level = image_request.ignore_errors ? "warning" : "error";
    msg(MSG_ERROR,
        "%s: `%s' was built for %02X-%02X-%02X (%s); the chip is AT%s (%02X-%02X-%02X)\n", level,
        file.file.c_str(), file.bytes[0], file.bytes[1], file.bytes[2], built.c_str(), device->name,
        chip[0], chip[1], chip[2]);
    return image_request.ignore_errors ? 0 : STATUS_WRONG_CHIP;
}

// Standard output is flushed here: a failure hidden in its buffer would otherwise pass as a
// good save.
int write_stdout(const uint8_t* buf, uint32_t size) {
    if (output_hexfile(stdout, buf, size, 0) == 0 && std::fflush(stdout) == 0 &&
        !std::ferror(stdout))
        return WRITE_OK;
    note_stdout_failure(errno);
    return WRITE_FAILED;
}

int write_file(FileMode mode, const char* filename, const uint8_t* buf, uint32_t size,
               int* reason) {
    OutputFile out;
    if (!out.open(filename, mode == FileMode::BINARY)) {
        int err = *reason = errno;
        msg(MSG_INFO, "saving `%s': can't open it: %s\n", filename, error_text(err));
        return WRITE_NO_OPEN;
    }
    errno = 0;
    if (mode == FileMode::HEX || mode == FileMode::SREC) {
        bool srec = mode == FileMode::SREC;
        if ((srec ? output_srecords : output_hexfile)(out.stream(), buf, size, 0) != 0) {
            *reason = errno != 0 ? errno : EIO;
            msg(MSG_INFO, "saving `%s': writing the %s failed\n", filename,
                srec ? "S-records" : "Intel HEX records");
            return WRITE_FAILED;
        }
    } else if (std::fwrite(buf, 1, size, out.stream()) < size) {
        int err = *reason = errno != 0 ? errno : EIO;
        msg(MSG_INFO, "saving `%s': the write failed: %s\n", filename, error_text(err));
        return WRITE_FAILED;
    }
    if (!out.commit()) {
        int err = *reason = errno != 0 ? errno : EIO;
        msg(MSG_INFO, "saving `%s': closing it failed: %s\n", filename, error_text(err));
        return WRITE_FAILED;
    }
    return WRITE_OK;
}

const char* optional_name(const std::optional<std::string>& name) {
    return name ? name->c_str() : nullptr;
}

std::string destination(const std::optional<std::string>& name) {
    return name ? "`" + *name + "'" : std::string("standard output");
}

// A chip table entry may claim more memory than the image holds; only the image is saved.
uint32_t image_size(uint32_t chip_size, uint32_t capacity) {
    return chip_size < capacity ? chip_size : capacity;
}

// 0, or 42 after its message.
int save_one(FileMode mode, const std::optional<std::string>& name, const uint8_t* buf,
             uint32_t size) {
    int reason = 0;
    if (write_buffer(mode, optional_name(name), buf, size, &reason) == WRITE_OK) return 0;
    // Standard output's failure is reported once, with its reason, when the run ends.
    if (mode != FileMode::NONE)
        msg(MSG_ERROR, "error: can't save `%s': %s\n", name ? name->c_str() : "",
            error_text(reason != 0 ? reason : EIO));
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
    std::memset(flash_held, 0, sizeof flash_held);
    std::memset(eeprom_held, 0, sizeof eeprom_held);
    file_signatures.clear();
    return 0;
}

void hold_flash_byte(uint32_t address, uint8_t value) {
    if (address >= FLASH_BUFFER_SIZE) return;
    flash_buffer[address] = value;
    flash_held[address] = 1;
}

uint32_t count_held(const uint8_t* held, uint32_t size) {
    uint32_t count = 0;
    for (uint32_t a = 0; a < size; ++a)
        if (held[a] != 0) ++count;
    return count;
}

uint32_t held_crc32(const uint8_t* buffer, const uint8_t* held, uint32_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t a = 0; a < size; ++a) {
        if (held[a] == 0) continue;
        crc ^= buffer[a];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

int image_format(const char* data, size_t size, BinaryRule binary) {
    if (is_elf(data, size)) return FORMAT_ELF;
    if (binary == BinaryRule::NEVER)
        return holds_hex_records(data, size) ? FORMAT_HEX : FORMAT_NONE;
    // A binary that happens to hold a line like a record is still a binary.
    if (size == 0 || !is_text(data, size)) return FORMAT_BINARY;
    if (holds_hex_records(data, size)) return FORMAT_HEX;
    return binary == BinaryRule::ANY ? FORMAT_BINARY : FORMAT_NONE;
}

int parse_image(const char* data, size_t size, BinaryRule binary, FirmwareImage& image) {
    if (size > INPUT_LIMIT) return READ_TOO_LARGE;
    image.format = image_format(data, size, binary);
    ByteSink sink{place_byte, &image};
    switch (image.format) {
    case FORMAT_ELF:
        image.problem = read_elf(data, size, sink);
        if (!image.problem.empty()) return READ_BAD_ELF;
        break;
    case FORMAT_HEX: {
        HexProblem problem;
        if (parse_hex_text(data, size, sink, &problem) != 0) {
            image.error_line = problem.line;
            image.problem = problem.reason;
            image.error_excerpt = problem.excerpt;
            return READ_FORMAT;
        }
        break;
    }
    case FORMAT_BINARY:
        place_binary(data, size, image.flash);
        break;
    default:
        return binary == BinaryRule::NOT_TEXT ? READ_TEXT : READ_NO_RECORDS;
    }
    return image.stray ? READ_STRAY : READ_OK;
}

int read_file(FileMode mode, const char* filename, FirmwareImage& image) {
    if (mode != FileMode::HEX && mode != FileMode::SREC && mode != FileMode::BINARY &&
        mode != FileMode::ELF)
        return READ_BAD_MODE;
    std::string data;
    int result = read_whole(filename, data, true, &image.system_error);
    if (result != READ_OK) return result;
    const BinaryRule binary = mode != FileMode::BINARY       ? BinaryRule::NEVER
                              : named_with(filename, ".bin") ? BinaryRule::ANY
                                                             : BinaryRule::NOT_TEXT;
    result = parse_image(data.data(), data.size(), binary, image);
    if (result == READ_FORMAT && image.error_line != 0)
        msg(MSG_INFO, "reading `%s': format error at line %ld\n", filename,
            static_cast<long>(image.error_line));
    return result;
}

int write_buffer(FileMode mode, const char* filename, const uint8_t* buf, uint32_t size,
                 int* reason) {
    int ignored = 0;
    if (mode == FileMode::NONE) return write_stdout(buf, size);
    if (mode != FileMode::HEX && mode != FileMode::SREC && mode != FileMode::BINARY)
        return WRITE_BAD_MODE;
    return write_file(mode, filename, buf, size, reason != nullptr ? reason : &ignored);
}

// A job's images are what its files hold and nothing an earlier load left.
int load_files() {
    if (allocate_buffers() != 0) {
        msg(MSG_ERROR, "error: can't allocate memory for buffers\n");
        return 10;
    }
    if (image_request.flash_file) {
        int status = load_flash_file();
        if (status != 0) return status;
    }
    if (image_request.eeprom_file) {
        int status = load_eeprom_file();
        if (status != 0) return status;
    }
    return 0;
}

int load_fuse_file() {
    const char* filename = image_request.fuse_file->c_str();
    std::string data;
    int result = read_whole(filename, data, false);
    // The fuse value text reader gives its own message for a file it cannot open or read.
    if (result == READ_NO_OPEN || result == READ_FAILED) return parse_fuses_file(filename);
    FirmwareImage image;
    if (result == READ_OK) {
        if (image_format(data.data(), data.size(), BinaryRule::NEVER) == FORMAT_NONE)
            return parse_fuses_file(filename);
        result = parse_image(data.data(), data.size(), BinaryRule::NEVER, image);
    }
    if (result != READ_OK) return load_failure(result, filename, image);
    msg(MSG_INFO, "fuse file `%s': %s\n", filename, describe(image, nullptr, nullptr).c_str());
    if (image.fuse_given == 0 && !image.lock_given) {
        msg(MSG_ERROR,
            "error: `%s' holds no fuse or lock bytes (FUSES and LOCKBITS in the program put them "
            "there); give the fuses with --low=, -f or a fuse file\n",
            filename);
        return STATUS_OPTIONS;
    }
    static constexpr const char* names[4] = {"low fuse", "high fuse", "extended fuse", "lock"};
    for (int k = 0; k < 4; ++k) {
        bool given = k < 3 ? (image.fuse_given & (1u << k)) != 0 : image.lock_given;
        if (!given) continue;
        uint8_t value = k < 3 ? image.fuse[k] : image.lock;
        fuse_record.fuse_and[k] = value;
        fuse_record.fuse_or[k] = value;
        fuse_record.fuse_write_mask |= static_cast<uint16_t>(1u << k);
        msg(MSG_DEBUG, "fuse file `%s': %s byte to write: 0x%02X\n", filename, names[k], value);
    }
    if (image.signature_given != 7) return 0;
    return check_signature(
        {filename, {image.signature[0], image.signature[1], image.signature[2]}});
}

int check_file_signatures() {
    for (const FileSignature& file : file_signatures) {
        // The -F file was checked as its fuses were taken.
        if (image_request.fuse_file && *image_request.fuse_file == file.file) continue;
        if (int status = check_signature(file); status != 0) return status;
    }
    return 0;
}

int check_output_files() {
    const char* elf = nullptr;
    if (image_request.read_flash && image_request.flash_file &&
        image_request.flash_file_mode == FileMode::ELF)
        elf = image_request.flash_file->c_str();
    else if (image_request.read_eeprom && image_request.eeprom_file &&
             image_request.eeprom_file_mode == FileMode::ELF)
        elf = image_request.eeprom_file->c_str();
    else if ((image_request.read_fuses || image_request.fuse_help) && image_request.fuse_file &&
             named_with(*image_request.fuse_file, ".elf"))
        elf = image_request.fuse_file->c_str();
    if (elf != nullptr) {
        msg(MSG_ERROR,
            "error: `%s' names an ELF file, which qorp reads but never writes; read into a .hex or "
            ".bin file\n",
            elf);
        return STATUS_OPTIONS;
    }
    // The fuse help writes its listing into the fuse file named: one the user wrote, a firmware
    // file, or the record of a chip's fuses saved by a read, would be lost to a listing of
    // defaults.
    if (!image_request.fuse_help || !image_request.fuse_file) return 0;
    const char* name = image_request.fuse_file->c_str();
    const FuseFileHolds held = fuse_file_holds(name);
    if (held == FuseFileHolds::NOTHING || held == FuseFileHolds::DEFAULTS) return 0;
    if (held == FuseFileHolds::CHIP_READ)
        msg(MSG_ERROR,
            "error: `%s' holds the fuses read from a chip (-r f), which -f help would replace with "
            "the defaults; give -f help a new file name, or move that file away first\n",
            name);
    else
        msg(MSG_ERROR,
            "error: `%s' is no fuse listing qorp wrote; -f help writes its listing there only "
            "into a new file or over an earlier listing of its own\n",
            name);
    return STATUS_OPTIONS;
}

int save_buffers() {
    if (image_request.read_flash) {
        msg(MSG_DEBUG, "saving the Flash read to %s\n",
            destination(image_request.flash_file).c_str());
        if (save_one(image_request.flash_file_mode, image_request.flash_file, flash_buffer,
                     image_size(device->flash_size, FLASH_BUFFER_SIZE)) != 0)
            return STATUS_CANT_SAVE;
    } else {
        reject_unread(image_request.flash_file);
    }
    if (image_request.read_eeprom) {
        if (device->eeprom_size == 0) {
            msg(MSG_ERROR, "warning: this device has no EEPROM\n");
        } else {
            msg(MSG_DEBUG, "saving the EEPROM read to %s\n",
                destination(image_request.eeprom_file).c_str());
            if (save_one(image_request.eeprom_file_mode, image_request.eeprom_file, eeprom_buffer,
                         image_size(device->eeprom_size, EEPROM_BUFFER_SIZE)) != 0)
                return STATUS_CANT_SAVE;
        }
    } else {
        reject_unread(image_request.eeprom_file);
    }
    if (image_request.read_fuses) return print_fuses(false, optional_name(image_request.fuse_file));
    reject_unread(image_request.fuse_file);
    return 0;
}
