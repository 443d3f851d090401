// Runs a piece of the library in a forked child, so that a test can lower limits or redirect
// descriptors without touching the test process, and collects its status and standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct ChildResult {
    int status = -1; // exit status, -1 when the child did not exit normally
    std::string err;
};

inline ChildResult run_in_child(const std::function<int()>& body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::close(fds[0]);
        dup2(fds[1], 2);
        ::close(fds[1]);
        int status = body();
        std::fflush(stderr);
        _exit(status);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}
