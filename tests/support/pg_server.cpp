#include "support/pg_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The newest server Debian's postgresql put into /usr/lib/postgresql/<version>/bin.
std::string server_bin() {
    std::string best;
    int best_version = -1;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string bin = entry.path().string() + "/bin";
        if (access((bin + "/initdb").c_str(), X_OK) != 0 ||
            access((bin + "/pg_ctl").c_str(), X_OK) != 0 || access((bin + "/psql").c_str(), X_OK))
            continue;
        if (std::stoi(name) > best_version) {
            best_version = std::stoi(name);
            best = bin;
        }
    }
    return best;
}

ShellResult checked(const std::string& what, const std::string& command) {
    ShellResult r = run_shell(command);
    if (r.status != 0) throw std::runtime_error(what + " failed (" + command + "):\n" + r.output);
    return r;
}

} // namespace

std::string PgServer::unavailable() {
    if (server_bin().empty())
        return "no PostgreSQL server here (Debian: postgresql, which tools/setup-deps installs)";
    if (geteuid() == 0 && getpwnam("nobody") == nullptr)
        return "run as root, and there is no user `nobody' to run the PostgreSQL server as";
    return "";
}

PgServer::PgServer() : bin_(server_bin()) {
    char pattern[] = "/tmp/qorp-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            throw std::runtime_error("chown " + dir_);
    }
    const std::string data = dir_ + "/data";
    checked("initdb", as_server_user(bin_ + "/initdb -D " + shell_quote(data) +
                                     " -U qorp_admin -A trust --no-sync -E UTF8 --locale=C"));
    write_whole_file(data + "/postgresql.auto.conf", "listen_addresses = ''\n"
                                                     "unix_socket_directories = '" +
                                                         dir_ +
                                                         "'\n"
                                                         "fsync = off\n"
                                                         "max_connections = 30\n"
                                                         "shared_buffers = 16MB\n");
    write_whole_file(data + "/pg_hba.conf", "local all qorp_admin trust\n"
                                            "local all all scram-sha-256\n");
    start();
    checked("createdb", bin_ + "/psql -X -q -h " + shell_quote(dir_) +
                            " -U qorp_admin -d postgres -c 'CREATE DATABASE qorp'");
}

PgServer::~PgServer() {
    run_shell(as_server_user(bin_ + "/pg_ctl -D " + shell_quote(dir_ + "/data") +
                             " -m immediate -w stop"));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string PgServer::as_server_user(const std::string& command) const {
    if (geteuid() != 0) return command;
    const passwd* nobody = getpwnam("nobody");
    return "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
           " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups -- " + command;
}

void PgServer::stop() {
    checked("pg_ctl stop", as_server_user(bin_ + "/pg_ctl -D " + shell_quote(dir_ + "/data") +
                                          " -m fast -w stop"));
}

void PgServer::start() {
    checked("pg_ctl start",
            as_server_user(bin_ + "/pg_ctl -D " + shell_quote(dir_ + "/data") + " -l " +
                           shell_quote(dir_ + "/server.log") + " -w -t 60 start"));
}

std::string PgServer::conninfo(const std::string& user) const {
    return "host=" + dir_ + " port=5432 dbname=qorp user=" + user;
}

ShellResult PgServer::sql(const std::string& statements) const {
    return run_shell("printf '%s' " + shell_quote(statements) + " | " + bin_ +
                     "/psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + shell_quote(dir_) +
                     " -U qorp_admin -d qorp");
}
