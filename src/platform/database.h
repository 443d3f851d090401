// The run's one connection to a PostgreSQL server, through libpq: the only place that speaks to
// it. The connection string is libpq's own (key=value words or a postgresql:// URI), and what it
// leaves out comes from libpq's environment (PGHOST, PGPASSFILE, PGSERVICE and the rest), so a
// password can stay in libpq's password file. No message from here repeats the connection
// string: a server is named by its database, host, port and user, never its password. Every
// `error` here is the reason alone; db_server() names the server it concerns.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A parameter or a field in its text form; nullopt is SQL's NULL.
using DbValue = std::optional<std::string>;
using DbRow = std::vector<DbValue>;

struct DbStatement {
    std::string sql; // with $1, $2, ... for the parameters
    std::vector<DbValue> params;
    std::vector<DbRow> rows = {}; // what it gave, once run
    std::string state = {};       // the server's SQLSTATE, where it failed: 23505 a key taken
};

// Whether libpq takes `conninfo`; false with a reason in `error` that quotes nothing of it, as a
// mistyped word may be part of a password.
bool db_conninfo_valid(const std::string& conninfo, std::string& error);
// Whether `word` is one of libpq's key=value words (host=db1, password=...): a connection string
// that the shell split where it was not quoted leaves them as words of their own.
bool db_conninfo_word(const std::string& word);
// Connects (or connects anew); false with the reason in `error`. A server that does not answer
// is given up on after 10 seconds unless `conninfo` (or PGCONNECT_TIMEOUT) says otherwise, and a
// connection whose network goes silent after about as long, so a dead link never holds a run for
// the kernel's many minutes.
bool db_connect(const std::string& conninfo, std::string& error);
// "database `factory' on `db1' port 5432 as `station'": the server of the last connection tried,
// or "" before the first.
std::string db_server();
// Runs the statements in one transaction: every one of them, or none. A connection found lost
// is made again once and the whole transaction run again, so each statement must do no harm
// when it ran already before the loss.
bool db_transaction(std::vector<DbStatement>& statements, std::string& error);
// Closes the connection; harmless when there is none.
void db_close();
