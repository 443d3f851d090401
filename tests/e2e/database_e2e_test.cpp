// Stations that number and record their chips in a real PostgreSQL server the test starts: each
// station is qorp in a working directory of its own (where its spool lives) with a virtual board
// whose chips keep their states there.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e/e2e_chip.h"
#include "support/pg_server.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MEGA8_EEPROM = 512;
constexpr size_t SERIAL_AT = 0x10;
const char SPOOL[] = "qorp-unsent-1.csv";

#define NEED_SERVER()                                                                              \
    if (const std::string why = PgServer::unavailable(); !why.empty()) GTEST_SKIP() << why

// One bench: its directory, its port, the EEPROM data each chip gets besides its number.
struct Station {
    VirtualChip place{"mega8"};
    std::string dir = place.dir;
    int port = 1;

    explicit Station(int port_number = 1) : port(port_number) {
        write_whole_file(dir + "/data.eep", to_intel_hex(patterned_image(16, 0, 16)));
    }
    // The chips of one run: `run` names their state files, chip k's in `<run>-chip<k>.chip`.
    std::string sim(const std::string& run, const std::string& extra = "") const {
        return "mega8,state=" + dir + "/" + run + "-chip%d.chip" + extra;
    }
    std::string chip(const std::string& run, int k) const {
        return dir + "/" + run + "-chip" + std::to_string(k) + ".chip";
    }
    std::vector<std::string> args(const std::string& conninfo, int chips) const {
        return {"-p",
                std::to_string(port),
                "--batch=" + std::to_string(chips),
                "--serial=eeprom:0x10:4:le",
                "--serial-start=1000",
                "--db=" + conninfo,
                "data.eep"};
    }
    RunResult run(const std::string& sim_value, std::vector<std::string> words,
                  const std::string& input = "",
                  std::map<std::string, std::string> env = {}) const {
        RunSpec job;
        job.dir = dir;
        job.args = std::move(words);
        job.env = std::move(env);
        job.env["QORP_SIM"] = sim_value;
        job.stdin_data = input;
        return run_qorp(job);
    }
    bool has_spool() const { return fs::exists(dir + "/" + SPOOL); }
};

