/* Another program on the guest's parallel port ($HOLDER_DEV, else /dev/parport0), for the tests
 * against the real kernel.
 *   holder hold MS [excl]    claims the port (exclusively), says "held", keeps it MS ms
 *   holder race MS PROGRAM ARGS...
 *                            runs PROGRAM and claims the port just before PROGRAM's first
 *                            PPCLAIM, that is, right after its look at the port, and keeps it
 *                            MS ms; exits with PROGRAM's status
 *   holder race-signal MS SIGNAL PROGRAM ARGS...
 *                            the same, and sends PROGRAM the signal (a number) as it enters
 *                            that PPCLAIM
 *   holder stall MS PROGRAM ARGS...
 *                            runs PROGRAM and, at its first PPWDATA (it holds the port then),
 *                            starts another program that waits in PPCLAIM for MS ms and gives up
 *                            ($STALL_DEV, else the same port)
 *   holder signal-after MS SIGNAL PROGRAM ARGS...
 *                            runs PROGRAM with the default signal dispositions (a shell's
 *                            background job ignores SIGINT) and sends it the signal after MS ms
 *   holder mark              writes 0xDE 0xAD to the data lines: a boundary in QEMU's trace
 */
#include <fcntl.h>
#include <linux/ppdev.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* device(void) {
    const char* dev = getenv("HOLDER_DEV");
    return dev ? dev : "/dev/parport0";
}

static int claim(int exclusive) {
    int fd = open(device(), O_RDWR);
    if (fd < 0 || (exclusive && ioctl(fd, PPEXCL) != 0) || ioctl(fd, PPCLAIM) != 0) {
        perror("holder: claim");
        exit(2);
    }
    return fd;
}

/* After `ms` gives the port back (fd < 0: only waits). */
static void let_go(int fd, long long ms) {
    if (ms > 0) {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&t, NULL);
    }
    if (fd < 0) return;
    /* A program driving the port reads its status; on QEMU's port that also clears a pending
     * interrupt, so that the next write of the control register raises a fresh one: the one
     * that a device handed the port from the wait list can deadlock on. */
    unsigned char status;
    ioctl(fd, PPRSTATUS, &status);
    ioctl(fd, PPRELEASE);
    close(fd);
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static void ignore(int sig) { (void)sig; }

/* Asleep in PPCLAIM while PROGRAM holds the port, holding ppdev's one lock, until the alarm.
 * Real-time priority, so that it is off the port's wait list (closed) before PROGRAM runs on. */
static void blocked_claim(long ms) {
    struct sched_param param = {.sched_priority = 1};
    sched_setscheduler(0, SCHED_FIFO, &param);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ignore;
    sigaction(SIGALRM, &action, NULL);
    const char* dev = getenv("STALL_DEV");
    int fd = open(dev ? dev : device(), O_RDWR);
    struct itimerval alarm_at = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    setitimer(ITIMER_REAL, &alarm_at, NULL);
    if (fd >= 0 && ioctl(fd, PPCLAIM) == 0) ioctl(fd, PPRELEASE);
    close(fd);
    _exit(0);
}

static void nap_us(long long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
    nanosleep(&t, NULL);
}

/* One look at PROGRAM (`options`: WNOHANG, or 0 to wait): 1 once it has ended. A stop while it is
 * still traced is the end of its claim (or a signal for it, passed on): it is let go there. */
static int look_at(pid_t pid, int* tracing, int* status, int options) {
    int st = 0;
    if (waitpid(pid, &st, options) != pid) return 0;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
        *status = st;
        return 1;
    }
    if (WIFSTOPPED(st) && *tracing) {
        int sig = WSTOPSIG(st) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(st);
        ptrace(PTRACE_DETACH, pid, NULL, (void*)(long)sig);
        *tracing = 0;
    }
    return 0;
}

/* Whether process `pid` is asleep in ioctl(..., `request`): /proc/PID/syscall names the call
 * only while the process sleeps in it ("running" otherwise). */
static int asleep_in(pid_t pid, unsigned long request) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
    FILE* file = fopen(path, "r");
    if (file == NULL) return 0;
    long number = -1;
    unsigned long fd = 0, argument = 0;
    int fields = fscanf(file, "%ld %lx %lx", &number, &fd, &argument);
    fclose(file);
    return fields == 3 && number == SYS_ioctl && argument == request;
}

