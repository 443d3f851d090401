#include "platform/spool_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msg/msg.h"
#include "platform/fd_io.h"

namespace {

// Far more than a stopped batch leaves; a file larger than this is no spool of qorp's.
constexpr size_t SPOOL_LIMIT = 64u << 20;

int spool_fd = -1;
std::string spool_path;
// The file ends in the middle of a line (its writer was killed there): the next line starts on
// a line of its own, so the cut one stays the only line that is cut.
bool line_open = false;

std::string reason(const char* what, const std::string& path) {
    return std::string(what) + " `" + path + "': " + error_text(errno);
}

// A run that let go of the file may have removed it after this one opened it: the lock then
// sits on a file nobody else sees, so it opens the name again.
bool open_held(const std::string& path, std::string& error) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = reason("can't open", path);
            return false;
        }
        int rc;
        while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            error = errno == EWOULDBLOCK ? "`" + path + "' is held by another qorp run"
                                         : reason("can't lock", path);
            close(fd);
            return false;
        }
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            spool_fd = fd;
            return true;
        }
        close(fd);
    }
}

} // namespace

bool spool_open(const std::string& path, std::string& text, std::string& error) {
    spool_close();
    if (!open_held(path, error)) return false;
    spool_path = path;
    text.clear();
    if (lseek(spool_fd, 0, SEEK_SET) != 0 || !read_all(spool_fd, text, SPOOL_LIMIT)) {
        error = reason("can't read", path);
        spool_close();
        return false;
    }
    line_open = !text.empty() && text.back() != '\n';
    return true;
}

bool spool_append(const std::string& header, const std::string& line, std::string& error) {
    struct stat st {};
    if (spool_fd < 0) {
        error = "no spool is open";
        return false;
    }
    if (fstat(spool_fd, &st) != 0) {
        error = reason("can't look at", spool_path);
        return false;
    }
    std::string text = st.st_size == 0 ? header + line : (line_open ? "\n" : "") + line;
    if (!write_all(spool_fd, text) || fsync(spool_fd) != 0) {
        error = reason("can't write to", spool_path);
        return false;
    }
    line_open = false;
    return true;
}

bool spool_clear(std::string& error) {
    if (spool_fd < 0) {
        error = "no spool is open";
        return false;
    }
    if (ftruncate(spool_fd, 0) != 0 || fsync(spool_fd) != 0) {
        error = reason("can't empty", spool_path);
        return false;
    }
    line_open = false;
    return true;
}

void spool_close() {
    if (spool_fd < 0) return;
    struct stat st {};
    // Removed while still held, so no other run can have taken it in the meantime.
    if (fstat(spool_fd, &st) == 0 && st.st_size == 0) unlink(spool_path.c_str());
    close(spool_fd);
    spool_fd = -1;
    spool_path.clear();
    line_open = false;
}