// A station's run driven step by step: the test types its Enter lines when it is ready.
class DrivenRun {
  public:
    DrivenRun(const Station& station, const std::string& sim_value,
              const std::vector<std::string>& words) {
        RunSpec job;
        job.env["QORP_SIM"] = sim_value;
        std::vector<std::string> env = child_environment(job);
        std::vector<std::string> argv_words{QORP_BINARY};
        argv_words.insert(argv_words.end(), words.begin(), words.end());
        std::vector<char*> argv, envp;
        for (std::string& w : argv_words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2], err[2];
        if (pipe(in) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            for (int fd : {in[0], in[1], err[0], err[1], null})
                close(fd);
            if (chdir(station.dir.c_str()) != 0) _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(err[1]);
        input_ = in[1];
        errors_ = err[0];
    }
    ~DrivenRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

    // Until standard error has shown `text` `times` times; false after a minute without.
    bool wait_for(const std::string& text, int times = 1) {
        for (int waited_ms = 0; count_of(err, text) < times; waited_ms += 100) {
            if (waited_ms > 60000 || !read_some(100)) return count_of(err, text) >= times;
        }
        return true;
    }
    void enter() { EXPECT_EQ(1, write(input_, "\n", 1)); }
    // Until the virtual board's sigstop holds it.
    bool wait_stopped() {
        int status = 0;
        if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(status)) return true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    void resume() { kill(pid_, SIGCONT); }
    void kill_now() { kill(pid_, SIGKILL); }
    // Standard input closed, standard error read to its end: the exit status.
    int finish() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        while (read_some(1000)) {
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return exit_status_;
    }

    std::string err;

  private:
    // false once standard error has ended.
    bool read_some(int timeout_ms) {
        if (errors_ < 0) return false;
        pollfd fd{errors_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(errors_, buf, sizeof buf);
        if (n > 0) {
            err.append(buf, static_cast<size_t>(n));
            return true;
        }
        close(errors_);
        errors_ = -1;
        return false;
    }
    pid_t pid_ = -1;
    int input_ = -1, errors_ = -1, exit_status_ = -1;
};

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The rows as psql shows them, one a line, fields split by `|'.
std::string rows(const PgServer& pg, const std::string& query) {
    ShellResult r = pg.sql(query);
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
}

uint32_t serial_on_chip(const std::string& state) {
    RunSpec job;
    job.args = {"-r", "e", "out.eep"};
    job.env["QORP_SIM"] = "mega8,state=" + state;
    RunResult r = run_qorp(job);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<uint8_t> eeprom = from_intel_hex(r.file("out.eep"), MEGA8_EEPROM);
    uint32_t serial = 0;
    for (size_t i = 0; i < 4; ++i)
        serial |= static_cast<uint32_t>(eeprom[SERIAL_AT + i]) << (8 * i);
    return serial;
}

// The log's columns that say what the chip got, as Python's csv module reads the CSV log.
std::string csv_rows(const std::string& path) {
    const std::string script = "import csv, sys\n"
                               "for r in csv.DictReader(open(sys.argv[1], newline='')):\n"
                               "    print(r['port'], r['serial'], r['result'], r['status'], "
                               "r['chip'], r['signature'], r['eeprom_crc32'], sep='|')\n";
    ShellResult r =
        run_shell("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(path));
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST(E2eDatabase, ThreeStationsTakeSixtyDistinctNumbersAndWriteSixtyRows) {
    NEED_SERVER();
    PgServer pg;
    std::vector<std::unique_ptr<Station>> stations;
    for (int port = 1; port <= 3; ++port)
        stations.push_back(std::make_unique<Station>(port));
    // All three start at once: the schema is made once, by whichever comes first.
    std::vector<RunResult> results(3);
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i)
        runs.emplace_back([&, i] {
            const Station& s = *stations[i];
            std::vector<std::string> words = s.args(pg.conninfo(), 20);
            words.push_back("--log=chips.csv");
            results[i] = s.run(s.sim("a"), words, repeat_lines(19, ""));
        });
    for (std::thread& t : runs)
        t.join();
    std::string logged;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(0, results[i].status) << results[i].err;
        EXPECT_NE(std::string::npos, results[i].err.find("20 chips: 20 ok, 0 failed"))
            << results[i].err;
        EXPECT_FALSE(stations[i]->has_spool());
        logged += csv_rows(stations[i]->dir + "/chips.csv");
    }

    EXPECT_EQ("60|60|1000|1059|60\n",
              rows(pg, "SELECT count(*), count(DISTINCT serial), min(serial), max(serial), "
                       "count(*) FILTER (WHERE result = 'ok' AND host = '" +
                           host_name() +
                           "' AND time > now() - interval '1 hour') FROM qorp_chips"));
    EXPECT_EQ("1|20\n2|20\n3|20\n",
              rows(pg, "SELECT port, count(*) FROM qorp_chips GROUP BY port ORDER BY port"));
    // Each number was taken with its chip's record, by its station.
    EXPECT_EQ("60|60\n", rows(pg, "SELECT count(*), count(c.record) FROM qorp_serials s LEFT JOIN "
                                  "qorp_chips c USING (serial, record, port)"));
    // Each row is the chip's line of its station's CSV log, and each chip holds its number.
    EXPECT_EQ(sorted_lines(logged),
              sorted_lines(rows(pg, "SELECT port, serial, result, status, chip, signature, "
                                    "eeprom_crc32 FROM qorp_chips")));
    std::set<uint32_t> on_chips;
    for (int k = 1; k <= 20; ++k)
        on_chips.insert(serial_on_chip(stations[1]->chip("a", k)));
    EXPECT_EQ(20u, on_chips.size());
    for (uint32_t serial : on_chips)
        EXPECT_EQ("1\n", rows(pg, "SELECT count(*) FROM qorp_chips WHERE port = '2' AND serial = " +
                                      std::to_string(serial)));
}

TEST(E2eDatabase, TheServerStoppedMidBatchLosesNoNumberAndGivesNoneTwice) {
    NEED_SERVER();
    PgServer pg;
    Station s;
    {
        // A restart between two chips: the connection is made again and the batch goes on.
        // Stopped for good, the next chip gets no number and is not touched.
        DrivenRun run(s, s.sim("a"), s.args(pg.conninfo(), 8));
        ASSERT_TRUE(run.wait_for("press Enter")) << run.err;
        pg.stop();
        pg.start();
        run.enter();
        ASSERT_TRUE(run.wait_for("press Enter", 2)) << run.err;
        pg.stop();
        run.enter();
        EXPECT_EQ(42, run.finish()) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("chip 2, serial 1001: ok\n")) << run.err;
        EXPECT_NE(std::string::npos,
                  run.err.find("error: can't take a serial number from `qorp_serial' in "
                               "database `qorp' on `" +
                               pg.host() + "' port 5432 as `qorp_admin': "))
            << run.err;
        EXPECT_FALSE(fs::exists(s.chip("a", 3)));
    }
    pg.start();
    {
        // The server goes away while a chip is being written: its record stays in the spool,
        // and the batch stops.
        DrivenRun run(s, s.sim("b", ",only=1,sigstop=10"), s.args(pg.conninfo(), 8));
        ASSERT_TRUE(run.wait_stopped()) << run.err;
        // The first run's chip 3 got no number; its record went to the spool all the same.
        ASSERT_TRUE(run.wait_for("1 record kept in `qorp-unsent-1.csv' by an earlier run: 1 "
                                 "sent to "))
            << run.err;
        pg.stop();
        run.resume();
        EXPECT_EQ(42, run.finish()) << run.err;
        EXPECT_NE(std::string::npos,
                  run.err.find("error: the record of chip 1 (serial 1002) did not reach "
                               "database `qorp' on `" +
                               pg.host() + "' port 5432 as `qorp_admin': "))
            << run.err;
        EXPECT_NE(std::string::npos,
                  run.err.find("error: it is kept in `qorp-unsent-1.csv', which the next run "
                               "with --db sends first; the batch stops here\n"))
            << run.err;
        EXPECT_EQ(0, count_of(run.err, "Take the chip out")) << run.err;
        EXPECT_TRUE(s.has_spool());
    }
    pg.start();
    RunResult r = s.run(s.sim("c"), s.args(pg.conninfo(), 2), "\n");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("1 record kept in `qorp-unsent-1.csv' by an earlier run: 1 sent to "))
        << r.err;
    EXPECT_FALSE(s.has_spool());

    EXPECT_EQ("1000|ok\n1001|ok\n1002|ok\n1003|ok\n1004|ok\n|failed\n",
              rows(pg, "SELECT serial, result FROM qorp_chips ORDER BY serial"));
    EXPECT_EQ(1000u, serial_on_chip(s.chip("a", 1)));
    EXPECT_EQ(1001u, serial_on_chip(s.chip("a", 2)));
    EXPECT_EQ(1002u, serial_on_chip(s.chip("b", 1)));
    EXPECT_EQ(1003u, serial_on_chip(s.chip("c", 1)));
    EXPECT_EQ(1004u, serial_on_chip(s.chip("c", 2)));
}

