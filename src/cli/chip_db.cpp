#include "cli/chip_db.h"

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <unistd.h>
#include <vector>

#include "msg/msg.h"
#include "msg/status.h"
#include "platform/database.h"
#include "platform/spool_file.h"

namespace {

constexpr char SEQUENCE[] = "qorp_serial";
// Taken while the schema is made, so stations that start together make it once.
constexpr char SCHEMA_LOCK[] = "SELECT pg_advisory_xact_lock(7102875760)";
// A spooled row's text for a number whose chip was not seen to the end.
constexpr char UNUSED_REASON[] = "error: the run ended before the chip was done (killed, or the "
                                 "machine went down), so no chip is known to hold this number";
constexpr char UNIQUE_VIOLATION[] = "23505";
// Rows sent in one INSERT: well below the 65535 parameters a statement may have.
constexpr size_t ROWS_PER_INSERT = 1000;

struct Column {
    const char* name;
    const char* type; // as the server's format_type() names it
    bool not_null;
};

// The CSV log's columns in their order, with the record's id before them and the host name
// after the time.
constexpr Column COLUMNS[] = {
    {"record", "uuid", true},
    {"time", "timestamp with time zone", true},
    {"host", "text", true},
    {"port", "text", true},
    {"chip", "text", false},
    {"signature", "text", false},
    {"serial", "numeric(20,0)", false},
    {"result", "text", true},
    {"status", "integer", false},
    {"error", "text", false},
    {"seconds", "numeric(10,2)", false},
    {"flash_crc32", "text", false},
    {"eeprom_crc32", "text", false},
    {"low_fuse", "text", false},
    {"high_fuse", "text", false},
    {"extended_fuse", "text", false},
    {"lock", "text", false},
    {"clock", "text", false},
};
constexpr size_t COLUMN_COUNT = sizeof COLUMNS / sizeof COLUMNS[0];

// Each number of the sequence with the record of the chip it is for, written by the statement
// that takes it: at the server before the station has the number, so that no run, however it
// ends, holds a number the server has no row of. A number given twice (the sequence set back)
// is refused by the key.
constexpr Column TAKEN_COLUMNS[] = {
    {"serial", "numeric(20,0)", true},
    {"record", "uuid", true},
    {"time", "timestamp with time zone", true},
    {"host", "text", true},
    {"port", "text", true},
};

struct Table {
    const char* name;
    const Column* columns; // the key first
    size_t count;
    const char* other_key; // what a unique key on another column would do
};

constexpr Table CHIPS{"qorp_chips", COLUMNS, COLUMN_COUNT,
                      "a record would be dropped as a duplicate of another"};
constexpr Table TAKEN{"qorp_serials", TAKEN_COLUMNS, sizeof TAKEN_COLUMNS / sizeof TAKEN_COLUMNS[0],
                      "a number could not be taken"};

struct ChipDb {
    ChipDbRequest request;
    std::string host;
    std::string spool;
    std::string record_id; // of the chip under way
};

ChipDb db;

std::string column_names() {
    std::string names;
    for (const Column& c : COLUMNS)
        names += (names.empty() ? "" : ",") + std::string(c.name);
    return names;
}

std::string sequence_sql(uint64_t start, uint64_t step) {
    return std::string("CREATE SEQUENCE IF NOT EXISTS ") + SEQUENCE +
           "\n    MINVALUE 0 START WITH " + std::to_string(start) + " INCREMENT BY " +
           std::to_string(step) + ";\n";
}

std::string table_sql(const Table& table) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (\n";
    for (size_t i = 0; i < table.count; ++i) {
        const Column& c = table.columns[i];
        std::string name = c.name;
        name.resize(14, ' ');
        sql += "    " + name + c.type +
               (i == 0       ? " PRIMARY KEY"
                : c.not_null ? " NOT NULL"
                             : "") +
               (i + 1 < table.count ? ",\n" : "\n");
    }
    return sql + ");\n";
}

std::string spool_header() {
    return column_names() + "\r\n";
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

// A version 4 UUID: random, so records made on any station at any time never meet.
std::string new_record_id() {
    std::random_device source; // the kernel's random numbers
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        unsigned value = source();
        for (size_t k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

bool is_record_id(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// The table's row of a chip: its id, then the CSV log's fields with the host after the time.
std::vector<std::string> row_of(const ChipRecord& record) {
    std::vector<std::string> fields = chip_log_fields(record);
    std::vector<std::string> row = {db.record_id, fields[0], db.host};
    row.insert(row.end(), fields.begin() + 1, fields.end());
    row.resize(COLUMN_COUNT);
    return row;
}

std::vector<std::string> unused_row(uint64_t number) {
    std::vector<std::string> row(COLUMN_COUNT);
    row[0] = db.record_id;
    row[1] = iso8601_now();
    row[2] = db.host;
    row[3] = db.request.port;
    row[6] = std::to_string(number);
    row[7] = "unused";
    row[9] = UNUSED_REASON;
    return row;
}

// One INSERT per ROWS_PER_INSERT rows. A row that is there already (sent before, its answer
// lost) is left as it is, and so is a chip's own record that reached the server before its
// spooled `unused' row: both have the same id. An empty field is NULL.
std::vector<DbStatement> inserts(const std::vector<std::vector<std::string>>& rows) {
    std::vector<DbStatement> statements;
    for (size_t first = 0; first < rows.size(); first += ROWS_PER_INSERT) {
        DbStatement& s = statements.emplace_back();
        s.sql = std::string("INSERT INTO ") + CHIPS.name + " (" + column_names() + ") VALUES ";
        for (size_t r = first; r < rows.size() && r < first + ROWS_PER_INSERT; ++r) {
            s.sql += r == first ? "(" : ", (";
            for (size_t c = 0; c < COLUMN_COUNT; ++c) {
                s.sql += (c == 0 ? "$" : ", $") + std::to_string(s.params.size() + 1);
                const std::string& value = rows[r][c];
                s.params.push_back(value.empty() ? DbValue() : DbValue(value));
            }
            s.sql += ")";
        }
        s.sql += " ON CONFLICT DO NOTHING RETURNING 1";
    }
    return statements;
}

size_t rows_inserted(const std::vector<DbStatement>& statements) {
    size_t n = 0;
    for (const DbStatement& s : statements)
        n += s.rows.size();
    return n;
}

int fail(const std::string& line) {
    msg(MSG_ERROR, "error: %s\n", line.c_str());
    close_chip_db();
    return STATUS_CANT_SAVE;
}

bool query(const std::string& sql, std::vector<DbRow>& rows, std::string& error) {
    std::vector<DbStatement> statements{{sql, {}}};
    if (!db_transaction(statements, error)) return false;
    rows = std::move(statements[0].rows);
    return true;
}

std::string text_of(const DbValue& value) {
    return value ? *value : "";
}

// What keeps the table from taking qorp's rows as they are, or "".
std::string table_problems(const Table& t, std::string& error) {
    std::vector<DbRow> columns, keys;
    const std::string table = std::string("to_regclass('") + t.name + "')";
    if (!query("SELECT attname, format_type(atttypid, atttypmod), attnotnull, atthasdef FROM "
               "pg_attribute WHERE attrelid = " +
                   table + " AND attnum > 0 AND NOT attisdropped",
               columns, error) ||
        !query("SELECT array_to_string(ARRAY(SELECT a.attname FROM unnest(i.indkey) k JOIN "
               "pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k), ','), i.indexprs "
               "IS NULL FROM pg_index i WHERE i.indisunique AND i.indrelid = " +
                   table,
               keys, error))
        return "";
    std::map<std::string, DbRow> found;
    for (const DbRow& row : columns)
        found[text_of(row[0])] = row;
    std::string problems;
    auto add = [&problems](const std::string& p) {
        problems += (problems.empty() ? "" : "; ") + p;
    };
    for (const Column& c : std::span(t.columns, t.count)) {
        auto it = found.find(c.name);
        if (it == found.end()) {
            add("no column `" + std::string(c.name) + "' (" + c.type + ")");
            continue;
        }
        const DbRow& row = it->second;
        if (text_of(row[1]) != c.type)
            add("column `" + std::string(c.name) + "' is " + text_of(row[1]) + ", not " + c.type);
        else if (!c.not_null && text_of(row[2]) == "t")
            add("column `" + std::string(c.name) +
                "' is NOT NULL, and qorp leaves it empty where the log does");
        found.erase(it);
    }
    for (const auto& [name, row] : found)
        if (text_of(row[2]) == "t" && text_of(row[3]) != "t")
            add("column `" + name + "' is NOT NULL without a default, and qorp does not write it");
    const std::string key = t.columns[0].name;
    if (keys.size() != 1 || text_of(keys[0][0]) != key || text_of(keys[0][1]) != "t")
        add("its one unique key must be `" + key + "', or " + t.other_key);
    return problems;
}

int check_table(const Table& table, const std::string& server) {
    std::string error;
    std::string problems = table_problems(table, error);
    if (!error.empty()) return fail("can't look at the table of " + server + ": " + error);
    if (!problems.empty())
        return fail("the table `" + std::string(table.name) + "' in " + server +
                    " is not the one qorp writes: " + problems +
                    " (its columns are in the manual page, qorp(1))");
    return 0;
}

// "`a'", "`a' and `b'", "`a', `b' and `c'".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "`" : i + 1 < names.size() ? ", `" : " and `") + names[i] + "'";
    return text;
}

// A table that is there is checked before anything is made beside it. What is missing is made
// (the sequence and the table of its numbers only where the numbers come from it), and checked
// too: another station may have made it in the meantime.
int prepare_schema() {
    std::string error;
    std::vector<DbRow> rows;
    const std::string server = db_server();
    const std::string sequence = std::string("to_regclass('") + SEQUENCE + "')";
    if (!query(std::string("SELECT to_regclass('") + CHIPS.name + "') IS NOT NULL, to_regclass('" +
                   TAKEN.name +
                   "') IS NOT NULL, (SELECT relkind FROM pg_class WHERE oid = " + sequence +
                   "), (SELECT seqcycle FROM pg_sequence WHERE seqrelid = " + sequence + ")",
               rows, error))
        return fail("can't look at the tables of " + server + ": " + error);
    const DbValue& sequence_kind = rows.at(0).at(2);
    if (db.request.serials && sequence_kind && *sequence_kind != "S")
        return fail("`" + std::string(SEQUENCE) + "' in " + server + " is not a sequence");
    // A sequence that starts again at its end would give its numbers a second time.
    if (db.request.serials && text_of(rows.at(0).at(3)) == "t")
        return fail("the sequence `" + std::string(SEQUENCE) + "' in " + server +
                    " is made with CYCLE, and would give its numbers again");
    std::vector<const Table*> tables{&CHIPS};
    if (db.request.serials) tables.push_back(&TAKEN);
    std::vector<const Table*> missing;
    for (const Table* table : tables) {
        if (text_of(rows.at(0).at(table == &CHIPS ? 0 : 1)) != "t")
            missing.push_back(table);
        else if (check_table(*table, server) != 0)
            return STATUS_CANT_SAVE;
    }
    bool make_sequence = db.request.serials && !sequence_kind;
    if (missing.empty() && !make_sequence) return 0;
    std::vector<DbStatement> make{{SCHEMA_LOCK, {}}};
    std::vector<std::string> names;
    if (make_sequence) {
        make.push_back({sequence_sql(db.request.serial_start, db.request.serial_step), {}});
        names.push_back(SEQUENCE);
    }
    for (const Table* table : missing) {
        make.push_back({table_sql(*table), {}});
        names.push_back(table->name);
    }
    if (!db_transaction(make, error))
        return fail("can't make " + listed(names) + " in " + server + ": " + error +
                    " (a database administrator can make them with the SQL in the manual page, "
                    "qorp(1))");
    msg(MSG_INFO, "made %s in %s\n", listed(names).c_str(), server.c_str());
    for (const Table* table : missing)
        if (check_table(*table, server) != 0) return STATUS_CANT_SAVE;
    return 0;
}

// What earlier runs of the station kept: the last row of each record, whole lines only.
std::vector<std::vector<std::string>> spooled_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, size_t> at;
    const std::vector<std::string> header = [] {
        std::vector<std::string> names;
        for (const Column& c : COLUMNS)
            names.push_back(c.name);
        return names;
    }();
    for (const CsvLine& line : csv_lines(text)) {
        if (line.fields && *line.fields == header) continue;
        if (!line.fields || line.fields->size() != COLUMN_COUNT ||
            !is_record_id((*line.fields)[0])) {
            msg(MSG_ERROR,
                "warning: `%s' line %d is no whole record (a run killed while writing it leaves "
                "it cut short) and is left out: %s\n",
                db.spool.c_str(), line.number, line.text.c_str());
            continue;
        }
        auto [it, added] = at.emplace((*line.fields)[0], rows.size());
        if (added)
            rows.push_back(*line.fields);
        else
            rows[it->second] = *line.fields;
    }
    return rows;
}

int send_spool() {
    std::string text, error;
    if (!spool_open(db.spool, text, error))
        return fail("can't keep the records that do not reach the server: " + error);
    std::vector<std::vector<std::string>> rows = spooled_rows(text);
    if (!rows.empty()) {
        std::vector<DbStatement> statements = inserts(rows);
        if (!db_transaction(statements, error))
            return fail("can't send the " + std::to_string(rows.size()) + " records kept in `" +
                        db.spool + "' to " + db_server() + ": " + error);
        size_t sent = rows_inserted(statements);
        msg(MSG_ERROR,
            "%zu record%s kept in `%s' by an earlier run: %zu sent to %s, %zu there already\n",
            rows.size(), rows.size() == 1 ? "" : "s", db.spool.c_str(), sent, db_server().c_str(),
            rows.size() - sent);
    }
    if (!text.empty() && !spool_clear(error)) return fail(error);
    return 0;
}

// The line without its line end, for a message.
std::string chip_log_text(const std::vector<std::string>& row) {
    std::string line = csv_line(row);
    return line.substr(0, line.size() - 2);
}

std::string chip_name(const ChipRecord& r) {
    std::string name = "chip " + std::to_string(r.number);
    if (r.serial) name += " (serial " + std::to_string(*r.serial) + ")";
    return name;
}

} // namespace

std::string chip_db_schema(uint64_t serial_start, uint64_t serial_step) {
    return sequence_sql(serial_start, serial_step) + table_sql(TAKEN) + table_sql(CHIPS);
}

int open_chip_db(const ChipDbRequest& request) {
    close_chip_db();
    db.request = request;
    db.host = host_name();
    db.spool = "qorp-unsent-" + request.port + ".csv";
    std::string error;
    if (!db_connect(request.conninfo, error))
        return fail("can't connect to " + db_server() + ": " + error);
    msg(MSG_DEBUG, "database: connected to %s; this station is `%s' port %s\n", db_server().c_str(),
        db.host.c_str(), request.port.c_str());
    if (int rc = prepare_schema(); rc != 0) return rc;
    return send_spool();
}

void begin_db_chip() {
    db.record_id = new_record_id();
}

int take_db_serial(uint64_t& number) {
    // One transaction that writes the number's row and then asks for the number: the row is in
    // once the commit has answered, or was never made with it. Asked in the session that took
    // it, the number cannot be lost to a connection made again between the two, as a retry
    // runs both.
    std::vector<DbStatement> take{{std::string("INSERT INTO ") + TAKEN.name +
                                       " (serial, record, time, host, port) VALUES " +
                                       "(nextval('" + SEQUENCE + "'), $1, $2, $3, $4)",
                                   {db.record_id, iso8601_now(), db.host, db.request.port}},
                                  {std::string("SELECT currval('") + SEQUENCE + "')", {}}};
    std::string error;
    if (!db_transaction(take, error)) {
        if (take[0].state == UNIQUE_VIOLATION) {
            msg(MSG_ERROR,
                "error: `%s' in %s gave a number that `%s' holds already: the sequence was set "
                "back, and would give its numbers again; a database administrator sets it past "
                "them (SELECT setval('%s', max(serial)) FROM %s)\n",
                SEQUENCE, db_server().c_str(), TAKEN.name, SEQUENCE, TAKEN.name);
            return STATUS_CANT_SAVE;
        }
        msg(MSG_ERROR, "error: can't take a serial number from `%s' in %s: %s\n", SEQUENCE,
            db_server().c_str(), error.c_str());
        return STATUS_CANT_SAVE;
    }
    const std::vector<DbRow>& rows = take[1].rows;
    const std::string value = rows.empty() ? "" : text_of(rows[0].at(0));
    uint64_t n = 0;
    bool digits = !value.empty() && value.size() <= 19;
    for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits) {
        msg(MSG_ERROR, "error: `%s' in %s gave %s, which is no serial number\n", SEQUENCE,
            db_server().c_str(), value.c_str());
        return STATUS_CANT_SAVE;
    }
    number = n;
    return 0;
}

int keep_db_serial(uint64_t number) {
    std::string error;
    if (spool_append(spool_header(), csv_line(unused_row(number)), error)) return 0;
    msg(MSG_ERROR, "error: can't keep serial number %llu until its record is written: %s\n",
        static_cast<unsigned long long>(number), error.c_str());
    return STATUS_CANT_SAVE;
}

bool write_db_record(const ChipRecord& record) {
    const std::vector<std::string> row = row_of(record);
    std::vector<DbStatement> statements = inserts({row});
    std::string error;
    if (db_transaction(statements, error)) {
        // Everything spooled is at the server now: this chip's `unused' row has its record.
        if (!spool_clear(error))
            msg(MSG_ERROR,
                "warning: %s; the next run sends what it holds again, which changes nothing "
                "at the server\n",
                error.c_str());
        return true;
    }
    msg(MSG_ERROR, "error: the record of %s did not reach %s: %s\n", chip_name(record).c_str(),
        db_server().c_str(), error.c_str());
    std::string kept_error;
    if (spool_append(spool_header(), csv_line(row), kept_error))
        msg(MSG_ERROR,
            "error: it is kept in `%s', which the next run with --db sends first; the batch "
            "stops here\n",
            db.spool.c_str());
    else
        msg(MSG_ERROR,
            "error: it can't be kept either (%s); here it is, to be entered by hand: %s\n",
            kept_error.c_str(), chip_log_text(row).c_str());
    return false;
}

void close_chip_db() {
    db_close();
    spool_close();
}
