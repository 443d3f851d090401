#include "platform/database.h"

#include <cstdlib>
#include <libpq-fe.h>

#include "msg/msg.h"

namespace {

PGconn* connection = nullptr;
std::string server_text;

// libpq's texts run over several lines (a hint indented below the reason, one paragraph per
// host tried); a message here is one line, its pieces joined by semicolons.
std::string one_line(const char* text) {
    std::string line;
    bool blank = false, broken = false;
    for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r') {
            broken = !line.empty();
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            blank = !line.empty();
            continue;
        }
        if (broken)
            line += "; ";
        else if (blank)
            line += ' ';
        blank = broken = false;
        line += *p;
    }
    return line.empty() ? "no reason given" : line;
}

std::string text_or(const char* text, const char* otherwise) {
    return text != nullptr && *text != '\0' ? text : otherwise;
}

// Named from what libpq made of the string and its environment, which holds no password.
std::string describe(const PGconn* conn) {
    return "database `" + text_or(PQdb(conn), "?") + "' on `" + text_or(PQhost(conn), "?") +
           "' port " + text_or(PQport(conn), "?") + " as `" + text_or(PQuser(conn), "?") + "'";
}

// What the server says (NOTICE: relation already exists, skipping) is for -d, not for the
// operator's terminal, where libpq would print it.
void on_notice(void*, const char* message) {
    msg(MSG_DEBUG, "database: %s\n", one_line(message).c_str());
}

std::string result_reason(const PGresult* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return primary != nullptr ? one_line(primary) : one_line(PQerrorMessage(connection));
}

// One statement; false with the reason.
bool exec(DbStatement& statement, std::string& error) {
    std::vector<const char*> values;
    for (const DbValue& value : statement.params)
        values.push_back(value ? value->c_str() : nullptr);
    PGresult* result =
        PQexecParams(connection, statement.sql.c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0);
    ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) error = result_reason(result);
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    statement.state = !ok && state != nullptr ? state : "";
    statement.rows.clear();
    if (ok) {
        for (int r = 0; r < PQntuples(result); ++r) {
            DbRow& row = statement.rows.emplace_back();
            for (int f = 0; f < PQnfields(result); ++f)
                row.push_back(PQgetisnull(result, r, f) ? DbValue()
                                                        : DbValue(PQgetvalue(result, r, f)));
        }
    }
    PQclear(result);
    return ok;
}

bool run(const char* sql, std::string& error) {
    DbStatement statement{sql, {}};
    return exec(statement, error);
}

bool run_transaction(std::vector<DbStatement>& statements, std::string& error) {
    bool several = statements.size() > 1;
    if (several && !run("BEGIN", error)) return false;
    for (DbStatement& statement : statements) {
        if (exec(statement, error)) continue;
        if (several && PQstatus(connection) == CONNECTION_OK) {
            std::string ignored;
            run("ROLLBACK", ignored);
        }
        return false;
    }
    return !several || run("COMMIT", error);
}

} // namespace

bool db_conninfo_valid(const std::string& conninfo, std::string& error) {
    char* reason = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &reason);
    if (options != nullptr) {
        PQconninfoFree(options);
        return true;
    }
    error = reason != nullptr ? "not a connection string libpq takes (key=value words, or a "
                                "postgresql:// URI)"
                              : "out of memory";
    PQfreemem(reason);
    return false;
}

bool db_conninfo_word(const std::string& word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    PQconninfoOption* options = PQconndefaults();
    bool found = false;
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
        found = found || word.compare(0, equals, o->keyword) == 0;
    PQconninfoFree(options);
    return found;
}

bool db_connect(const std::string& conninfo, std::string& error) {
    db_close();
    // The string's own settings, and libpq's environment, win over these: dbname comes last and
    // is expanded into what it holds.
    std::vector<const char*> keys, values;
    auto add = [&](const char* key, const char* value) {
        keys.push_back(key);
        values.push_back(value);
    };
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) add("connect_timeout", "10");
    add("keepalives_idle", "5");
    add("keepalives_interval", "2");
    add("keepalives_count", "3");
    add("tcp_user_timeout", "10000");
    add("fallback_application_name", "qorp");
    add("dbname", conninfo.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    connection = PQconnectdbParams(keys.data(), values.data(), 1);
    if (connection == nullptr) {
        error = "out of memory";
        return false;
    }
    server_text = describe(connection);
    if (PQstatus(connection) != CONNECTION_OK) {
        error = one_line(PQerrorMessage(connection));
        PQfinish(connection);
        connection = nullptr;
        return false;
    }
    PQsetNoticeProcessor(connection, on_notice, nullptr);
    return true;
}

std::string db_server() {
    return server_text;
}

bool db_transaction(std::vector<DbStatement>& statements, std::string& error) {
    if (connection == nullptr) {
        error = "not connected";
        return false;
    }
    if (run_transaction(statements, error)) return true;
    if (PQstatus(connection) != CONNECTION_BAD) return false;
    msg(MSG_DEBUG, "database: the connection to %s was lost (%s); connecting again\n",
        server_text.c_str(), error.c_str());
    PQreset(connection);
    if (PQstatus(connection) != CONNECTION_OK) {
        error = "the connection was lost and can't be made again: " +
                one_line(PQerrorMessage(connection));
        return false;
    }
    return run_transaction(statements, error);
}

void db_close() {
    if (connection != nullptr) PQfinish(connection);
    connection = nullptr;
}
