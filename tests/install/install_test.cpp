// The install as users make it: into any prefix with `cmake --install', run by a user who is
// not root, and as a Debian package.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

// What every install holds, below its prefix.
const std::vector<std::string> installed_files = {"bin/qorp",
                                                  "share/qorp/chips.cfg",
                                                  "share/qorp/fuses.cfg",
                                                  "share/man/man1/qorp.1",
                                                  "share/bash-completion/completions/qorp",
                                                  "share/doc/qorp/copyright",
                                                  "share/doc/qorp/changelog.gz",
                                                  "share/qorp/arduino/avr/platform.txt",
                                                  "share/qorp/arduino/avr/boards.txt",
                                                  "share/qorp/arduino/avr/programmers.txt",
                                                  "share/qorp/arduino/avr/ide-run"};

// The same in the Debian package, which holds its manual page compressed.
std::string packaged(const std::string& file) {
    return file.starts_with("share/man/") ? file + ".gz" : file;
}

// `command' as the user nobody when the tests run as root, else as the user running them.
std::string unprivileged(const std::string& command) {
    if (getuid() != 0) return command;
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " + shell_quote(command);
}

// Lets every user reach `dir' through the scratch directories above it.
void open_to_all(const fs::path& dir) {
    for (fs::path p = dir; p != p.root_path() && p != fs::temp_directory_path();
         p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
}

// The installed qorp, run from another directory, finds its chips and fuse bits.
void expect_installed_qorp_runs(const std::string& prefix) {
    std::string qorp = shell_quote(prefix + "/bin/qorp");
    ShellResult r = run_shell(unprivileged("cd / && " + qorp + " -n help"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("Name            ID         Flash  EEPROM   Socket\n", 0), 0u)
        << r.output;
    EXPECT_NE(r.output.find("ATmega328P      1E-95-0F"), std::string::npos);
    r = run_shell(unprivileged("cd / && " + qorp + " -n m8 -f help"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("; ATmega8\n; Low: E1  High: D9\n", 0), 0u) << r.output;
}

// The Arduino IDE platform names the qorp and the run script of the install it came with, and
// reaches the bootloaders of Debian's AVR core.
void expect_arduino_platform_of(const std::string& root, const std::string& prefix) {
    std::string dir = root + "/share/qorp/arduino/avr";
    std::string platform = read_whole_file(dir + "/platform.txt");
    EXPECT_NE(platform.find("\ntools.qorp.path=" + prefix + "/bin\n"), std::string::npos)
        << platform;
    EXPECT_NE(
        platform.find("\ntools.qorp.run.path=" + prefix + "/share/qorp/arduino/avr/ide-run\n"),
        std::string::npos)
        << platform;
    // Where the link leads once the files stand at their prefix.
    fs::path link = fs::read_symlink(dir + "/bootloaders");
    EXPECT_EQ((fs::path(prefix + "/share/qorp/arduino/avr") / link).lexically_normal(),
              "/usr/share/arduino/hardware/arduino/avr/bootloaders");
}

} // namespace

TEST(Install, IntoAnyPrefixForAUserWhoIsNotRoot) {
    std::string prefix = scratch_dir() + "/prefix";
    ShellResult r = run_shell(std::string(QORP_CMAKE) + " --install " +
                              shell_quote(QORP_BUILD_DIR) + " --prefix " + shell_quote(prefix));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const std::string& file : installed_files)
        EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
    open_to_all(prefix);
    expect_installed_qorp_runs(prefix);
    expect_arduino_platform_of(prefix, prefix);
    // man finds the page below the prefix, as it does under ~/.local for a user's own install.
    r = run_shell("MANPATH=" + shell_quote(prefix + "/share/man") + " man -w qorp");
    EXPECT_EQ(r.output, prefix + "/share/man/man1/qorp.1\n");
}

TEST(Install, DebianPackage) {
    std::string dir = scratch_dir();
    ShellResult r = run_shell(std::string(QORP_CPACK) + " -G DEB --config " +
                              shell_quote(std::string(QORP_BUILD_DIR) + "/CPackConfig.cmake") +
                              " -B " + shell_quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << r.output;
    std::string deb = shell_quote(debs[0].string());

    r = run_shell("dpkg-deb --field " + deb + " Package Version Section");
    EXPECT_EQ(r.output, "Package: qorp\nVersion: 0.1.4\nSection: electronics\n");
    // The libraries the binary links, as dpkg-shlibdeps finds them.
    r = run_shell("dpkg-deb --field " + deb + " Depends");
    for (const char* library : {"libc6 (>= ", "libstdc++6 (>= "})
        EXPECT_NE(r.output.find(library), std::string::npos) << r.output;
    r = run_shell("dpkg-deb --contents " + deb);
    for (const std::string& file : installed_files)
        EXPECT_NE(r.output.find(" ./usr/" + packaged(file) + "\n"), std::string::npos)
            << file << " in\n"
            << r.output;

    // Unpacked anywhere, its qorp finds the data that came with it.
    std::string root = dir + "/unpacked";
    ASSERT_EQ(run_shell("dpkg-deb -x " + deb + " " + shell_quote(root)).status, 0);
    // The copyright in the machine-readable format, and a changelog whose latest entry is this
    // version.
    std::string doc = root + "/usr/share/doc/qorp/";
    EXPECT_EQ(
        read_whole_file(doc + "copyright")
            .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
                   0),
        0u);
    r = run_shell("gzip -dc " + shell_quote(doc + "changelog.gz") + " | head -n 1");
    EXPECT_EQ(r.output, "qorp (0.1.4) unstable; urgency=medium\n");
    // Debian's own checks find no error; their warnings and notes are shown.
    r = run_shell("lintian --fail-on error --pedantic --display-info " + deb + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(("\n" + r.output).find("\nE: "), std::string::npos) << r.output;
    std::printf("lintian:\n%s", r.output.c_str());
    open_to_all(root + "/usr");
    expect_installed_qorp_runs(root + "/usr");
    expect_arduino_platform_of(root + "/usr", "/usr");

    // Installed by dpkg into a scratch root, with a database of its own.
    if (getuid() == 0) {
        std::string admin = dir + "/root/var/lib/dpkg";
        fs::create_directories(admin + "/info");
        fs::create_directories(admin + "/updates");
        write_whole_file(admin + "/status", "");
        r = run_shell("dpkg --root=" + shell_quote(dir + "/root") +
                      " --force-depends --force-script-chrootless -i " + deb);
        ASSERT_EQ(r.status, 0) << r.output;
        r = run_shell("dpkg --root=" + shell_quote(dir + "/root") + " -L qorp");
        for (const std::string& file : installed_files)
            EXPECT_NE(r.output.find("/usr/" + packaged(file) + "\n"), std::string::npos) << file;
        EXPECT_TRUE(fs::is_regular_file(dir + "/root/usr/bin/qorp"));
    }
}

// The package check of `make test' and `make demo', with dpkg-query, apt-get, apt-cache and id
// played by scripts: a package is missing when its name is in $MISSING, apt-get logs what it is
// asked (a download finds nothing), and the package lists offer version 1.0 of everything. The
// guest kernel and the Arduino IDE that `test' fetches are in their caches already, but in one
// case.
TEST(Install, SetupStepInstallsWhatIsMissingOrSaysHow) {
    std::string dir = scratch_dir();
    std::string log = dir + "/apt.log";
    write_whole_file(dir + "/bin/dpkg-query",
                     "#!/bin/sh\n"
                     "for pkg; do :; done\n" // the last argument
                     "for p in $MISSING; do [ \"$p\" = \"$pkg\" ] && exit 1; done\n"
                     "printf 'install ok installed'\n");
    write_whole_file(dir + "/bin/apt-get", "#!/bin/sh\necho \"apt-get $*\" >>" + shell_quote(log) +
                                               "\n[ \"$1\" != download ]\n");
    write_whole_file(dir + "/bin/apt-cache",
                     "#!/bin/sh\n"
                     "case $1 in\n"
                     "depends) echo '  Depends: linux-image-6.1.0-1-amd64' ;;\n"
                     "show) echo 'Version: 1.0' ;;\n"
                     "esac\n");
    write_whole_file(dir + "/bin/id", "#!/bin/sh\necho \"$UID_IS\"\n");
    ASSERT_EQ(run_shell("chmod +x " + shell_quote(dir) + "/bin/*").status, 0);
    const std::string ide_cache = dir + "/arduino";
    struct {
        const char* what;
        const char* target;
        const char* missing;
        const char* uid;
        int status;
        std::string output;
        std::string apt;
        bool fetched = true;
    } cases[] = {
        {"nothing missing", "test", "", "0", 0, "", ""},
        {"the IDE not in its cache yet", "test", "", "1000", 0,
         "arduino-ide: fetching arduino 1.0 into " + ide_cache +
             " (for its test; not installed)\n"
             "arduino-ide: apt-get download arduino failed\n"
             "arduino-ide: keeping what the cache holds\n"
             "no Arduino IDE in " +
             ide_cache +
             " (tools/setup-deps test fetches it from the package file)\n"
             "setup-deps: no Arduino IDE to be had; its test will be skipped\n",
         "apt-get download -q=2 arduino=1.0\n", false},
        {"root installs", "test", "gcc-avr srecord libgtest-dev", "0", 0,
         "setup-deps: installing libgtest-dev gcc-avr srecord\n",
         "apt-get -o DPkg::Lock::Timeout=600 update -qq\n"
         "apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends libgtest-dev "
         "gcc-avr srecord\n"},
        {"a user is told the line", "test", "gcc-avr mandoc", "1000", 1,
         "setup-deps: these Debian packages are missing: gcc-avr mandoc\n"
         "Install them as root, then run the command again:\n"
         "    apt-get install -y --no-install-recommends gcc-avr mandoc\n",
         ""},
        // The demo needs only the build tools.
        {"demo without test tools", "demo", "gcc-avr libgtest-dev", "1000", 0, "", ""},
        {"demo without a compiler", "demo", "g++", "1000", 1,
         "setup-deps: these Debian packages are missing: g++\n"
         "Install them as root, then run the command again:\n"
         "    apt-get install -y --no-install-recommends g++\n",
         ""},
    };
    write_whole_file(dir + "/kernel/linux-image-6.1.0-1-amd64_1.0/complete", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log.c_str());
        fs::remove_all(ide_cache);
        if (c.fetched) write_whole_file(ide_cache + "/arduino_1.0/complete", "");
        ShellResult r =
            run_shell("PATH=" + shell_quote(dir + "/bin") +
                      ":$PATH QORP_KERNEL_CACHE=" + shell_quote(dir + "/kernel") +
                      " QORP_ARDUINO_CACHE=" + shell_quote(ide_cache) +
                      " MISSING=" + shell_quote(c.missing) + " UID_IS=" + c.uid + " " +
                      shell_quote(QORP_SOURCE_DIR "/tools/setup-deps") + " " + c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(read_whole_file(log), c.apt);
    }
}

// Each program the build and the tests run comes from a package the setup step names for that
// target, from a package one of those depends on, or from one that every Debian system holds
// (Essential or of priority required, as a minbase root file system has them); else a fresh
// machine would meet it missing only when the build or a test calls it.
TEST(Install, SetupStepNamesThePackagesOfEveryToolRun) {
    std::string dir = scratch_dir();
    // A dpkg-query that finds nothing, so that the step names every package of the target.
    write_whole_file(dir + "/bin/dpkg-query", "#!/bin/sh\nexit 1\n");
    write_whole_file(dir + "/bin/id", "#!/bin/sh\necho 1000\n");
    ASSERT_EQ(run_shell("chmod +x " + shell_quote(dir) + "/bin/*").status, 0);
    struct {
        const char* target;
        std::vector<std::string> tools;
    } cases[] = {
        {"demo", {"cmake", "make", "g++", "pkg-config"}},
        {"test",
         {"cmake",
          "ctest",
          "cpack",
          "make",
          "g++",
          "pkg-config",
          "avr-gcc",
          "avr-objcopy",
          "avr-strip",
          "srec_cat",
          "mandoc",
          "man",
          "groff",
          "script",
          "setpriv",
          "dpkg",
          "dpkg-deb",
          "dpkg-shlibdeps",
          "file",
          "lintian",
          "gzip",
          "bash",
          "arduino-builder",
          "xvfb-run",
          "apt-get",
          "dpkg-architecture"}},
        {"deb", {"cmake", "cpack", "make", "g++", "pkg-config", "dpkg-shlibdeps", "file", "gzip"}},
        {"fuzz", {"cmake", "make", "clang++", "pkg-config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ShellResult r =
            run_shell("PATH=" + shell_quote(dir + "/bin") + ":$PATH " +
                      shell_quote(QORP_SOURCE_DIR "/tools/setup-deps") + " " + c.target);
        ASSERT_EQ(r.status, 1) << r.output;
        const std::string line = "    apt-get install -y ";
        size_t at = r.output.find(line);
        ASSERT_NE(at, std::string::npos) << r.output;
        std::string named = r.output.substr(at + line.size());
        named = named.substr(0, named.find('\n'));
        for (const std::string& tool : c.tools) {
            // The owning package (usr-merged paths are listed under /bin), then whether it is
            // named, pulled in by a named one, or on every system.
            std::string script =
                "p=$(command -v " + tool +
                ") || { echo 'not installed'; exit; }\n"
                "pkg=$( (dpkg -S \"$p\" || dpkg -S \"${p#/usr}\") 2>/dev/null | head -n 1 | "
                "sed 's/[:,].*//')\n"
                "named=' " +
                named +
                " '\n"
                "case $named in *\" $pkg \"*) echo ok; exit ;; esac\n"
                "case $(dpkg-query -W -f='${Essential} ${Priority}' \"$pkg\") in "
                "yes*|*required) echo ok; exit ;; esac\n"
                "for n in $named; do dpkg-query -W -f='${Depends}\\n' \"$n\" 2>/dev/null; done | "
                "tr ',|' '\\n\\n' | sed 's/^ *//; s/[ :].*//' | grep -qx \"$pkg\" && { echo ok; "
                "exit; }\n"
                "echo \"from $pkg, which the list does not name\"\n";
            EXPECT_EQ(run_shell(script).output, "ok\n")
                << tool << " for " << c.target << ": " << named;
        }
    }
}
