// The layer check over a small tree of its own: every way of writing an include that the
// compiler takes is read, and only the program's own modules count.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace {

ShellResult check_tree(const std::string& file, const std::string& line) {
    const std::string src = scratch_dir() + "/src";
    for (const char* module : {"cli", "prog", "msg"})
        std::filesystem::create_directories(src + "/" + module);
    write_whole_file(src + "/" + file, line + "\n");
    return run_shell("sh " + shell_quote(QORP_SOURCE_DIR "/tools/check-layers") + " " +
                     shell_quote(src));
}

TEST(CheckLayers, EveryIncludeFormOfAModuleIsRead) {
    struct Case {
        const char* file;
        const char* line;
        bool refused;
    };
    const Case cases[] = {
        {"prog/a.cpp", "#include \"cli/settings.h\"", true},
        {"prog/a.cpp", "#include <cli/settings.h>", true},
        {"prog/a.h", "#  include \"cli/entry.h\"", true},
        {"prog/a.h", "  # include <cli/entry.h>  // the entry", true},
        {"prog/a.cpp", "#include\"cli/batch.h\"", true},
        {"msg/a.cpp", "\t#include \"prog/mode.h\"", true},
        // Downwards, the module's own, and the system's headers pass.
        {"prog/a.cpp", "#include <msg/msg.h>", false},
        {"prog/a.cpp", "#include \"prog/mode.h\"", false},
        {"msg/a.cpp", "#include <sys/ioctl.h>", false},
        {"msg/a.cpp", "#include <cstdio>", false},
        // Not an include at all.
        {"msg/a.cpp", "// #include \"cli/settings.h\" once stood here", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.line);
        ShellResult r = check_tree(c.file, c.line);
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.output;
        if (c.refused) {
            EXPECT_NE(r.output.find("may not use"), std::string::npos) << r.output;
        }
    }
}

// A tree with several includes that point up gets each of them named, not only the first.
TEST(CheckLayers, EveryIncludeThatPointsUpIsNamed) {
    const std::string src = scratch_dir() + "/src";
    for (const char* module : {"cli", "prog", "msg"})
        std::filesystem::create_directories(src + "/" + module);
    const char* files[] = {"msg/a.cpp", "msg/b.cpp", "prog/c.cpp", "prog/d.h"};
    for (const char* file : files)
        write_whole_file(src + "/" + file, "#include \"cli/settings.h\"\n");
    ShellResult r = run_shell("sh " + shell_quote(QORP_SOURCE_DIR "/tools/check-layers") + " " +
                              shell_quote(src));
    EXPECT_EQ(r.status, 1) << r.output;
    for (const char* file : files)
        EXPECT_NE(r.output.find(std::string(file) + " includes cli/settings.h"), std::string::npos)
            << r.output;
}

} // namespace
