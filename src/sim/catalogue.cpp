#include "sim/catalogue.h"

#include <cctype>

// Sizes, signatures, factory fuses and programming times from each chip's datasheet. Times are
// the datasheets' maximum programming times, in microseconds of virtual time.
// name, signature, flash, flash page, eeprom, eeprom page, hv, isp, fuse bytes, calibration
// bytes, fuse defaults, fuse masks, lock mask, old lock layout, erase/flash/eeprom write times,
// busy read-back values, ISP fuse read/write and lock write forms, SPIEN, RSTDISBL, DWEN,
// EESAVE, flags.
// clang-format off
const SimModel sim_models[] = {
    {"90S1200", {0x1E, 0x90, 0x01}, 1024, 0, 64, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 9000, 9000, 0xFF, {0x00, 0xFF},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET|F_NO_POLL|F_NO_ECHO},
    {"90S2313", {0x1E, 0x91, 0x01}, 2048, 0, 128, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 9000, 9000, 0x7F, {0x80, 0x7F},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S2323", {0x1E, 0x91, 0x02}, 2048, 0, 128, 0, HV_HVSP, true, 0, 0,
     {0xDE, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     18000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_COMBINED, FWRITE_BIT0, LWRITE_OLD, 5, -1, -1, -1, F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S2343", {0x1E, 0x91, 0x03}, 2048, 0, 128, 0, HV_HVSP, true, 0, 0,
     {0xDE, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     18000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_COMBINED, FWRITE_BIT0, LWRITE_OLD, 5, -1, -1, -1, F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S2333", {0x1E, 0x91, 0x05}, 2048, 0, 128, 0, HV_PP, true, 1, 0,
     {0xDA, 0xFF, 0xFF}, {0x3F, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_SEPARATE, FWRITE_LOW5, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S4433", {0x1E, 0x92, 0x03}, 4096, 0, 256, 0, HV_PP, true, 1, 0,
     {0xDA, 0xFF, 0xFF}, {0x3F, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_SEPARATE, FWRITE_LOW5, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S4414", {0x1E, 0x92, 0x01}, 4096, 0, 256, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0x7F, {0x80, 0x7F},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S8515", {0x1E, 0x93, 0x01}, 8192, 0, 512, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 9000, 9000, 0x7F, {0x80, 0x7F},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S4434", {0x1E, 0x92, 0x02}, 4096, 0, 256, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_COMBINED, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"90S8535", {0x1E, 0x93, 0x03}, 8192, 0, 512, 0, HV_PP, true, 0, 0,
     {0xDF, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_COMBINED, FWRITE_NONE, LWRITE_OLD, 5, -1, -1, -1, F_LONG_PULSE|F_LOCKED_PATTERN|F_ERASE_RESET},
    {"tiny11", {0x1E, 0x90, 0x04}, 1024, 0, 0, 0, HV_HVSP, false, 1, 0,
     {0xFC, 0xFF, 0xFF}, {0x1F, 0x00, 0x00}, 0x06, true,
     20000, 10000, 10000, 0xFF, {0xFF, 0xFF},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, -1, 3, -1, -1, 0},
    {"tiny12", {0x1E, 0x90, 0x05}, 1024, 0, 64, 0, HV_HVSP, true, 1, 1,
     {0x52, 0xFF, 0xFF}, {0xFF, 0x00, 0x00}, 0x06, true,
     20000, 20000, 20000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_OLD, 5, 4, -1, -1, F_LOCKED_PATTERN},
    {"tiny13", {0x1E, 0x90, 0x07}, 1024, 32, 64, 4, HV_HVSP, true, 2, 2,
     {0x6A, 0xFF, 0xFF}, {0xFF, 0x1F, 0x00}, 0x03, false,
     4000, 4500, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 7, 8, 11, 6, 0},
    // ATtiny13A (8126F): the ATtiny13 with its signature, but a chip erase of 9.0 ms (Table 17-8).
    {"tiny13A", {0x1E, 0x90, 0x07}, 1024, 32, 64, 4, HV_HVSP, true, 2, 2,
     {0x6A, 0xFF, 0xFF}, {0xFF, 0x1F, 0x00}, 0x03, false,
     9000, 4500, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 7, 8, 11, 6, 0},
    {"tiny15", {0x1E, 0x90, 0x06}, 1024, 0, 64, 0, HV_HVSP, true, 1, 1,
     {0x5C, 0xFF, 0xFF}, {0xF3, 0x00, 0x00}, 0x06, true,
     8200, 4100, 8200, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_OLD, 5, 4, -1, -1, F_SCI16},
    {"tiny22", {0x1E, 0x91, 0x06}, 2048, 0, 128, 0, HV_HVSP, true, 0, 0,
     {0xDE, 0xFF, 0xFF}, {0x21, 0x00, 0x00}, 0x06, true,
     18000, 20000, 20000, 0xFF, {0x00, 0xFF},
     FREAD_COMBINED, FWRITE_BIT0, LWRITE_OLD, 5, -1, -1, -1, F_LOCKED_PATTERN},
    {"tiny24", {0x1E, 0x91, 0x0B}, 2048, 32, 128, 4, HV_HVSP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny44", {0x1E, 0x92, 0x07}, 4096, 64, 256, 4, HV_HVSP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny84", {0x1E, 0x93, 0x0C}, 8192, 64, 512, 4, HV_HVSP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny25", {0x1E, 0x91, 0x08}, 2048, 32, 128, 4, HV_HVSP, true, 3, 2,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     4500, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny45", {0x1E, 0x92, 0x06}, 4096, 64, 256, 4, HV_HVSP, true, 3, 2,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     4500, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny85", {0x1E, 0x93, 0x0B}, 8192, 64, 512, 4, HV_HVSP, true, 3, 2,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     4500, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny26", {0x1E, 0x91, 0x09}, 2048, 32, 128, 4, HV_PP, true, 2, 4,
     {0xE1, 0xF7, 0xFF}, {0xFF, 0x1F, 0x00}, 0x03, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 11, 12, -1, 10, 0},
    {"tiny261", {0x1E, 0x91, 0x0C}, 2048, 32, 128, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny461", {0x1E, 0x92, 0x08}, 4096, 64, 256, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny861", {0x1E, 0x93, 0x0D}, 8192, 64, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"tiny28", {0x1E, 0x91, 0x07}, 2048, 0, 0, 0, HV_PP, false, 1, 1,
     {0xF2, 0xFF, 0xFF}, {0x1F, 0x00, 0x00}, 0x06, true,
     20000, 10000, 10000, 0xFF, {0xFF, 0xFF},
     FREAD_NONE, FWRITE_NONE, LWRITE_OLD, -1, -1, -1, -1, 0},
    {"tiny2313", {0x1E, 0x91, 0x0A}, 2048, 32, 128, 4, HV_PP, true, 3, 2,
     {0x64, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 8, 15, 14, 0},
    {"tiny4313", {0x1E, 0x92, 0x0D}, 4096, 64, 256, 4, HV_PP, true, 3, 2,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 4500, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 8, 15, 14, 0},
    {"mega8", {0x1E, 0x93, 0x07}, 8192, 64, 512, 4, HV_PP, true, 2, 4,
     {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, -1, 11, 0},
    {"mega48", {0x1E, 0x92, 0x05}, 4096, 64, 256, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega48P", {0x1E, 0x92, 0x0A}, 4096, 64, 256, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xFF}, {0xFF, 0xFF, 0x01}, 0x03, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega88", {0x1E, 0x93, 0x0A}, 8192, 64, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega88P", {0x1E, 0x93, 0x0F}, 8192, 64, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega168", {0x1E, 0x94, 0x06}, 16384, 128, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega168P", {0x1E, 0x94, 0x0B}, 16384, 128, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0xDF, 0xF9}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega328", {0x1E, 0x95, 0x14}, 32768, 128, 1024, 4, HV_PP, true, 3, 1,
     {0x62, 0xD9, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega328P", {0x1E, 0x95, 0x0F}, 32768, 128, 1024, 4, HV_PP, true, 3, 1,
     {0x62, 0xD9, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 3600, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, 15, 14, 11, 0},
    {"mega8515", {0x1E, 0x93, 0x06}, 8192, 64, 512, 4, HV_PP, true, 2, 4,
     {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega8535", {0x1E, 0x93, 0x08}, 8192, 64, 512, 4, HV_PP, true, 2, 4,
     {0xE1, 0xD9, 0xFF}, {0xFF, 0xFF, 0x00}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega16", {0x1E, 0x94, 0x03}, 16384, 128, 512, 4, HV_PP, true, 2, 4,
     {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega32", {0x1E, 0x95, 0x02}, 32768, 128, 1024, 4, HV_PP, true, 2, 4,
     {0xE1, 0x99, 0xFF}, {0xFF, 0xFF, 0x00}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    // ATmega161 (1228C): one fuse byte, no calibration byte, Flash pages of 64 words, EEPROM
    // written a byte at a time; serial fuse write 1D1B1987 and read xDCB1987 (Table 48). Its
    // lock rules, shared by the ATmega163 and ATmega323: LB1 stops Flash, EEPROM and fuse
    // writes in both modes, LB2 with it also the reads; the boot lock bits guard only the
    // chip's own SPM and LPM, which no programmer sees.
    {"mega161", {0x1E, 0x94, 0x01}, 16384, 128, 512, 0, HV_PP, true, 1, 0,
     {0xDA, 0xFF, 0xFF}, {0x77, 0x00, 0x00}, 0x3F, false,
     28000, 14000, 3400, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 5, -1, -1, -1, 0},
    {"mega162", {0x1E, 0x94, 0x04}, 16384, 128, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x1E}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    // ATmega163 (Table 60): serial fuse writes CB11A987 and 11111FED, reads CBxxA987 and
    // xxxx1FED; one calibration byte; no Poll RDY/BSY, as on the ATmega161 and ATmega323.
    {"mega163", {0x1E, 0x94, 0x02}, 16384, 128, 512, 0, HV_PP, true, 2, 1,
     {0xD2, 0xFF, 0xFF}, {0xEF, 0x07, 0x00}, 0x3F, false,
     32000, 16000, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 5, -1, -1, -1, F_NO_RDY_BSY},
    // ATmega323 (1457E, Table 69): serial fuse writes CB11A987 and IH11GFED; SPIEN is not
    // reachable serially ("Fuse Bits"), and EESAVE cannot be programmed while a lock bit is.
    // The datasheet does not say what becomes of the rest of such a write: the model takes it
    // literally and lets the other bits land, keeping only EESAVE.
    {"mega323", {0x1E, 0x95, 0x01}, 32768, 128, 1024, 0, HV_PP, true, 2, 1,
     {0xF2, 0x9F, 0xFF}, {0xCF, 0xEF, 0x00}, 0x3F, false,
     32000, 16000, 4000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, F_EESAVE_LOCKED|F_NO_RDY_BSY},
    {"mega164P", {0x1E, 0x94, 0x0A}, 16384, 128, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega164A", {0x1E, 0x94, 0x0F}, 16384, 128, 512, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega324P", {0x1E, 0x95, 0x08}, 32768, 128, 1024, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega324A", {0x1E, 0x95, 0x15}, 32768, 128, 1024, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega324PA", {0x1E, 0x95, 0x11}, 32768, 128, 1024, 4, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega644P", {0x1E, 0x96, 0x0A}, 65536, 256, 2048, 8, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega644A", {0x1E, 0x96, 0x09}, 65536, 256, 2048, 8, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega1284P", {0x1E, 0x97, 0x05}, 131072, 256, 4096, 8, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
    {"mega1284", {0x1E, 0x97, 0x06}, 131072, 256, 4096, 8, HV_PP, true, 3, 1,
     {0x62, 0x99, 0xFF}, {0xFF, 0xFF, 0x07}, 0x3F, false,
     9000, 4500, 9000, 0xFF, {0xFF, 0xFF},
     FREAD_SEPARATE, FWRITE_NEW, LWRITE_NEW, 13, -1, -1, 11, 0},
};
// clang-format on

const size_t sim_model_count = sizeof sim_models / sizeof sim_models[0];

namespace {

// The serial fuse instructions of the chips whose tables fix bits at 1 in the write or leave
// bits undefined in the read (low, high, extended). Every other chip has neither.
struct NamedIspFuseBits {
    const char* name;
    SimIspFuseBits bits;
};
// clang-format off
const NamedIspFuseBits isp_fuse_bits[] = {
    {"mega161", {{0xA8, 0x00, 0x00}, {0x80, 0x00, 0x00}}},
    {"mega163", {{0x30, 0xF8, 0x00}, {0x30, 0xF0, 0x00}}},
    // The writes as Table 69 gives them. For the reads the model goes by the JTAG read
    // (CBxxA987, IHxxGFED) and by the fuse section, which puts SPIEN out of serial reach: bits
    // 5 and 4 are left out of both serial reads, the conservative reading.
    {"mega323", {{0x30, 0x30, 0x00}, {0x30, 0x30, 0x00}}},
};
// clang-format on
constexpr SimIspFuseBits NO_ISP_FUSE_BITS = {};

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

const SimIspFuseBits& sim_isp_fuse_bits(const SimModel& model) {
    for (const NamedIspFuseBits& entry : isp_fuse_bits) {
        if (same_name(entry.name, model.name)) return entry.bits;
    }
    return NO_ISP_FUSE_BITS;
}

bool sim_has_rdy_bsy(const SimModel& model) {
    return model.fuse_write == FWRITE_NEW && model.fuse_bytes >= 2 &&
           (model.flags & F_NO_RDY_BSY) == 0;
}

const SimModel* sim_find_model(std::string_view name) {
    if (name.size() > 2 && same_name(name.substr(0, 2), "at")) name.remove_prefix(2);
    for (size_t i = 0; i < sim_model_count; ++i) {
        if (same_name(name, sim_models[i].name)) return &sim_models[i];
    }
    return nullptr;
}
