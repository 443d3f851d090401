#include "platform/counter_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msg/msg.h"
#include "platform/fd_io.h"

namespace {

// Closes the descriptor (and so lets go of its lock) on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

bool decimal(const std::string& text, size_t& pos, uint64_t& value) {
    size_t begin = pos;
    uint64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        unsigned digit = static_cast<unsigned>(text[pos] - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
        ++pos;
    }
    value = v;
    return pos > begin;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string reason(const char* what, const std::string& path) {
    return std::string(what) + " `" + path + "': " + error_text(errno);
}

// Opens the file and locks it. Another process may have renamed a new file over the path
// while this one waited for the lock; the lock then sits on the old file, so it tries again.
bool open_locked(const std::string& path, Descriptor& file, std::string& error) {
    for (;;) {
        file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (file.fd < 0) {
            error = reason("can't open the serial number file", path);
            return false;
        }
        int rc;
        while ((rc = flock(file.fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            error = reason("can't lock the serial number file", path);
            return false;
        }
        struct stat held {
        }, named{};
        if (fstat(file.fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            return true;
        close(file.fd);
        file.fd = -1;
    }
}

// The new text goes into a file beside the counter and is synced before it is renamed over
// it, and the directory after: a crash leaves either the old number or the new one, never
// a half-written file, and never the old number once a chip may have been given it.
bool replace(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
    const std::string temp = path + ".new";
    Descriptor out;
    out.fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out.fd < 0) {
        error = reason("can't create", temp);
        return false;
    }
    if (!write_all(out.fd, text) || fsync(out.fd) != 0) {
        error = reason("can't write", temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = reason("can't rename the new serial number file over", path);
        unlink(temp.c_str());
        return false;
    }
    Descriptor dir;
    dir.fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0 || fsync(dir.fd) != 0) {
        error = reason("can't sync the directory of", path);
        return false;
    }
    return true;
}

} // namespace

std::string counter_text(uint64_t next, uint64_t step) {
    std::string text = std::to_string(next);
    if (step != 1) text += " step=" + std::to_string(step);
    return text + "\n";
}

bool parse_counter_text(const std::string& text, uint64_t& next, uint64_t& step) {
    size_t pos = 0;
    uint64_t n = 0, s = 1;
    if (!decimal(text, pos, n)) return false;
    if (text.compare(pos, 6, " step=") == 0) {
        pos += 6;
        if (!decimal(text, pos, s) || s == 0) return false;
    }
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (pos != text.size()) return false;
    next = n;
    step = s;
    return true;
}

CounterResult take_counter_number(const std::string& path, const CounterStart& start,
                                  uint64_t limit, uint64_t& number, std::string& error) {
    Descriptor file;
    if (!open_locked(path, file, error)) return COUNTER_FAILED;
    std::string text;
    if (!read_all(file.fd, text, 4096)) {
        error = reason("can't read the serial number file", path);
        return COUNTER_FAILED;
    }
    // An empty file is one just created here, or by a process killed before its first rename.
    uint64_t next = start.start, step = start.step;
    if (!text.empty() && !parse_counter_text(text, next, step)) {
        error = "`" + path + "' holds no serial number (the next number as decimal digits, " +
                "optionally followed by ` step=N')";
        return COUNTER_FAILED;
    }
    if (next > limit) {
        error = "serial number " + std::to_string(next) + " from `" + path +
                "' does not fit its place (at most " + std::to_string(limit) + ")";
        return COUNTER_TOO_LARGE;
    }
    if (next > UINT64_MAX - step) {
        error = "`" + path + "': the serial numbers have run out";
        return COUNTER_FAILED;
    }
    struct stat st {};
    mode_t mode = fstat(file.fd, &st) == 0 ? st.st_mode : 0644;
    if (!replace(path, counter_text(next + step, step), mode, error)) return COUNTER_FAILED;
    number = next;
    return COUNTER_TAKEN;
}
