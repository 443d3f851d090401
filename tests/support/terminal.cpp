#include "support/terminal.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

RunResult run_qorp_on_terminal(const RunSpec& job, int columns) {
    RunResult result;
    std::vector<std::string> words = prepare_run(job, result);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = child_environment(job);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (chdir(result.dir.c_str()) != 0) _exit(127);
        reset_child_signals(job.ignored_signals);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The terminal is read until the child has closed it (EIO), or the time is up.
    int left_ms = job.timeout_seconds * 1000;
    bool signalled = false;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        int n = poll(&fd, 1, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            left_ms -= 100;
            if (left_ms <= 0) {
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        char buf[4096];
        ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;
        result.out.append(buf, static_cast<size_t>(got));
        // Standard output and error share the terminal: either text is looked for in all of it.
        for (const auto& text : {job.signal_after_stdout, job.signal_after_stderr}) {
            if (!signalled && text && result.out.find(*text) != std::string::npos) {
                kill(pid, job.signal_number);
                signalled = true;
            }
        }
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

std::vector<std::string> screen_lines(const std::string& written) {
    std::vector<std::vector<std::string>> rows(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        auto c = static_cast<unsigned char>(written[i]);
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row == rows.size()) rows.emplace_back();
            col = 0; // the terminal's output processing adds the return anyway
        } else if (c == '\b') {
            if (col > 0) --col;
        } else if (c == 0x1B && i + 1 < written.size() && written[i + 1] == '[') {
            i += 2;
            while (i < written.size() && !(written[i] >= 0x40 && written[i] <= 0x7E))
                ++i;
        } else if (c >= 0x80 && c < 0xC0 && col > 0) {
            rows[row][col - 1] += static_cast<char>(c); // the rest of a UTF-8 character
        } else if (c >= 0x20) {
            auto& cells = rows[row];
            if (cells.size() <= col) cells.resize(col + 1, " ");
            cells[col++] = std::string(1, static_cast<char>(c));
        }
    }
    std::vector<std::string> lines;
    for (const auto& cells : rows) {
        std::string line;
        for (const auto& cell : cells)
            line += cell;
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}
