// An output file that replaces its target only once it is complete. A regular file (or a
// missing one) is written to a temporary file beside it and renamed over it on commit, keeping
// the target's permissions; anything else (a pipe, a terminal, /dev/stdout) is written directly.
#pragma once

#include <cstdio>
#include <string>

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile(); // abandons what was not committed

    // false with errno set when the file (or its temporary) cannot be created.
    bool open(const char* name, bool binary);
    FILE* stream() const { return stream_; }
    // Flushes, closes and renames into place. false with errno set on any failure; the target
    // is then as it was before.
    bool commit();
    // Closes and removes the temporary file; the target stays as it was.
    void abandon();

  private:
    FILE* stream_ = nullptr;
    std::string target_;
    std::string temp_;
};

// Standard output's first failed write: its error number, 0 while every write went through.
// A writer of results notes it where the write fails, while the error number is still its
// own; the entry reports it once, when the run ends.
void note_stdout_failure(int error_number);
int stdout_failure();
// A descriptor 0, 1 or 2 closed when the process started is held with /dev/null, so that the
// next file opened (the port device, an output file) cannot take it and get the listing meant
// for standard output. Run before anything opens a file.
void hold_standard_descriptors();
// Whether standard output was one of them: anything written to it then fails.
bool stdout_closed_at_start();
// Nothing noted (tests).
void reset_stdout_failure();
