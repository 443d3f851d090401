// A PostgreSQL server of a test's own: Debian's initdb and pg_ctl make and start a cluster in a
// temporary directory, which it listens in on a Unix socket only (no TCP port, nothing shared
// with another test). initdb refuses to run as root, so a test run as root runs the server as
// `nobody'. The administrator `qorp_admin' gets in without a password; a role a test makes for
// a station logs in with its password (scram-sha-256).
#pragma once

#include <string>

#include "support/e2e.h"

class PgServer {
  public:
    // Why no server can be had here, or "" when one can (the test is then skipped with it).
    static std::string unavailable();

    // Makes the cluster with an empty database `qorp', and starts it.
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // A fast shutdown, as an administrator's restart or a crash of the machine would end the
    // connections; start() brings the same cluster back.
    void stop();
    void start();

    // The socket's directory, which libpq takes as the host.
    const std::string& host() const { return dir_; }
    // key=value words for database `qorp' as `user', with no password.
    std::string conninfo(const std::string& user = "qorp_admin") const;
    // Runs SQL in database `qorp' as the administrator; unaligned rows, fields split by `|'.
    ShellResult sql(const std::string& statements) const;

  private:
    std::string as_server_user(const std::string& command) const;
    std::string dir_;
    std::string bin_;
};
