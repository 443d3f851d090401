#include "platform/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msg/msg.h"
#include "platform/fd_io.h"

namespace {

std::string reason(const char* what, const std::string& path) {
    return std::string(what) + " `" + path + "': " + error_text(errno);
}

int open_for_append(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Read access too, to see how the file ends; a log the user may only write to is appended to
// as it is.
int open_for_row(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    return fd >= 0 || errno != EACCES ? fd : open_for_append(path);
}

// The line end a file of `size` bytes needs before the next row: none when its last line ends
// (or it cannot be read), else the rest of `line_end` (an editor's save without one, a row cut
// short by a process killed in its write).
std::string missing_line_end(int fd, off_t size, const std::string& line_end) {
    char last = '\n';
    if (size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n') return "";
    return last == '\r' ? "\n" : line_end;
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
    int fd = open_for_row(path);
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
    const off_t start = st.st_size;
    const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
    std::string text =
        ok && start == 0 ? header + line : missing_line_end(fd, start, crlf ? "\r\n" : "\n") + line;
    if (ok && (!write_all(fd, text) || fsync(fd) != 0)) {
        error = reason("can't write to the log", path);
        ok = false;
        // A full disk takes part of a row; the next row would be appended onto it. Under the
        // lock nobody else has appended since.
        if (ftruncate(fd, start) != 0 || fsync(fd) != 0)
            error += "; part of the row stays in it: " + std::string(error_text(errno));
    }
    close(fd);
    return ok;
}