TEST(E2eDatabase, AStationKilledWithANumberTakenRecordsItAsUnusedOnItsNextRun) {
    NEED_SERVER();
    // The number from the database's sequence, or from a counter file with the records in the
    // database.
    for (const std::vector<std::string>& source :
         {std::vector<std::string>{}, std::vector<std::string>{"--serial-file=serial.txt"}}) {
        SCOPED_TRACE(source.empty() ? "sequence" : "counter file");
        PgServer pg;
        Station s;
        std::vector<std::string> words = s.args(pg.conninfo(), 3);
        words.insert(words.end(), source.begin(), source.end());
        RunResult killed = s.run(s.sim("a", ",only=2,sigkill=10"), words, "\n\n");
        EXPECT_EQ(-1, killed.status) << killed.err;
        EXPECT_EQ("1000|ok\n", rows(pg, "SELECT serial, result FROM qorp_chips ORDER BY serial"));
        EXPECT_TRUE(s.has_spool());

        words = s.args(pg.conninfo(), 1);
        words.insert(words.end(), source.begin(), source.end());
        RunResult next = s.run(s.sim("b"), words);
        EXPECT_EQ(0, next.status) << next.err;
        EXPECT_NE(
            std::string::npos,
            next.err.find("1 record kept in `qorp-unsent-1.csv' by an earlier run: 1 sent to "))
            << next.err;
        EXPECT_FALSE(s.has_spool());
        EXPECT_EQ("1000|ok||1\n"
                  "1001|unused|error: the run ended before the chip was done (killed, or the "
                  "machine went down), so no chip is known to hold this number|1\n"
                  "1002|ok||1\n",
                  rows(pg, "SELECT serial, result, error, port FROM qorp_chips ORDER BY serial"));
        EXPECT_EQ(1002u, serial_on_chip(s.chip("b", 1)));
    }
}

