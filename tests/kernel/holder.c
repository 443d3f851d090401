/* Another program on the guest's parallel port ($HOLDER_DEV, else /dev/parport0), for the tests
 * against the real kernel.
 *   holder hold MS [excl]    claims the port (exclusively), says "held", keeps it MS ms
 *   holder race MS PROGRAM ARGS...
 *                            runs PROGRAM and claims the port just before PROGRAM's first
 *                            PPCLAIM, that is, right after its look at the port, and keeps it
 *                            MS ms; exits with PROGRAM's status
 *   holder race-lp KIB PROGRAM ARGS...
 *                            the same, but the port is taken by the printer driver for a print
 *                            job of KIB KiB ($LP_DEV, else /dev/lp0)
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
#define _GNU_SOURCE /* SCHED_IDLE */
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/ppdev.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

/* A print job of `kib` KiB to the printer driver on the port ($LP_DEV, else /dev/lp0), from a
 * child of its own; back once the driver holds the port for it. */
static void print_job(long kib) {
    const char* lp = getenv("LP_DEV");
    const char* dev = device();
    char active[96];
    snprintf(active, sizeof active, "/proc/sys/dev/parport/parport%s/devices/active",
             dev + strlen("/dev/parport"));
    if (fork() == 0) {
        static char block[1024];
        int out = open(lp ? lp : "/dev/lp0", O_WRONLY);
        for (long i = 0; out >= 0 && i < kib; ++i)
            if (write(out, block, sizeof block) != (ssize_t)sizeof block) break;
        _exit(out >= 0 ? 0 : 2);
    }
    for (int tries = 0; tries < 100000; ++tries) {
        char text[32] = "";
        FILE* f = fopen(active, "r");
        if (f && fgets(text, sizeof text, f) && strncmp(text, "lp", 2) == 0) tries = 100000;
        if (f) fclose(f);
    }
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

/* Runs PROGRAM under ptrace until its first PPWDATA (it holds the port then), starts another
 * program that waits in PPCLAIM for MS ms, and lets PROGRAM run on. PPWDATA waits for ppdev's
 * lock without a sleep that a signal ends, so the detach, which marks the program as having a
 * signal to look at, changes nothing there. */
static int stalled(long ms, char** argv) {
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
    int entering = 1, sig = 0;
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
        if (entering && regs.orig_rax == SYS_ioctl && regs.rsi == PPWDATA) {
            pid_t other = fork();
            if (other == 0) blocked_claim(ms);
            /* Until the other program sleeps in its claim, holding ppdev's lock: a guest under
             * software emulation on a busy machine can take any time to get there. */
            while (!asleep_in(other, PPCLAIM) && waitpid(other, NULL, WNOHANG) == 0)
                let_go(-1, 1);
            ptrace(PTRACE_DETACH, pid, NULL, NULL);
            waitpid(pid, &status, 0);
            break;
        }
        entering = !entering;
    }
    while (wait(NULL) > 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

/* A filter that hands PROGRAM's PPCLAIM calls to this program before they run: the kernel's
 * notification, which stops nothing else and leaves no mark on PROGRAM (a ptrace detach leaves
 * one that makes a claim return at once instead of sleeping, and a ptrace stop at the claim's
 * end would hold PROGRAM while its device is still on the wait list). */
static int claim_filter(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PPCLAIM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    /* Once the notification is taken, only a fatal signal ends the wait for the answer: PROGRAM's
     * own alarm must reach its claim, not this wait. */
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                        SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                        &program);
}

static void send_fd(int sock, int fd) {
    char data = 0, control[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&data, 1};
    struct msghdr message = {0};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    sendmsg(sock, &message, 0);
}

static int receive_fd(int sock) {
    char data = 0, control[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&data, 1};
    struct msghdr message = {0};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(sock, &message, 0) <= 0) return -1;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    int fd = -1;
    if (header && header->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

/* Waits up to `ms` for PROGRAM's next PPCLAIM and lets it run: 1 when one came, 0 when none
 * came, -1 once PROGRAM is gone. */
static int answer_claim(int listener, int ms, int (*before)(long), long arg) {
    struct pollfd watch = {listener, POLLIN, 0};
    if (poll(&watch, 1, ms) <= 0) return 0;
    if (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    struct seccomp_notif request;
    memset(&request, 0, sizeof request);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return 0;
    if (before) before(arg);
    struct seccomp_notif_resp answer;
    memset(&answer, 0, sizeof answer);
    answer.id = request.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    return 1;
}

static int held_fd = -1;
static int take_port(long unused) {
    (void)unused;
    held_fd = claim(0);
    return 0;
}
static int start_print_job(long kib) {
    print_job(kib);
    return 0;
}

/* Runs PROGRAM and takes the port (a claim of its own for MS ms, or lp's print job of MS KiB)
 * just before PROGRAM's first PPCLAIM runs, right after its look at the port; sends PROGRAM
 * `sig_at_claim` as that claim starts. */
static int raced(const char* mode, long ms, int sig_at_claim, char** argv) {
    long long started = now_ms(), ended;
    int sockets[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
    pid_t pid = fork();
    if (pid == 0) {
        int listener = claim_filter();
        if (listener < 0) {
            perror("holder: seccomp");
            _exit(2);
        }
        send_fd(sockets[1], listener);
        close(listener);
        execv(argv[0], argv);
        _exit(127);
    }
    close(sockets[1]);
    int listener = receive_fd(sockets[0]);
    close(sockets[0]);
    const int by_lp = strcmp(mode, "race-lp") == 0;
    /* Its own claim is held in the idle class, so that on one CPU the program always runs
     * before the hold ends whenever it can run: a host so loaded that it stalls the guest's CPU
     * for the whole hold otherwise lets either side go first once it resumes, and the test is of
     * what the program does when it runs, not of which side a stalled emulator picks. A program
     * asleep on the wait list (a claim not cut short) still has the hold end under it. lp's
     * print job keeps its priority: the driver's writes must end within the program's wait. */
    if (!by_lp) {
        struct sched_param idle = {.sched_priority = 0};
        sched_setscheduler(0, SCHED_IDLE, &idle);
    }
    int reached = 0, status = 0, done = 0;
    while (!reached && !done) {
        const int answered = answer_claim(listener, 100, by_lp ? start_print_job : take_port, ms);
        reached = answered > 0;
        if (reached && sig_at_claim) kill(pid, sig_at_claim);
        if (!reached) done = waitpid(pid, &status, answered < 0 ? 0 : WNOHANG) == pid;
    }
    /* The hold ends on time whether or not the program is still waiting; its later claims run
     * as they come. */
    long long until = now_ms() + (by_lp ? 0 : ms);
    while (!done) {
        const long long left = until - now_ms();
        if (held_fd >= 0 && left <= 0) {
            let_go(held_fd, 0);
            held_fd = -1;
        }
        const int answered =
            answer_claim(listener, held_fd >= 0 ? (int)(left > 5 ? 5 : left) : 5, NULL, 0);
        done = waitpid(pid, &status, answered < 0 ? 0 : WNOHANG) == pid;
    }
    ended = now_ms();
    if (held_fd >= 0) let_go(held_fd, until - now_ms());
    close(listener);
    while (wait(NULL) > 0) {
    }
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
    if (argc >= 4 && (strcmp(argv[1], "race") == 0 || strcmp(argv[1], "race-lp") == 0))
        return raced(argv[1], atol(argv[2]), 0, argv + 3);
    if (argc >= 4 && strcmp(argv[1], "stall") == 0) return stalled(atol(argv[2]), argv + 3);
    if (argc >= 5 && strcmp(argv[1], "signal-after") == 0)
        return signal_after(atol(argv[2]), atoi(argv[3]), argv + 4);
    if (argc >= 5 && strcmp(argv[1], "race-signal") == 0)
        return raced(argv[1], atol(argv[2]), atoi(argv[3]), argv + 4);
    if (argc == 2 && strcmp(argv[1], "mark") == 0) {
        int fd = claim(0);
        unsigned char bytes[2] = {0xDE, 0xAD};
        for (int i = 0; i < 2; ++i)
            ioctl(fd, PPWDATA, &bytes[i]);
        let_go(fd, 0);
        return 0;
    }
    fprintf(stderr, "usage: holder hold MS [excl] | race|stall MS PROGRAM ARGS... | race-lp KIB PROGRAM "
                    "ARGS... | race-signal MS "
                    "SIGNAL PROGRAM ARGS... | signal-after MS SIGNAL PROGRAM ARGS... | mark\n");
    return 2;
}
