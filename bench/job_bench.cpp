// What a whole job costs on a real board, as the virtual board's clock counts it (1 us per port
// access plus every delay, from opening the port to closing it): qorp run as the user starts it,
// writing and verifying the example blinkers and a 2-byte EEPROM file, beside the figures of the
// version that wrote and verified the whole memory.
//
// Usage: job_bench [qorp binary]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

struct Job {
    const char* file; // in examples/, or "sn.eep", made here
    const char* chip; // virtual chip
    const char* option;
    const char* label;
    double old_s;    // the version that wrote and verified the whole memory
    double target_s; // 0: none
};

const Job JOBS[] = {
    {"blink-mega8.hex", "mega8", "", "ATmega8 PAR", 0.28, 0.08},
    {"blink-mega8.hex", "mega8", "-0", "ATmega8 ISP", 4.8, 0.8},
    {"blink-mega8.hex", "mega328P", "", "ATmega328P PAR", 0.96, 0},
    {"blink-mega8.hex", "mega328P", "-0", "ATmega328P ISP", 18.3, 0.8},
    {"blink-tiny13.hex", "tiny85", "", "ATtiny85 HVS", 2.2, 0.3},
    {"blink-tiny13.hex", "tiny13", "", "ATtiny13 HVS", 0.45, 0},
    // The whole-memory version wrote all 128 pages (ISP: 512 bytes) for these.
    {"sn.eep", "mega8", "", "ATmega8 PAR", 1.21, 0},
    {"sn.eep", "mega8", "-0", "ATmega8 ISP", 5.24, 0},
    {"sn.eep", "tiny85", "", "ATtiny85 HVS", 1.12, 0},
};

// The serial number of the user's example: two bytes at 0x10, in one EEPROM page.
const char SERIAL_NUMBER[] = ":020010001234A8\n:00000001FF\n";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    std::string qorp = argc > 1 ? argv[1] : QORP_BINARY;
    std::string examples = std::string(QORP_SOURCE_DIR) + "/examples/";
    char dir_template[] = "/tmp/job_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string work = dir;
    std::ofstream(work + "/sn.eep") << SERIAL_NUMBER;
    std::printf("%-17s %-15s %9s %9s %9s  %s\n", "file", "chip and mode", "before s", "now s",
                "target s", "chip writes");
    int status = 0;
    for (const Job& job : JOBS) {
        std::string file =
            std::string(job.file) == "sn.eep" ? work + "/sn.eep" : examples + job.file;
        std::string trace = work + "/trace";
        std::remove(trace.c_str());
        std::string command = "QORP_SIM=" + std::string(job.chip) + ",trace=" + trace + " '" +
                              qorp + "' " + job.option + " '" + file + "' >/dev/null 2>&1";
        int rc = std::system(command.c_str());
        std::string t = slurp(trace);
        size_t at = t.rfind("time ");
        double seconds = at == std::string::npos ? -1 : std::atof(t.c_str() + at + 5) / 1e6;
        std::string writes = std::to_string(count(t, "chip: flash page")) + " Flash pages, " +
                             std::to_string(count(t, "chip: flash byte")) + " Flash bytes, " +
                             std::to_string(count(t, "chip: eeprom page")) + " EEPROM pages, " +
                             std::to_string(count(t, "chip: eeprom byte")) + " EEPROM bytes";
        bool over = job.target_s > 0 && seconds > job.target_s;
        char before[16] = "-", target[16] = "-";
        if (job.old_s > 0) std::snprintf(before, sizeof before, "%.2f", job.old_s);
        if (job.target_s > 0) std::snprintf(target, sizeof target, "%.2f", job.target_s);
        std::printf("%-17s %-15s %9s %9.3f %9s  %s%s%s\n", job.file, job.label, before, seconds,
                    target, writes.c_str(), rc != 0 ? "  FAILED" : "", over ? "  OVER TARGET" : "");
        if (rc != 0 || over) status = 1;
    }
    std::remove((work + "/sn.eep").c_str());
    std::remove((work + "/trace").c_str());
    rmdir(dir);
    return status;
}
