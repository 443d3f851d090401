// The Flash and EEPROM images, and loading and saving them as files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The mode says how a file is saved and whether a load may take it as binary; a load reads
// ELF, HEX and S-records by their content whatever the mode. FileMode::ELF files are read, never
// written.
enum class FileMode : int16_t { NONE = 0, HEX = 1, BINARY = 2, ELF = 3, SREC = 4 };

// What the run asks of the images: the files by their names (as given, also for messages) and
// modes, which memories a read saves to them, and the record size of HEX and S-record output.
// The entry sets it before the files are loaded or saved.
struct ImageRequest {
    std::optional<std::string> flash_file;
    FileMode flash_file_mode = FileMode::NONE;
    std::optional<std::string> eeprom_file;
    FileMode eeprom_file_mode = FileMode::NONE;
    std::optional<std::string> fuse_file;
    bool read_flash = false;
    bool read_eeprom = false;
    bool read_fuses = false;
    bool fuse_help = false; // the fuse bit listing, which writes the -F file too
    bool ignore_errors = false;
    int16_t hex_block_size = 16;
};
extern ImageRequest image_request;

constexpr uint32_t FLASH_BUFFER_SIZE = 131072;
constexpr uint32_t EEPROM_BUFFER_SIZE = 4096;

extern uint8_t* flash_buffer;
extern uint8_t eeprom_buffer[EEPROM_BUFFER_SIZE];
extern uint32_t flash_data_size;
extern uint32_t eeprom_data_size;
// Which bytes of each image a loaded file holds (non-zero: held). Writes and verifications
// touch only those; every other byte of the chip is left as it is.
extern uint8_t flash_held[FLASH_BUFFER_SIZE];
extern uint8_t eeprom_held[EEPROM_BUFFER_SIZE];

// The AVR toolchain's address map: one file keeps each memory of the chip at a base of its own.
// Flash starts at 0; the data space (SRAM) at DATA_SPACE_BASE is where .data runs, never where
// a file's bytes are loaded.
constexpr uint32_t DATA_SPACE_BASE = 0x800000;
constexpr uint32_t EEPROM_BASE = 0x810000;
constexpr uint32_t FUSE_BASE = 0x820000; // low, high, extended
constexpr uint32_t LOCK_BASE = 0x830000;
constexpr uint32_t SIGNATURE_BASE = 0x840000; // the three bytes stored last one first
constexpr uint32_t MAP_END = 0x850000;

enum ImageFormat { FORMAT_NONE = 0, FORMAT_BINARY = 1, FORMAT_HEX = 2, FORMAT_ELF = 3 };

// One memory as a file gave it. Bytes at or beyond `capacity` are counted, not stored; `held`
// (when given, `capacity` bytes like the buffer) marks each byte stored.
struct ImagePart {
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t size = 0;  // highest address given + 1 (at most 0xFFFFFFFF)
    uint32_t bytes = 0; // bytes the file gave for this memory
    uint8_t* held = nullptr;
};

// What one image file held, sorted by the address map. A file without the map (binary, or
// HEX data below EEPROM_BASE) gives only `flash`.
struct FirmwareImage {
    int format = FORMAT_NONE;
    ImagePart flash;
    ImagePart eeprom;
    uint8_t fuse[3] = {0xFF, 0xFF, 0xFF};
    uint8_t fuse_given = 0; // bit k: fuse byte k
    uint8_t lock = 0xFF;
    bool lock_given = false;
    uint8_t signature[3] = {0, 0, 0}; // in the order the chip reads it
    uint8_t signature_given = 0;      // bit k: signature byte k
    bool stray = false;               // data where no memory of a chip lies
    uint64_t stray_address = 0;       // the first such address
    int32_t error_line = 0;           // the line of a HEX format error, 0 for the whole file
    std::string problem;              // why an ELF file, or a HEX line, is refused
    std::string error_excerpt;        // the start of the HEX line refused
    int system_error = 0;             // errno of a file that could not be opened or read
};

enum ReadResult {
    READ_OK = 0,
    READ_NO_OPEN = 1,
    READ_FAILED = 2,
    READ_BAD_MODE = 3,
    READ_FORMAT = 4,     // HEX format error at image.error_line, image.problem says why
    READ_NO_RECORDS = 5, // neither ELF nor records, and binary not allowed
    READ_TOO_LARGE = 6,  // over INPUT_LIMIT
    READ_BAD_ELF = 7,    // image.problem says why
    READ_STRAY = 8,      // data at image.stray_address, where no memory lies
    READ_TEXT = 9,       // text that is no record file, where binary must not be text
};

// A signature a loaded file was built for, kept until the chip is known.
struct FileSignature {
    std::string file;
    uint8_t bytes[3];
};
// Filled by load_files, checked by check_file_signatures; emptied by allocate_buffers.
extern std::vector<FileSignature> file_signatures;

// Allocates flash_buffer if needed, fills both images with 0xFF, zeroes the data sizes and
// the held bytes and forgets the file signatures; 0 on success. Also used by tests to start
// from clean images.
int allocate_buffers();
// Places one byte into the Flash image as if a file held it (the calibration copy).
void hold_flash_byte(uint32_t address, uint8_t value);
// How many of the first `size` bytes of a held-byte map are held.
uint32_t count_held(const uint8_t* held, uint32_t size);
// The CRC-32 (the one of zip and PNG files) of the held bytes among the first `size`, in
// address order: for an image without gaps, the CRC-32 of the binary file of it.
uint32_t held_crc32(const uint8_t* buffer, const uint8_t* held, uint32_t size);

// Where a file may be a binary image: never (a name that says HEX, a fuse file); when its content
// is not text (any other name given with -C or -D), since a source file or a fuse listing named
// there by mistake would otherwise be programmed as it stands; or whatever it holds (a name
// ending in .bin).
enum class BinaryRule { NEVER, NOT_TEXT, ANY };

// The format of a whole file by its content: ELF by its magic, HEX when it holds record lines
// (for a file that may be binary, only when it is text), else binary where `binary` lets it be,
// else FORMAT_NONE. An empty file may be binary wherever binary may be.
int image_format(const char* data, size_t size, BinaryRule binary);
// Sorts a whole file in memory into `image`, whose parts name their buffers: READ_OK or one of
// the format results.
int parse_image(const char* data, size_t size, BinaryRule binary, FirmwareImage& image);
// Reads a file (binary allowed only in FileMode::BINARY mode) into `image`; diagnostics at
// MSG_INFO.
int read_file(FileMode mode, const char* filename, FirmwareImage& image);
// Saves `size` bytes of `buf` (FileMode::NONE: to standard output); 0, or a WriteResult with the
// system's reason for a file that could not be written in `reason`.
int write_buffer(FileMode mode, const char* filename, const uint8_t* buf, uint32_t size,
                 int* reason = nullptr);
// Loads the files named into images emptied first: 0, or the exit status after its message.
int load_files();
int save_buffers();

// The fuse values of the -F file: from an ELF or HEX firmware file its fuse and lock bytes,
// else the fuse value text (parse_fuses_file). 0 or an exit status. Requires `device`.
int load_fuse_file();
// 0, or 13 after its message when a loaded file was built for another chip (a warning with -I).
int check_file_signatures();
// 0, or 20 after its message when a file that a read would write is named as an ELF file.
int check_output_files();