/* Runs PROGRAM under ptrace until its first ioctl `request`; then does what `mode` says and
 * lets it run on. */
static int traced(const char* mode, long ms, int sig_at_claim, char** argv) {
    long long started = now_ms(), ended = started;
    unsigned long request = strcmp(mode, "stall") == 0 ? PPWDATA : PPCLAIM;
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int entering = 1, sig = 0, fd = -1, reached = 0, tracing = 1;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, NULL, (void*)(long)sig);
        sig = 0;
        if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            sig = WSTOPSIG(status) == SIGTRAP || WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        struct user_regs_struct regs;
        ptrace(PTRACE_GETREGS, pid, NULL, &regs);
        if (entering && regs.orig_rax == SYS_ioctl && regs.rsi == request) {
            reached = 1;
            if (request == PPCLAIM) {
                fd = claim(0);
                if (sig_at_claim) kill(pid, sig_at_claim);
                /* A detach marks the program as having a signal to look at, and a claim that
                 * finds that mark returns EINTR at once instead of sleeping on the wait list:
                 * so it runs on traced, and is let go at the claim's end. */
                ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
            } else {
                pid_t other = fork();
                if (other == 0) blocked_claim(ms);
                /* Until the other program sleeps in its claim, holding ppdev's lock: a guest
                 * under software emulation on a busy machine can take any time to get there. */
                while (!asleep_in(other, PPCLAIM) && waitpid(other, NULL, WNOHANG) == 0)
                    nap_us(1000);
                ptrace(PTRACE_DETACH, pid, NULL, NULL);
                tracing = 0;
            }
            break;
        }
        entering = !entering;
    }
    if (fd >= 0) {
        /* The hold ends on time whether or not the program is still waiting, but never while
         * the program stands stopped at its claim's end: that would hand the port to a claim
         * this program, not the kernel, kept from being taken back. */
        long long until = now_ms() + ms;
        int done = 0;
        while (!done && now_ms() < until) {
            done = look_at(pid, &tracing, &status, WNOHANG);
            if (!done) nap_us(tracing ? 50 : 1000);
        }
        if (!done) done = look_at(pid, &tracing, &status, WNOHANG);
        if (done) ended = now_ms();
        let_go(fd, done ? until - now_ms() : 0);
        if (!done) {
            while (!look_at(pid, &tracing, &status, 0)) {
            }
            ended = now_ms();
        }
    } else if (reached) {
        waitpid(pid, &status, 0);
        ended = now_ms();
        while (wait(NULL) > 0) {
        }
    }
    if (!reached) ended = now_ms();
    printf("program ms %lld\n", ended - started);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

static int signal_after(long ms, int sig, char** argv) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execv(argv[0], argv);
        _exit(127);
    }
    let_go(-1, ms);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "hold") == 0) {
        int fd = claim(argc >= 4 && strcmp(argv[3], "excl") == 0);
        puts("held");
        fflush(stdout);
        let_go(fd, atol(argv[2]));
        return 0;
    }
    if (argc >= 4 && (strcmp(argv[1], "race") == 0 || strcmp(argv[1], "stall") == 0))
        return traced(argv[1], atol(argv[2]), 0, argv + 3);
    if (argc >= 5 && strcmp(argv[1], "signal-after") == 0)
        return signal_after(atol(argv[2]), atoi(argv[3]), argv + 4);
    if (argc >= 5 && strcmp(argv[1], "race-signal") == 0)
        return traced(argv[1], atol(argv[2]), atoi(argv[3]), argv + 4);
    if (argc == 2 && strcmp(argv[1], "mark") == 0) {
        int fd = claim(0);
        unsigned char bytes[2] = {0xDE, 0xAD};
        for (int i = 0; i < 2; ++i)
            ioctl(fd, PPWDATA, &bytes[i]);
        let_go(fd, 0);
        return 0;
    }
    fprintf(stderr, "usage: holder hold MS [excl] | race|stall MS PROGRAM ARGS... | race-signal MS "
                    "SIGNAL PROGRAM ARGS... | signal-after MS SIGNAL PROGRAM ARGS... | mark\n");
    return 2;
}
