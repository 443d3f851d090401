// The production record in a PostgreSQL database (--db), for stations on many machines: one row
// per chip in the table qorp_chips, with the columns of the CSV log and the station (host name
// and port), and the serial numbers from the sequence qorp_serial, each with its row in the
// table qorp_serials made by the statement that takes it. qorp makes what is missing; once they
// exist it needs only INSERT on the tables and USAGE (nextval, currval) on the sequence.
//
// Nothing is lost and nothing is written twice when the server or the network fails. Each row
// has an id of its own and goes in with ON CONFLICT DO NOTHING, so sending it again is harmless.
// A number is kept in the station's spool (qorp-unsent-<port>.csv in the current directory) as
// an `unused' row before the chip is touched, and a record the server did not take is kept
// there too; the next run of the station sends what the spool holds before anything else, so a
// run killed at any moment still leaves its number recorded.
#pragma once

#include <cstdint>
#include <string>

#include "cli/chip_log.h"

struct ChipDbRequest {
    std::string conninfo;
    std::string port;          // the station's port as the log names it: 1, 2, 3 or 0x378
    bool serials = false;      // the numbers come from the sequence
    uint64_t serial_start = 1; // for a sequence that does not exist yet
    uint64_t serial_step = 1;
};

// The table and the sequence as qorp makes them (and a database administrator may instead), with
// the first number and the step of a new sequence.
std::string chip_db_schema(uint64_t serial_start, uint64_t serial_step);

// Connects, makes what is missing of the schema, refuses a table or sequence that is not the one
// qorp writes, and sends what the spool holds from earlier runs. 0, or 42 after the error line:
// the run then stops before the board is opened.
int open_chip_db(const ChipDbRequest& request);
// A new chip, whose record gets an id of its own.
void begin_db_chip();
// The next number of the sequence into `number`, with its row in qorp_serials for the chip under
// way. 0, or 42 after the error line.
int take_db_serial(uint64_t& number);
// Keeps the number just taken for the chip in the spool, as unused, until the chip's record
// reaches the server. 0, or 42 after the error line.
int keep_db_serial(uint64_t number);
// The chip's record into the table. false after the error lines that say the batch must stop,
// the record kept in the spool for the next run.
bool write_db_record(const ChipRecord& record);
// Lets go of the connection and the spool; harmless when neither is open.
void close_chip_db();
