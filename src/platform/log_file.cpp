#include "platform/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msg/msg.h"

namespace {

std::string reason(const char* what, const std::string& path) {
    return std::string(what) + " `" + path + "': " + error_text(errno);
}

int open_for_append(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// One write call per line where the kernel takes it whole; O_APPEND puts each piece at the end.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool log_file_writable(const std::string& path, std::string& error) {
    int fd = open_for_append(path);
    if (fd < 0) {
        error = reason("can't open the log", path);
        return false;
    }
    close(fd);
    return true;
}

bool append_log_line(const std::string& path, const std::string& header, const std::string& line,
                     std::string& error) {
    int fd = open_for_append(path);
    if (fd < 0) {
        error = reason("can't open the log", path);
        return false;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    bool ok = rc == 0;
    if (!ok) error = reason("can't lock the log", path);
    struct stat st {};
    if (ok && fstat(fd, &st) != 0) {
        error = reason("can't look at the log", path);
        ok = false;
    }
    std::string text = ok && st.st_size == 0 ? header + line : line;
    if (ok && (!write_all(fd, text) || fsync(fd) != 0)) {
        error = reason("can't write to the log", path);
        ok = false;
    }
    close(fd);
    return ok;
}
