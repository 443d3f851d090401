// What the user can ask a connected chip to do, and the memory loops beneath.
#pragma once

#include <cstdint>

#include "prog/job.h"

// What the run asks of the operations on the chip; the images and their files' names are the
// image layer's (image_request). The entry sets it before any operation.
struct OperationsRequest {
    bool read_id = false;
    bool read_flash = false;
    bool read_eeprom = false;
    bool read_fuses = false;
    bool verify_only = false;
    bool calib_copy = false;    // the chip's calibration bytes into the end of the Flash image
    bool ignore_errors = false; // an image larger than the chip is cut to its size
};
extern OperationsRequest operations_request;

using ProgressCallback = void (*)(uint32_t total, uint32_t done);
using MismatchCallback = void (*)(uint32_t address, uint8_t expected, uint8_t found);

// Each operation adds what it did to `job`.
int erase_device(JobResult& job);
int read_device(JobResult& job);
int write_device(JobResult& job);
// 0, 1 when a fuse write failed, FUSE_READ_FAILED when the bytes it starts from could not be read.
constexpr int FUSE_READ_FAILED = 2;
int write_fuses(JobResult& job);
// Whether the fuse values ask what the chip's mode cannot write (SPIEN unprogrammed in ISP),
// with the error said; checked once the mode is known, before anything is written.
bool fuse_values_unreachable();
// The fuse, lock and calibration bytes into chip_state, each read twice; false after the error
// line when they could not be confirmed (chip_state then unchanged).
bool read_chip_state();

int read_flash_memory(ProgressCallback progress);
