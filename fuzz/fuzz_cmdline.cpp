// The command line and qorp.cfg as the entry takes them: the input is read as an option file,
// then split at its line ends into command-line words, both through the option table and its
// handlers, and the whole request is checked.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

void quiet_report(const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    fuzz_reset();
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* cfg = fmemopen(text.data(), text.size() == 0 ? 1 : text.size(), "r");
    if (cfg != nullptr) {
        OptionFileWords file_words;
        if (read_option_words(cfg, file_words) == 0)
            parse_options(file_words.count, file_words.words, option_table, OPTION_ENTRIES,
                          quiet_report, file_words.lines);
        std::fclose(cfg);
    }
    std::vector<std::string> words{"qorp"};
    size_t start = 0;
    while (start <= text.size() && words.size() < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (parse_options(static_cast<int>(words.size()), argv.data(), option_table, OPTION_ENTRIES,
                      quiet_report) == 0)
        check_request();
    return 0;
}
