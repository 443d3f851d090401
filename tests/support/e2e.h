// Runs the built qorp in a fresh scratch directory and collects what it did.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunSpec {
    std::vector<std::string> args;
    // Where it runs; unset: a fresh scratch directory.
    std::optional<std::string> dir;
    std::optional<std::string> cfg;           // written as qorp.cfg when set
    std::map<std::string, std::string> files; // name -> contents, written into the scratch dir
    std::vector<std::string> fifos;           // named pipes made in the scratch dir (nobody writes)
    std::map<std::string, std::string> env;   // added to (or replacing in) the environment
    std::string stdin_data;
    // true: standard input stays open after stdin_data until qorp ends, as a terminal's does.
    bool keep_stdin_open = false;
    // false: run a copy of the binary placed in the scratch dir's bin/, so that the chip and
    // fuse files of the build are not found beside it.
    bool use_build_binary = true;
    // When set: once this text has appeared on standard output, send `signal_number`.
    std::optional<std::string> signal_after_stdout;
    std::optional<std::string> signal_after_stderr;
    // true: send `signal_number` once qorp sleeps in a call with its handler for it in place
    // (waiting for input, or opening a named pipe).
    bool signal_when_asleep = false;
    int signal_number = 2;
    int timeout_seconds = 120;
    // Ignored in the child before qorp starts, as `nohup' does for SIGHUP.
    std::vector<int> ignored_signals;
    // true: the child starts with standard output closed, as `qorp >&-' does.
    bool close_stdout = false;
    // When set: the largest file, in bytes, the child may write (RLIMIT_FSIZE).
    std::optional<long> file_size_limit;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when killed by a signal or timed out
    std::string dir; // the scratch directory, removed when the test process ends
    std::string file(const std::string& name) const; // contents of a file in `dir` ("" if none)
    bool has_file(const std::string& name) const;
};

RunResult run_qorp(const RunSpec& job);
// What a run of the binary's copy (use_build_binary false) prints when it finds no chips.cfg:
// the places it looked in, the scratch directory's among them.
std::string chips_not_found_error(const RunResult& r);

struct ShellResult {
    int status = -1;    // exit status, -1 when the shell did not exit normally
    std::string output; // standard output and standard error together
};
// Runs `command` with /bin/sh, standard input empty.
ShellResult run_shell(const std::string& command);
// `word` as one shell word.
std::string shell_quote(const std::string& word);

// The scratch directory of a run filled as `job` says (in result.dir), and the words of the
// command line that runs qorp there.
std::vector<std::string> prepare_run(const RunSpec& job, RunResult& result);
// The environment of a run: the test's own, without a virtual board, in the C locale, with
// job.env added.
std::vector<std::string> child_environment(const RunSpec& job);

// Path of a fresh, empty scratch directory for the current test.
std::string scratch_dir();
// Contents of a file in the source tree's data/ directory.
std::string data_file(const std::string& name);
std::string read_whole_file(const std::string& path);
void write_whole_file(const std::string& path, const std::string& contents);
// `line` and a line feed, n times.
std::string repeat_lines(int n, const std::string& line);
// In a child about to run qorp: the signals as a shell's foreground command has them, each at its
// default and none blocked, whatever the test process was started with (a background job, nohup),
// except `ignored`, which is ignored.
void reset_child_signals(const std::vector<int>& ignored);
// Reads `fd` to its end into `text`, closes it and waits for `pid`; gives the wait status.
int drain_and_wait(int fd, int pid, std::string* text);