// The station killed while the server takes its number, before the answer reaches it: the
// number is skipped, with no row and on no chip, as the transaction that took it never
// committed; the next run goes on after it.
TEST(E2eDatabase, ANumberTheStationNeverHadIsSkipped) {
    NEED_SERVER();
    PgServer pg;
    Station s;
    RunResult first = s.run(s.sim("a"), s.args(pg.conninfo(), 1));
    ASSERT_EQ(0, first.status) << first.err;
    // A nextval that answers a second late, found before the server's own.
    ASSERT_EQ(0, pg.sql("CREATE FUNCTION public.nextval(s regclass) RETURNS bigint LANGUAGE "
                        "plpgsql AS $$ DECLARE n bigint := pg_catalog.nextval(s); BEGIN PERFORM "
                        "pg_sleep(1); RETURN n; END $$;")
                     .status);
    const std::string taking = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                               "query LIKE '%nextval(%' AND pid <> pg_backend_pid()";
    {
        DrivenRun run(s, s.sim("b"),
                      s.args(pg.conninfo() + " options=-csearch_path=public,pg_catalog", 1));
        bool waiting = false;
        for (int i = 0; i < 250 && !waiting; ++i)
            waiting = rows(pg, taking) == "1\n";
        ASSERT_TRUE(waiting) << run.err;
        run.kill_now();
        EXPECT_EQ(-1, run.finish()) << run.err;
    }
    for (int i = 0; i < 250 && rows(pg, taking) != "0\n"; ++i) {
    }
    EXPECT_EQ("1001\n", rows(pg, "SELECT last_value FROM qorp_serial"));
    RunResult next = s.run(s.sim("c"), s.args(pg.conninfo(), 1));
    EXPECT_EQ(0, next.status) << next.err;
    EXPECT_EQ("1000|1|ok\n1002|1|ok\n",
              rows(pg, "SELECT serial, s.port, result FROM qorp_serials s LEFT JOIN qorp_chips c "
                       "USING (serial, record) ORDER BY serial"));
    EXPECT_EQ(1002u, serial_on_chip(s.chip("c", 1)));

    // A sequence set back would give a number again: refused, the chip untouched.
    ASSERT_EQ(0, pg.sql("SELECT setval('qorp_serial', 1001);").status);
    RunResult again = s.run(s.sim("d"), s.args(pg.conninfo(), 1));
    EXPECT_EQ(42, again.status) << again.err;
    EXPECT_NE(std::string::npos,
              again.err.find("' gave a number that `qorp_serials' holds already: the sequence "
                             "was set back, and would give its numbers again; a database "
                             "administrator sets it past them (SELECT setval('qorp_serial', "
                             "max(serial)) FROM qorp_serials)\n"))
        << again.err;
    EXPECT_FALSE(fs::exists(s.chip("d", 1)));
}

TEST(E2eDatabase, AWrongPasswordNamesTheServerAndNeverThePassword) {
    NEED_SERVER();
    PgServer pg;
    ASSERT_EQ(0, pg.sql("CREATE ROLE station LOGIN PASSWORD 'right-one';").status);
    const std::string secret = "Wr0ng-S3cret";
    const std::string server = "database `qorp' on `" + pg.host() + "' port 5432 as `station'";
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> cfg;
        int status;
        std::string error;
    } cases[] = {
        {{"--db=" + pg.conninfo("station") + " password=" + secret},
         std::nullopt,
         42,
         "error: can't connect to " + server + ": "},
        {{"--db=postgresql://station:" + secret + "@/qorp?host=" + pg.host()},
         std::nullopt,
         42,
         "error: can't connect to " + server + ": "},
        {{},
         "--db=" + pg.conninfo("station") + " password=" + secret + "\n",
         42,
         "error: can't connect to " + server + ": "},
        // Mistyped: what libpq would quote of it may be the password's tail.
        {{"--db=" + pg.conninfo("station") + " password=x " + secret},
         std::nullopt,
         20,
         "error: `--db': not a connection string libpq takes (key=value words, or a postgresql:// "
         "URI)\n"},
        {{"--db", "password=" + secret},
         std::nullopt,
         20,
         "error: option `--db' takes its value after `=' (`--db=<conninfo>')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Station s;
        std::vector<std::string> words = {"-d", "-d", "--serial=eeprom:0x10:4:le", "data.eep"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        if (c.cfg) write_whole_file(s.dir + "/qorp.cfg", *c.cfg);
        RunResult r = s.run(s.sim("a", ",trace=" + s.dir + "/trace"), words);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
        if (c.status == 42) {
            EXPECT_NE(std::string::npos,
                      r.err.find("password authentication failed for user \"station\""))
                << r.err;
        }
        EXPECT_EQ(std::string::npos, (r.out + r.err).find(secret)) << r.out << r.err;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("S3cret")) << r.out << r.err;
        EXPECT_FALSE(fs::exists(s.dir + "/trace")) << "the board was opened";
    }
}

