#include "platform/outfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A symbolic link is replaced through its target, so that the link stays a link.
std::string resolved_target(const char* name) {
    char buf[PATH_MAX];
    if (realpath(name, buf) != nullptr) return buf;
    return name;
}

mode_t default_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const char* name, bool binary) {
    abandon();
    const char* fmode = binary ? "wb" : "w";
    struct stat st;
    bool exists = stat(name, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A pipe or a device cannot be replaced; write it as it is.
        stream_ = std::fopen(name, fmode);
        return stream_ != nullptr;
    }
    target_ = exists ? resolved_target(name) : std::string(name);
    temp_ = target_ + ".XXXXXX";
    int fd = mkstemp(temp_.data());
    if (fd < 0) {
        temp_.clear();
        return false;
    }
    if (fchmod(fd, exists ? (st.st_mode & 07777) : default_file_mode()) != 0) {
        int saved = errno;
        ::close(fd);
        unlink(temp_.c_str());
        temp_.clear();
        errno = saved;
        return false;
    }
    stream_ = fdopen(fd, fmode);
    if (stream_ == nullptr) {
        int saved = errno;
        ::close(fd);
        unlink(temp_.c_str());
        temp_.clear();
        errno = saved;
        return false;
    }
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
        unlink(temp_.c_str());
        temp_.clear();
    }
}
