#include "platform/outfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest name part kept from the target in the temporary's name, so that the temporary of
// a target with a name near the file system's limit can still be created.
constexpr size_t TEMP_STEM_MAX = 200;

// A symbolic link is replaced through its target, so that the link stays a link.
std::string resolved_target(const char* name) {
    char buf[PATH_MAX];
    if (realpath(name, buf) != nullptr) return buf;
    return name;
}

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N stands for, or
// -1. Such a name is written through a copy of the descriptor: opening the name would reopen
// the file behind it, truncating it even when standard output was opened to append, and
// replacing it would leave the descriptor on the old, emptied file.
int named_descriptor(const char* name) {
    if (std::strcmp(name, "/dev/stdout") == 0) return 1;
    if (std::strcmp(name, "/dev/stderr") == 0) return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        size_t n = std::strlen(prefix);
        if (std::strncmp(name, prefix, n) != 0) continue;
        const char* digits = name + n;
        size_t count = std::strspn(digits, "0123456789");
        if (count == 0 || count > 9 || digits[count] != '\0') return -1;
        return std::atoi(digits);
    }
    return -1;
}

// Any other link in /dev or /proc (/proc/<pid>/fd/N) leads to something open elsewhere:
// written in place, never replaced.
bool names_open_descriptor(const char* name) {
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char dir[PATH_MAX];
    if (realpath(directory_of(name).c_str(), dir) == nullptr) return false;
    return std::strcmp(dir, "/dev") == 0 || std::strncmp(dir, "/proc/", 6) == 0;
}

FILE* open_descriptor_copy(int fd, const char* fmode) {
    int copy = dup(fd);
    if (copy < 0) return nullptr;
    FILE* stream = fdopen(copy, fmode);
    if (stream == nullptr) {
        int saved = errno;
        ::close(copy);
        errno = saved;
    }
    return stream;
}

mode_t default_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string temp_pattern(const std::string& target) {
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > TEMP_STEM_MAX) base.resize(TEMP_STEM_MAX);
    return dir + "." + base + ".XXXXXX";
}

void close_and_unlink(int fd, const std::string& path) {
    int saved = errno;
    ::close(fd);
    unlink(path.c_str());
    errno = saved;
}

} // namespace

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const char* name, bool binary) {
    abandon();
    if (name[0] == '\0') {
        // No file has an empty name; the temporary beside it would only fail at the rename.
        errno = ENOENT;
        return false;
    }
    const char* fmode = binary ? "wb" : "w";
    if (int fd = named_descriptor(name); fd >= 0) {
        stream_ = open_descriptor_copy(fd, fmode);
        return stream_ != nullptr;
    }
    struct stat st;
    bool exists = stat(name, &st) == 0;
    if ((exists && !S_ISREG(st.st_mode)) || names_open_descriptor(name)) {
        // A pipe or a device cannot be replaced; write it as it is.
        stream_ = std::fopen(name, fmode);
        return stream_ != nullptr;
    }
    // Renaming over a file needs only its directory; a file the user may not write stays
    // protected, as it would be from opening it for writing.
    if (exists && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return false;
    target_ = exists ? resolved_target(name) : std::string(name);
    std::string temp = temp_pattern(target_);
    int fd = mkstemp(temp.data());
    // Also where the file itself is writable but its directory is not: writing it in place
    // would leave it truncated if the write failed part-way, so it is refused instead.
    if (fd < 0) return false;
    if (fchmod(fd, exists ? (st.st_mode & 07777) : default_file_mode()) != 0) {
        close_and_unlink(fd, temp);
        return false;
    }
    // Keeps the owner when root replaces somebody else's file. Others may not give a file
    // away; theirs then belongs to them, as a new file would.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        close_and_unlink(fd, temp);
        return false;
    }
    stream_ = fdopen(fd, fmode);
    if (stream_ == nullptr) {
        close_and_unlink(fd, temp);
        return false;
    }
    temp_ = temp;
    return true;
}

bool OutputFile::commit() {
    if (stream_ == nullptr) {
        errno = EBADF;
        return false;
    }
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int saved = errno;
    if (ok && !temp_.empty() && fsync(fileno(stream_)) != 0) {
        ok = false;
        saved = errno;
    }
    if (std::fclose(stream_) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    stream_ = nullptr;
    if (ok && !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        temp_.clear();
        return true;
    }
    abandon();
    errno = saved;
    return false;
}

void OutputFile::abandon() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        int saved = errno;
        unlink(temp_.c_str());
        temp_.clear();
        errno = saved;
    }
}

namespace {

int first_stdout_error = 0;
bool stdout_was_closed = false;

} // namespace

void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Standard output is held read-only, so that a result written to it fails as the write
        // to a closed descriptor would, instead of vanishing.
        int held = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
        if (fd == 1) stdout_was_closed = true;
    }
}

bool stdout_closed_at_start() {
    return stdout_was_closed;
}

void note_stdout_failure(int error_number) {
    if (first_stdout_error == 0) first_stdout_error = error_number != 0 ? error_number : EIO;
}

int stdout_failure() {
    return first_stdout_error;
}

void reset_stdout_failure() {
    first_stdout_error = 0;
    stdout_was_closed = false;
}