TEST(E2eDatabase, ASchemaQorpCannotTrustIsRefusedAndLeftAlone) {
    NEED_SERVER();
    PgServer pg;
    ASSERT_EQ(0, pg.sql("CREATE TABLE qorp_chips (record uuid PRIMARY KEY, time timestamptz NOT "
                        "NULL, station text NOT NULL, serial bigint);")
                     .status);
    Station s;
    RunResult r = s.run(s.sim("a", ",trace=" + s.dir + "/trace"), s.args(pg.conninfo(), 1));
    EXPECT_EQ(42, r.status) << r.err;
    EXPECT_EQ("error: the table `qorp_chips' in database `qorp' on `" + pg.host() +
                  "' port 5432 as `qorp_admin' is not the one qorp writes: no column `host' "
                  "(text); no column `port' (text); no column `chip' (text); no column "
                  "`signature' (text); column `serial' is bigint, not numeric(20,0); no column "
                  "`result' (text); no column `status' (integer); no column `error' (text); no "
                  "column `seconds' (numeric(10,2)); no column `flash_crc32' (text); no column "
                  "`eeprom_crc32' (text); no column `low_fuse' (text); no column `high_fuse' "
                  "(text); no column `extended_fuse' (text); no column `lock' (text); no column "
                  "`clock' (text); column "
                  "`station' is NOT NULL without a default, and qorp does not write it (its "
                  "columns are in the manual page, qorp(1))\n",
              r.err);
    EXPECT_FALSE(fs::exists(s.dir + "/trace")) << "the board was opened";
    EXPECT_EQ("0\n", rows(pg, "SELECT count(*) FROM qorp_chips"));
    EXPECT_EQ("\n", rows(pg, "SELECT to_regclass('qorp_serial')"));

    // Nor is a sequence that would give its numbers again.
    ASSERT_EQ(0, pg.sql("DROP TABLE qorp_chips; CREATE SEQUENCE qorp_serial CYCLE;").status);
    r = s.run(s.sim("a", ",trace=" + s.dir + "/trace"), s.args(pg.conninfo(), 1));
    EXPECT_EQ(42, r.status) << r.err;
    EXPECT_EQ("error: the sequence `qorp_serial' in database `qorp' on `" + pg.host() +
                  "' port 5432 as `qorp_admin' is made with CYCLE, and would give its numbers "
                  "again\n",
              r.err);
    EXPECT_FALSE(fs::exists(s.dir + "/trace")) << "the board was opened";
}

// The schema as README gives it, made by the administrator: a station that may only insert
// rows and take numbers, its password in libpq's password file, works with it as it is.
TEST(E2eDatabase, TheReadmeSchemaServesAStationWithNarrowRights) {
    NEED_SERVER();
    PgServer pg;
    const std::string readme = read_whole_file(QORP_SOURCE_DIR "/README.md");
    size_t start = readme.find("```sql\n");
    ASSERT_NE(std::string::npos, start);
    start += 7;
    const std::string schema = readme.substr(start, readme.find("```", start) - start);
    ASSERT_EQ(0, pg.sql("CREATE ROLE station LOGIN PASSWORD 'from-the-file';").status);
    ShellResult made = pg.sql(schema);
    ASSERT_EQ(0, made.status) << made.output << schema;

    Station s;
    const std::string passfile = s.dir + "/pgpass";
    write_whole_file(passfile, "*:*:*:station:from-the-file\n");
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
    RunResult r =
        s.run(s.sim("a"), s.args(pg.conninfo("station"), 2), "\n", {{"PGPASSFILE", passfile}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1|ok\n2|ok\n", rows(pg, "SELECT serial, result FROM qorp_chips ORDER BY serial"));
}
