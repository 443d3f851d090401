// The database for a qorp linked without libpq (the static one the kernel tests boot): every
// connection string is refused, so a run that asks for the database ends before it starts.
#include "platform/database.h"

bool db_conninfo_valid(const std::string&, std::string& error) {
    error = "this qorp was built without the PostgreSQL client library (libpq)";
    return false;
}

bool db_conninfo_word(const std::string&) {
    return false;
}

bool db_connect(const std::string& conninfo, std::string& error) {
    return db_conninfo_valid(conninfo, error);
}

std::string db_server() {
    return "";
}

bool db_transaction(std::vector<DbStatement>&, std::string& error) {
    error = "not connected";
    return false;
}

void db_close() {}
