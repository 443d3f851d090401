#include "e2e/e2e_chip.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/signals.h"

namespace fs = std::filesystem;

VirtualChip::VirtualChip(std::string model_name, std::string extra_options)
    : model(std::move(model_name)), options(std::move(extra_options)) {
    // scratch_dir() is per test and replaced by each run; the chips of a test live beside it,
    // numbered in the order the test makes them.
    static std::string last_test;
    static int chips_of_test = 0;
    std::string scratch = scratch_dir();
    if (scratch != last_test) {
        last_test = scratch;
        chips_of_test = 0;
    }
    // The process id keeps apart two test runs of the same test on one machine.
    dir = scratch + ".chip" + std::to_string(++chips_of_test) + "." + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
}

VirtualChip::~VirtualChip() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::string VirtualChip::sim_value() const {
    return model + ",state=" + state_path() + (traced ? ",trace=" + trace_path() : "") + options;
}

std::string VirtualChip::trace() const {
    return read_whole_file(trace_path());
}

RunResult VirtualChip::run(std::vector<std::string> args, std::map<std::string, std::string> files,
                           std::string stdin_data) const {
    RunSpec job;
    job.args = std::move(args);
    job.files = std::move(files);
    job.env["QORP_SIM"] = sim_value();
    job.stdin_data = std::move(stdin_data);
    return run_qorp(job);
}

std::vector<uint8_t> blank_image(size_t size) {
    return std::vector<uint8_t>(size, 0xFF);
}

std::vector<uint8_t> patterned_image(size_t size, size_t from, size_t count) {
    std::vector<uint8_t> image = blank_image(size);
    for (size_t i = from; i < from + count && i < size; ++i)
        image[i] = static_cast<uint8_t>(0xCC ^ (i & 0x0F));
    return image;
}

namespace {

std::string hex_line(const std::string& prefix, const std::vector<uint8_t>& bytes,
                     uint8_t checksum) {
    std::string line = prefix;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    std::snprintf(pair, sizeof pair, "%02X", checksum);
    return line + pair + "\n";
}

std::string intel_record(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                               type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return hex_line(":", bytes, static_cast<uint8_t>(-sum));
}

bool all_blank(const std::vector<uint8_t>& image, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (image[i] != 0xFF) return false;
    return true;
}

} // namespace

std::string to_intel_hex(const std::vector<uint8_t>& image) {
    std::string out;
    uint32_t base = 0;
    for (size_t a = 0; a < image.size(); a += 16) {
        size_t n = std::min<size_t>(16, image.size() - a);
        if (all_blank(image, a, n)) continue;
        if ((a >> 16) != base) {
            base = static_cast<uint32_t>(a >> 16);
            out +=
                intel_record(0, 4, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)});
        }
        out += intel_record(static_cast<uint16_t>(a), 0,
                            std::vector<uint8_t>(image.begin() + a, image.begin() + a + n));
    }
    return out + ":00000001FF\n";
}

std::string to_srecords(const std::vector<uint8_t>& image) {
    bool wide = image.size() > 0x10000;
    std::string out = "S00600004844521B\n";
    for (size_t a = 0; a < image.size(); a += 16) {
        size_t n = std::min<size_t>(16, image.size() - a);
        if (all_blank(image, a, n)) continue;
        std::vector<uint8_t> bytes;
        int address_bytes = wide ? 4 : 2;
        bytes.push_back(static_cast<uint8_t>(n + address_bytes + 1));
        for (int i = address_bytes - 1; i >= 0; --i)
            bytes.push_back(static_cast<uint8_t>(a >> (8 * i)));
        bytes.insert(bytes.end(), image.begin() + a, image.begin() + a + n);
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = static_cast<uint8_t>(sum + b);
        out += hex_line(wide ? "S3" : "S1", bytes, static_cast<uint8_t>(~sum));
    }
    return out + "S9030000FC\n";
}

std::string to_binary(const std::vector<uint8_t>& image) {
    return std::string(image.begin(), image.end());
}

std::vector<uint8_t> from_intel_hex(const std::string& text, size_t size) {
    std::vector<uint8_t> image = blank_image(size);
    std::istringstream in(text);
    std::string line;
    uint32_t base = 0;
    auto byte_at = [&](size_t i) {
        return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != ':') continue;
        uint8_t count = byte_at(0);
        uint32_t address = (byte_at(1) << 8) | byte_at(2);
        uint8_t type = byte_at(3);
        if (type == 2) base = ((byte_at(4) << 8) | byte_at(5)) * 16u;
        if (type == 4) base = ((byte_at(4) << 8) | byte_at(5)) * 65536u;
        if (type != 0) continue;
        for (uint8_t i = 0; i < count; ++i)
            if (base + address + i < size) image[base + address + i] = byte_at(4 + i);
    }
    return image;
}

std::map<std::string, std::vector<uint8_t>> fuse_summary(const std::string& text) {
    std::map<std::string, std::vector<uint8_t>> result;
    size_t start = text.find("; Low:");
    if (start == std::string::npos) return result;
    std::istringstream words(text.substr(start + 1, text.find('\n', start) - start - 1));
    std::string word, label;
    while (words >> word) {
        if (word.back() == ':') {
            label = word.substr(0, word.size() - 1);
            result[label];
        } else {
            result[label].push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
        }
    }
    return result;
}

uint64_t port_accesses(const std::string& trace) {
    const size_t at = trace.rfind("\nport accesses ");
    return at == std::string::npos ? 0 : std::stoull(trace.substr(at + 15));
}

uint64_t halfway_through(const std::string& model, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& files) {
    VirtualChip whole(model);
    whole.traced = true;
    RunResult r = whole.run(args, files);
    EXPECT_EQ(0, r.status) << r.err;
    return port_accesses(whole.trace()) / 2;
}

std::string signal_at(int signal_number, uint64_t at) {
    std::string option = signal_name(signal_number);
    for (char& c : option)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "," + option + "=" + std::to_string(at);
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Searched from the end: the traces of long runs run to millions of lines.
std::string last_power_write(const std::string& trace) {
    size_t at = trace.rfind("\nwrite 15 ");
    if (at != std::string::npos)
        ++at;
    else if (trace.rfind("write 15 ", 0) == 0)
        at = 0;
    else
        return "";
    return trace.substr(at, trace.find('\n', at) - at);
}
