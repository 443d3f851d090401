// The manual page: it must format without a warning in the formatters Debian's man uses, and
// document exactly the options that `qorp -h' lists.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/e2e.h"

namespace {

const std::string manual = QORP_SOURCE_DIR "/doc/qorp.1";

// "-n <name>" and "--name=<name>" give "-n" and "--name"; "-V, --version" both.
void add_option_names(const std::string& tag, std::set<std::string>* names) {
    std::istringstream items(tag);
    for (std::string item; std::getline(items, item, ',');) {
        size_t start = item.find('-');
        if (start == std::string::npos) continue;
        size_t end = item.find_first_of(" =<[", start);
        names->insert(item.substr(start, end == std::string::npos ? end : end - start));
    }
}

// The option column of the help text: what stands before the description.
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> names;
    std::istringstream in(help);
    bool in_list = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Options:") {
            in_list = true;
            continue;
        }
        if (!in_list) continue;
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) break;
        if (line[start] != '-') continue; // a description carried to the next line
        add_option_names(line.substr(start, line.find("  ", start) - start), &names);
    }
    return names;
}

// The plain text of the page, bold and underlining taken out.
std::string rendered_text() {
    ShellResult r = run_shell("MANWIDTH=80 mandoc -T ascii " + shell_quote(manual));
    EXPECT_EQ(r.status, 0) << r.output;
    std::string text;
    for (char c : r.output) {
        if (c == '\b' && !text.empty())
            text.pop_back();
        else if (c != '\b')
            text += c;
    }
    return text;
}

// The tags of the OPTIONS section's items: the lines indented as a tag, not as its text.
std::set<std::string> manual_options(const std::string& text) {
    std::set<std::string> names;
    std::istringstream in(text);
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            in_section = line == "OPTIONS";
            continue;
        }
        if (in_section && line.rfind("       -", 0) == 0) add_option_names(line, &names);
    }
    return names;
}

} // namespace

TEST(Manual, FormatsWithoutWarnings) {
    for (const std::string command : {"mandoc -T lint -W warning ", "groff -man -ww -z -T utf8 ",
                                      "man --warnings -l -Tutf8 "}) {
        SCOPED_TRACE(command);
        ShellResult r = run_shell(command + shell_quote(manual) + " >/dev/null");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "");
    }
}

TEST(Manual, DocumentsEveryOptionOfTheHelp) {
    RunSpec job;
    job.args = {"-h"};
    RunResult help = run_qorp(job);
    ASSERT_EQ(help.status, 0);
    std::set<std::string> listed = help_options(help.out);
    // The parse itself: a help text it misread would make the comparison pass on nothing.
    for (const char* option : {"-h", "--help", "-n", "--name", "-p", "--port", "-I", "--vpp"})
        ASSERT_EQ(listed.count(option), 1u) << option << " not found in\n" << help.out;

    std::string text = rendered_text();
    std::set<std::string> documented = manual_options(text);
    for (const std::string& option : listed)
        EXPECT_EQ(documented.count(option), 1u) << option << " is not documented in qorp.1";
    for (const std::string& option : documented)
        EXPECT_EQ(listed.count(option), 1u)
            << "qorp.1 documents " << option << ", which qorp -h lacks";
    for (const char* section :
         {"SYNOPSIS", "FILE NAMES", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}
