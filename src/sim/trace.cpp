#include "sim/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

SimTrace::~SimTrace() {
    if (file_ != nullptr) std::fclose(file_);
}

bool SimTrace::open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        error = "can't create trace file `" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

void SimTrace::line(const char* format, ...) {
    if (file_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
    std::fputc('\n', file_);
}

void SimTrace::finish(uint64_t now_us, uint64_t accesses, uint64_t violations) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "timing violations %llu\n", static_cast<unsigned long long>(violations));
    std::fprintf(file_, "port accesses %llu\n", static_cast<unsigned long long>(accesses));
    std::fprintf(file_, "time %llu us\n", static_cast<unsigned long long>(now_us));
    std::fclose(file_);
    file_ = nullptr;
}
