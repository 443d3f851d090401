#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "devdb/chips.h"
#include "image/buffers.h"
#include "image/image_fixture.h"
#include "image/image_support.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

std::string as_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Where char is signed, the byte 0xCC arrives as -52; converting it to uint8_t gives 256-52 = 204,
// the same 0xCC, so the result can be compared with image bytes.
Bytes file_bytes(const std::string& path) {
    std::string s = read_whole_file(path);
    return Bytes(s.begin(), s.end());
}

// True for n = 0, which the binary read test relies on when a file fills its buffer and no tail is
// left to check.
bool all_ff(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

using ImageFiles = ImageFileTest;

// read_file into one image, as the Flash part of a file.
int read_into(FileMode mode, const std::string& file, uint8_t* buf, uint32_t maxsize,
              uint32_t* size) {
    FirmwareImage image;
    // The buffer and its capacity are the caller's choice, so the EEPROM buffer can pass through
    // the same route as the Flash one.
    image.flash = {buf, maxsize};
    int result = read_file(mode, file.c_str(), image);
    *size = image.flash.size;
    return result;
}

// A file of one endless line is refused once past the limit (a link to /dev/zero is refused by
// the same count), and one just at it still loads.
TEST_F(ImageFiles, InputPastTheLimitIsRefused) {
    std::string text = data_record(0, pattern(4, 0x3C)) + ":00000001FF\n ";
    text.resize(INPUT_LIMIT, ' ');
    write_whole_file(path("big.hex"), text);
    Bytes image(16, 0xFF);
    uint32_t size = 0;
    EXPECT_EQ(read_into(FileMode::HEX, path("big.hex"), image.data(), 16, &size), READ_OK);
    EXPECT_EQ(size, 4u);
    std::ofstream(path("big.hex"), std::ios::app) << ' ';
    CaptureStderr();
    EXPECT_EQ(read_into(FileMode::HEX, path("big.hex"), image.data(), 16, &size), READ_TOO_LARGE);
    GetCapturedStderr();
}

TEST_F(ImageFiles, AllocateStartsBothImagesErasedAndEmpty) {
    // Bytes and sizes are dirtied first; otherwise buffers that were already erased would let an
    // allocate_buffers that does nothing pass.
    flash_buffer[7] = 0xCC;
    eeprom_buffer[4095] = 0xCC;
    flash_data_size = eeprom_data_size = 5;
    ASSERT_EQ(allocate_buffers(), 0);
    EXPECT_TRUE(all_ff(flash_buffer, FLASH_BUFFER_SIZE));
    EXPECT_TRUE(all_ff(eeprom_buffer, EEPROM_BUFFER_SIZE));
    EXPECT_EQ(flash_data_size, 0u);
    EXPECT_EQ(eeprom_data_size, 0u);
}

// Binary files are stored up to the image; a longer one still counts its whole length, so that
// the size check refuses it instead of writing a part of it.
TEST_F(ImageFiles, BinaryReadStopsAtTheImageAndCountsTheRest) {
    struct Case {
        size_t file_size;
        uint8_t* buf;
        uint32_t maxsize;
    };
    // The lengths lie above, at and below the capacity, and at zero. Of 200000 bytes the Flash
    // buffer takes 131072, yet the size reported is 200000.
    const Case cases[] = {
        {200000, flash_buffer, FLASH_BUFFER_SIZE},
        {FLASH_BUFFER_SIZE, flash_buffer, FLASH_BUFFER_SIZE},
        {40000, flash_buffer, FLASH_BUFFER_SIZE},
        {10, eeprom_buffer, EEPROM_BUFFER_SIZE},
        {0, eeprom_buffer, EEPROM_BUFFER_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_size);
        // Erases what the former case stored: without it the empty file would find the ten bytes
        // of the case before it in the EEPROM buffer.
        ASSERT_EQ(allocate_buffers(), 0);
        Bytes content = pattern(c.file_size, 0xCC);
        write_whole_file(path("in.bin"), as_string(content));
        uint32_t size = 77;
        CaptureStderr();
        // An oversized file is no read error: the result is 0 and nothing is printed, so a caller
        // has to compare the size with the capacity itself.
        EXPECT_EQ(read_into(FileMode::BINARY, path("in.bin"), c.buf, c.maxsize, &size), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        size_t expected = std::min<size_t>(c.file_size, c.maxsize);
        EXPECT_EQ(size, c.file_size);
        EXPECT_TRUE(std::equal(content.begin(), content.begin() + expected, c.buf));
        EXPECT_TRUE(all_ff(c.buf + expected, c.maxsize - expected));
    }
}

TEST_F(ImageFiles, HexReadStoresUpToTheImageEndAndCountsBeyond) {
    // The first record sets the segment 0x1000, a base of 0x10000, so the data starts at 0x1FFF0.
    // Its 32 bytes run to 0x2000F, half of them beyond the last image address, 0x1FFFF.
    write_whole_file(path("top.hex"), ":020000021000EC\n" + data_record(0xFFF0, pattern(32, 0xCC)) +
                                          ":00000001FF\n");
    uint32_t size = 0;
    EXPECT_EQ(read_into(FileMode::HEX, path("top.hex"), flash_buffer, FLASH_BUFFER_SIZE, &size), 0);
    EXPECT_EQ(size, FLASH_BUFFER_SIZE + 16);
    Bytes stored(flash_buffer + 0x1FFF0, flash_buffer + FLASH_BUFFER_SIZE);
    EXPECT_EQ(stored, pattern(16, 0xCC));
}

TEST_F(ImageFiles, ReadFailuresGiveTheirResultAndMessage) {
    write_whole_file(path("bad.hex"), data_record(0, pattern(4)) + "\n:10000000zz\n");
    // A directory can be opened like a file but not read, which brings about a read failure
    // without any special device or permissions.
    fs::create_directory(path("dir.hex"));
    struct Case {
        FileMode mode;
        std::string name;
        // 2 is a failed read, 4 a format error and 3 a mode that is neither HEX nor BINARY; the
        // last prints nothing, even at this verbosity.
        int result;
        std::string message; // at MSG_INFO
    };
    const Case cases[] = {
        {FileMode::HEX, "bad.hex", 4, "reading `%': format error at line 3\n"},
        {FileMode::HEX, "dir.hex", 2, "reading `%': the read failed: Is a directory\n"},
        {FileMode::BINARY, "dir.hex", 2, "reading `%': the read failed: Is a directory\n"},
        {FileMode::NONE, "bad.hex", 3, ""},
        {static_cast<FileMode>(7), "bad.hex", 3, ""},
    };
    set_msg_verbosity(MSG_INFO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " mode " + std::to_string(static_cast<int>(c.mode)));
        std::string full = path(c.name);
        std::string message = c.message;
        // The scratch path is known only at run time, so `%' holds its place in the table; the
        // first one is replaced, and no message has more.
        if (auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, full);
        uint32_t size = 0;
        CaptureStderr();
        EXPECT_EQ(read_into(c.mode, full, flash_buffer, FLASH_BUFFER_SIZE, &size), c.result);
        EXPECT_EQ(GetCapturedStderr(), message);
    }
}

TEST_F(ImageFiles, BinaryWriteWritesExactlyTheSize) {
    Bytes content = pattern(70000, 0xCC);
    std::memcpy(flash_buffer, content.data(), content.size());
    EXPECT_EQ(write_buffer(FileMode::BINARY, path("out.bin").c_str(), flash_buffer, 70000), 0);
    EXPECT_EQ(file_bytes(path("out.bin")), content);
}

TEST_F(ImageFiles, HexWriteAndStandardOutputCarryTheSameRecords) {
    // 70000 bytes reach past 0xFFFF, the highest address a HEX data record can hold by itself, so
    // the output also needs a record that moves the base.
    Bytes content = pattern(70000, 0xCC);
    std::memcpy(flash_buffer, content.data(), content.size());
    std::string expected = write_text(content, 16);
    EXPECT_EQ(write_buffer(FileMode::HEX, path("out.hex").c_str(), flash_buffer, 70000), 0);
    EXPECT_EQ(read_whole_file(path("out.hex")), expected);
    CaptureStdout();
    // For writing, NONE with no name means HEX text on standard output, whereas read_file refuses
    // NONE. The result is kept and checked after the capture ends, so that a failure report does
    // not land in the captured text.
    int result = write_buffer(FileMode::NONE, nullptr, flash_buffer, 70000);
    EXPECT_EQ(GetCapturedStdout(), expected);
    EXPECT_EQ(result, 0);
    // An unknown mode must be refused before the file is created, or a useless empty file would
    // stay behind.
    EXPECT_EQ(write_buffer(static_cast<FileMode>(5), path("x.bin").c_str(), flash_buffer, 16), 3);
    EXPECT_FALSE(fs::exists(path("x.bin")));
}

struct LoadCase {
    const char* name;
    std::string flash; // file name and contents; "" for none
    std::string flash_text;
    FileMode flash_mode;
    std::string eeprom;
    std::string eeprom_text;
    FileMode eeprom_mode;
    // 40 is a file that cannot be read and 41 one whose contents cannot be used; 0 comes with no
    // message at all.
    int status;
    std::string err; // at the default verbosity, % stands for the scratch directory
};

TEST_F(ImageFiles, LoadFilesStatusesAndMessages) {
    // Two lines, data and end-of-file. The format case appends a third after the end-of-file
    // record and expects an error there, so reading goes on past that record.
    const std::string good_hex = data_record(0x0100, pattern(16, 0xCC)) + ":00000001FF\n";
    const LoadCase cases[] = {
        {"both", "p.hex", good_hex, FileMode::HEX, "e.bin", "0123456789", FileMode::BINARY, 0, ""},
        {"format", "p.hex", good_hex + ":0100000101FD\n", FileMode::HEX, "", "", FileMode::NONE, 41,
         "error: format error in `%/p.hex' at line 3: an end-of-file record with data: "
         "`:0100000101FD'\n"},
        {"eeprom format", "", "", FileMode::NONE, "e.eep", ":02000000zz\n", FileMode::HEX, 41,
         "error: format error in `%/e.eep' at line 1: a character that is no hex digit inside the "
         "record: `:02000000zz'\n"},
        {"directory", "d.hex", "", FileMode::HEX, "", "", FileMode::NONE, 40,
         "error: can't read `%/d.hex': Is a directory\n"},
        {"flash fails first", "p.hex", ":zz\n", FileMode::HEX, "e.eep", ":zz\n", FileMode::HEX, 41,
         "error: format error in `%/p.hex' at line 1: a character that is no hex digit inside the "
         "record: `:zz'\n"},
        {"no records", "p.hex", "text\n", FileMode::HEX, "", "", FileMode::NONE, 41,
         "error: `%/p.hex' holds no HEX or S-record records\n"},
        {"text as binary", "p.bin", "text\n", FileMode::BINARY, "", "", FileMode::NONE, 0, ""},
        {"cut short", "p.hex", data_record(0, pattern(4)), FileMode::HEX, "", "", FileMode::NONE,
         41, "error: `%/p.hex': no end-of-file record: the file may be cut short\n"},
        {"no data", "p.hex", ":00000001FF\n", FileMode::HEX, "", "", FileMode::NONE, 41,
         "error: `%/p.hex' holds no data\n"},
        {"empty binary", "p.bin", "", FileMode::BINARY, "", "", FileMode::NONE, 41,
         "error: `%/p.bin' holds no data\n"},
        {"no EEPROM data", "", "", FileMode::NONE, "e.eep", "S00600004844521B\n", FileMode::HEX, 41,
         "error: `%/e.eep' holds no data\n"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per case. Without this call the EEPROM-only
        // cases would still carry the Flash file requested by the case before them.
        SetUp();
        if (!c.flash.empty()) {
            // The directory case has no contents to write. The test goes by the name, so a renamed
            // case has to be changed here too.
            if (c.flash == "d.hex")
                fs::create_directory(path(c.flash));
            else
                write_whole_file(path(c.flash), c.flash_text);
            image_request.flash_file = path(c.flash);
            image_request.flash_file_mode = c.flash_mode;
        }
        if (!c.eeprom.empty()) {
            write_whole_file(path(c.eeprom), c.eeprom_text);
            image_request.eeprom_file = path(c.eeprom);
            image_request.eeprom_file_mode = c.eeprom_mode;
        }
        std::string err = c.err;
        if (auto at = err.find('%'); at != std::string::npos) err.replace(at, 1, dir);
        CaptureStderr();
        // In the case where both files are bad only the Flash message is expected, so loading
        // stops at the first failure.
        EXPECT_EQ(load_files(), c.status);
        EXPECT_EQ(GetCapturedStderr(), err);
    }
}

// Records that overlap give their common bytes once.
TEST_F(ImageFiles, LoadFilesReportsTheSizesAtDebugLevel) {
    write_whole_file(path("p.hex"), data_record(0x0100, pattern(16, 0xCC)) +
                                        data_record(0x0108, pattern(8, 0xCC)) + ":00000001FF\n");
    write_whole_file(path("e.bin"), "0123456789");
    image_request.flash_file = path("p.hex");
    image_request.flash_file_mode = FileMode::HEX;
    image_request.eeprom_file = path("e.bin");
    image_request.eeprom_file_mode = FileMode::BINARY;
    set_msg_verbosity(MSG_DEBUG);
    CaptureStderr();
    EXPECT_EQ(load_files(), 0);
    EXPECT_EQ(GetCapturedStderr(), "Flash file `" + path("p.hex") +
                                       "': Intel HEX/S-records: Flash 16 bytes up to 0x00010F\n"
                                       "Flash image: 272 bytes from address 0\n"
                                       "EEPROM file `" +
                                       path("e.bin") +
                                       "': binary: EEPROM 10 bytes\n"
                                       "EEPROM image: 10 bytes from address 0\n");
    EXPECT_EQ(flash_data_size, 0x110u);
    EXPECT_EQ(eeprom_data_size, 10u);
    EXPECT_EQ(flash_buffer[0x100], 0xCC);
    EXPECT_EQ(eeprom_buffer[9], '9');
    EXPECT_TRUE(all_ff(eeprom_buffer + 10, EEPROM_BUFFER_SIZE - 10));
}

// The held bytes are exactly those the files gave, wherever they went: records of a HEX file,
// every byte of a binary file, the EEPROM section of a firmware file at 0x810000.
TEST_F(ImageFiles, LoadFilesRecordWhichBytesTheFilesHold) {
    struct Case {
        const char* name;
        std::string flash_text;  // "" for none
        std::string eeprom_text; // "" for none; binary
        std::vector<uint32_t> flash_held, eeprom_held;
    };
    const std::string eeprom_section = ":02000004008179\n" + data_record(0x0011, pattern(2, 0x10));
    const Case cases[] = {
        {"two records far apart",
         data_record(0x0003, pattern(2, 0xCC)) + ":020000040001F9\n" + data_record(0xFFFF, {0x00}),
         "",
         {3, 4, 0x1FFFF},
         {}},
        {"a firmware file's EEPROM section",
         data_record(0, {0x12}) + eeprom_section,
         "",
         {0},
         {0x11, 0x12}},
        {"a binary EEPROM file beside it: the section is left alone",
         data_record(0, {0x12}) + eeprom_section,
         "abc",
         {0},
         {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_whole_file(path("p.hex"), c.flash_text + ":00000001FF\n");
        image_request.flash_file = path("p.hex");
        image_request.flash_file_mode = FileMode::HEX;
        if (!c.eeprom_text.empty()) {
            write_whole_file(path("e.bin"), c.eeprom_text);
            image_request.eeprom_file = path("e.bin");
            image_request.eeprom_file_mode = FileMode::BINARY;
        }
        CaptureStderr();
        ASSERT_EQ(load_files(), 0) << GetCapturedStderr();
        GetCapturedStderr();
        std::vector<uint32_t> flash, eeprom;
        for (uint32_t a = 0; a < FLASH_BUFFER_SIZE; ++a)
            if (flash_held[a] != 0) flash.push_back(a);
        for (uint32_t a = 0; a < EEPROM_BUFFER_SIZE; ++a)
            if (eeprom_held[a] != 0) eeprom.push_back(a);
        EXPECT_EQ(flash, c.flash_held);
        EXPECT_EQ(eeprom, c.eeprom_held);
    }
    ASSERT_EQ(allocate_buffers(), 0);
    EXPECT_EQ(count_held(flash_held, FLASH_BUFFER_SIZE), 0u);
    EXPECT_EQ(count_held(eeprom_held, EEPROM_BUFFER_SIZE), 0u);
}

TEST_F(ImageFiles, SaveWritesTheWholeChipMemoryOfEachReadImage) {
    // Both sizes lie below the buffer sizes, and what is saved follows them rather than the data
    // sizes a loaded file would set.
    chip.flash_size = 8192;
    chip.eeprom_size = 512;
    Bytes flash = pattern(8192, 0xCC);
    std::memcpy(flash_buffer, flash.data(), flash.size());
    eeprom_buffer[3] = 0xCC;
    image_request.read_flash = image_request.read_eeprom = true;
    image_request.flash_file = path("p.bin");
    image_request.flash_file_mode = FileMode::BINARY;
    image_request.eeprom_file = path("e.eep");
    image_request.eeprom_file_mode = FileMode::HEX;
    set_msg_verbosity(MSG_DEBUG);
    CaptureStderr();
    EXPECT_EQ(save_buffers(), 0);
    EXPECT_EQ(GetCapturedStderr(), "saving the Flash read to `" + path("p.bin") +
                                       "'\nsaving the EEPROM read to `" + path("e.eep") + "'\n");
    EXPECT_EQ(file_bytes(path("p.bin")), flash);
    // Reading the HEX text back compares the contents without fixing how the writer divides them
    // into records.
    Loaded eeprom = load_text(read_whole_file(path("e.eep")), 512);
    EXPECT_EQ(eeprom.result, 0);
    Bytes expected(512, 0xFF);
    expected[3] = 0xCC;
    EXPECT_EQ(eeprom.image, expected);
}

// First half: the missing EEPROM brings a warning but no failure, the Flash goes to standard
// output because no file is named, and a fuse file is turned down as no fuse read was requested.
// Second half: a Flash file is named although only the EEPROM is read.
TEST_F(ImageFiles, SaveWarnsForAChipWithoutEepromAndForFilesNotRead) {
    chip.eeprom_size = 0;
    chip.flash_size = 16;
    std::memset(flash_buffer, 0xCC, 16);
    image_request.read_flash = image_request.read_eeprom = true;
    image_request.fuse_file = path("f.fus");
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(save_buffers(), 0);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), write_text(Bytes(16, 0xCC), 16));
    EXPECT_EQ(err,
              "warning: this device has no EEPROM\nwarning: `" + path("f.fus") + "' rejected\n");

    // Drops the Flash read and the fuse file of the first half, which would otherwise bring their
    // output and warning again.
    reset_image_request();
    image_request.read_eeprom = true;
    chip.eeprom_size = 4;
    image_request.flash_file = path("p.hex");
    image_request.flash_file_mode = FileMode::HEX;
    image_request.eeprom_file = path("e.bin");
    image_request.eeprom_file_mode = FileMode::BINARY;
    CaptureStderr();
    EXPECT_EQ(save_buffers(), 0);
    EXPECT_EQ(GetCapturedStderr(), "warning: `" + path("p.hex") + "' rejected\n");
    // The rejected name must not even be created, so a file already there under that name is not
    // lost.
    EXPECT_FALSE(fs::exists(path("p.hex")));
    EXPECT_EQ(file_bytes(path("e.bin")), Bytes(4, 0xFF));
}

// A chip table entry larger than the image must not make the save read past it.
TEST_F(ImageFiles, SaveNeverReadsPastTheImages) {
    chip.flash_size = 4 * FLASH_BUFFER_SIZE;
    chip.eeprom_size = 4 * EEPROM_BUFFER_SIZE;
    image_request.read_flash = image_request.read_eeprom = true;
    image_request.flash_file = path("p.bin");
    image_request.flash_file_mode = FileMode::BINARY;
    image_request.eeprom_file = path("e.bin");
    image_request.eeprom_file_mode = FileMode::BINARY;
    EXPECT_EQ(save_buffers(), 0);
    // The chip claims four times 131072 bytes, but the file ends where the buffer does.
    EXPECT_EQ(fs::file_size(path("p.bin")), FLASH_BUFFER_SIZE);
    EXPECT_EQ(fs::file_size(path("e.bin")), EEPROM_BUFFER_SIZE);
}

} // namespace
