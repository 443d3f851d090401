#include "support/e2e.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devdb/chips.h"

namespace fs = std::filesystem;

extern char** environ;

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_whole_file(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string repeat_lines(int n, const std::string& line) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += line + "\n";
    return text;
}

int drain_and_wait(int fd, int pid, std::string* text) {
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text->append(buf, static_cast<size_t>(n));
    close(fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return wstatus;
}

std::string data_file(const std::string& name) {
    return read_whole_file(std::string(QORP_SOURCE_DIR) + "/data/" + name);
}

namespace {

// One root per test process, so that the same test run from two build trees at once, or run
// twice in parallel, never shares a directory. Removed when the process ends.
struct ScratchRoot {
    fs::path path = fs::temp_directory_path() / ("qorp-tests-" + std::to_string(getuid())) /
                    std::to_string(getpid());
    ~ScratchRoot() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& scratch_root() {
    static ScratchRoot root;
    return root.path;
}

} // namespace

std::string scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir = scratch_root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string RunResult::file(const std::string& name) const {
    return read_whole_file(dir + "/" + name);
}

bool RunResult::has_file(const std::string& name) const {
    return fs::exists(dir + "/" + name);
}

namespace {

// Whether process `pid` sleeps in a call that a signal interrupts with a handler for `number` in
// place, as /proc/PID/status says.
bool asleep_catching(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool asleep = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) asleep = line.find("S (sleeping)") != std::string::npos;
        if (line.rfind("SigCgt:", 0) == 0)
            return asleep && (std::stoull(line.substr(7), nullptr, 16) >> (number - 1) & 1) != 0;
    }
    return false;
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

std::vector<std::string> child_environment(const RunSpec& job) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("QORP_SIM"); // a test never inherits the developer's virtual board
    env["LC_ALL"] = "C";
    for (const auto& [k, v] : job.env)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::vector<std::string> prepare_run(const RunSpec& job, RunResult& result) {
    result.dir = job.dir ? *job.dir : scratch_dir();
    for (const auto& [name, contents] : job.files)
        write_whole_file(result.dir + "/" + name, contents);
    if (job.cfg) write_whole_file(result.dir + "/qorp.cfg", *job.cfg);
    for (const auto& name : job.fifos)
        if (mkfifo((result.dir + "/" + name).c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");

    std::string binary = QORP_BINARY;
    if (!job.use_build_binary) {
        fs::create_directories(result.dir + "/bin");
        std::string copy = result.dir + "/bin/qorp";
        fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
        binary = copy;
    }

    std::vector<std::string> words{binary};
    words.insert(words.end(), job.args.begin(), job.args.end());
    return words;
}

void reset_child_signals(const std::vector<int>& ignored) {
    for (int number = 1; number < 32; ++number)
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    for (int number : ignored)
        signal(number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

RunResult run_qorp(const RunSpec& job) {
    RunResult result;
    std::vector<std::string> words = prepare_run(job, result);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    auto env_strings = child_environment(job);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (chdir(result.dir.c_str()) != 0) _exit(127);
        if (job.close_stdout) close(1);
        reset_child_signals(job.ignored_signals);
        if (job.file_size_limit) {
            rlimit limit{static_cast<rlim_t>(*job.file_size_limit),
                         static_cast<rlim_t>(*job.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Standard input is written whole before reading; tests give it only a few bytes.
    signal(SIGPIPE, SIG_IGN);
    if (!job.stdin_data.empty() &&
        write(in_pipe[1], job.stdin_data.data(), job.stdin_data.size()) < 0) {
    }
    if (!job.keep_stdin_open) close(in_pipe[1]);

    bool signalled = false;
    bool out_open = true, err_open = true;
    double deadline = now_seconds() + job.timeout_seconds;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
        if (left_ms <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (!signalled && job.signal_when_asleep) {
            if (asleep_catching(pid, job.signal_number)) {
                kill(pid, job.signal_number);
                signalled = true;
            } else {
                left_ms = std::min(left_ms, 1);
            }
        }
        int n = poll(fds, 2, left_ms);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(i == 0 ? out_open : err_open)) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                } else {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
                }
            }
        }
        if (!signalled && ((job.signal_after_stdout &&
                            result.out.find(*job.signal_after_stdout) != std::string::npos) ||
                           (job.signal_after_stderr &&
                            result.err.find(*job.signal_after_stderr) != std::string::npos))) {
            kill(pid, job.signal_number);
            signalled = true;
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (job.keep_stdin_open) close(in_pipe[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

std::string chips_not_found_error(const RunResult& r) {
    return "error: can't find `chips.cfg' in the current directory, `" + r.dir + "/bin/', `" +
           r.dir + "/share/qorp/' or `" + data_dir + "'\n";
}

ShellResult run_shell(const std::string& command) {
    ShellResult r;
    FILE* p = popen(("exec 2>&1 </dev/null; " + command).c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
