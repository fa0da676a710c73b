/*
 * Exercises shell_open by letting small shell scripts take the place of the programs it starts,
 * then reading back what they recorded or the error it returns. The fixture builds a private
 * desktop in a temporary folder and points environment variables at it. shell_open copies the
 * process environment for its child, so changing the variables here is enough to steer which
 * handler or program gets picked. Scripts report through one record file, which a test waits for
 * before it reads.
 */
#include "platform/desktop_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

// A script that records what it was given stands in for the browser: it is
// the private desktop's handler of web addresses (what xdg-open uses with a
// display) and $BROWSER (what it uses without one).
class ShellOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time in separate folders.
        dir_ = fs::temp_directory_path() / ("tsr-open-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        record_ = dir_ / "opened.txt";
        fs::path browser = dir_ / "browser";
        // The arguments go to a .tmp file that mv then renames, so the record appears under its
        // final name only when it is complete and a waiting test cannot read half of it.
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record_.string() << ".tmp'\nmv '"
                               << record_.string() << ".tmp' '" << record_.string() << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        fs::create_directories(dir_ / "data" / "applications");
        fs::create_directories(dir_ / "config");
        // The %u in Exec is where the address is put, as a single argument.
        std::ofstream(dir_ / "data" / "applications" / "recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(dir_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n";
        set("BROWSER", browser.string());
        set("XDG_DATA_HOME", (dir_ / "data").string());
        set("XDG_DATA_DIRS", (dir_ / "data").string());
        set("XDG_CONFIG_HOME", (dir_ / "config").string());
        set("XDG_CONFIG_DIRS", (dir_ / "config").string());
        set("XDG_CURRENT_DESKTOP", std::nullopt);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    // A nullopt value removes the variable. The old value is copied into a string before the
    // change, because the pointer from getenv may not survive setenv.
    void set(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    fs::path dir_, record_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ShellOpen, AddressReachesTheBrowserAsOneArgument) {
    const std::string url = "https://example.com/a%20b?c=1&d=2";
    auto r = shell_open(url, "");
    ASSERT_TRUE(r) << r.error();
    // xdg-open is a long shell script: on a busy machine it may still run
    // after shell_open stopped waiting for it.
    (void)tsr::testing::wait_until([&] { return fs::exists(record_); });
    auto got = read_whole_file(record_, 1 << 20);
    ASSERT_TRUE(got.has_value());
    // The script prints one line per argument, so a single line holding the whole address shows
    // that neither the ? nor the & split it.
    EXPECT_EQ(*got, url + "\n");
}

TEST_F(ShellOpen, TheSoundPanelIsTheVolumeControlProgram) {
    // A volume control first on PATH that records how it was started.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "pavucontrol") << "#!/bin/sh\necho \"started $#\" > '" << record_.string() << ".tmp'\nmv '"
                                                << record_.string() << ".tmp' '" << record_.string() << "'\n";
    fs::permissions(dir_ / "bin" / "pavucontrol", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    // The blanks around the name are dropped when the arguments are split, which leaves the one
    // word that selects pavucontrol.
    auto r = shell_open("control.exe", " mmsys.cpl ");
    ASSERT_TRUE(r) << r.error();
    (void)tsr::testing::wait_until([&] { return fs::exists(record_); });
    // $# is the argument count: 0 shows that neither control.exe nor mmsys.cpl is handed on.
    EXPECT_EQ(read_whole_file(record_, 1 << 20).value_or("not started"), "started 0\n");

    // Without it the failure names the program.
    set("PATH", (dir_ / "empty").string());
    // PATH now holds one folder that was not created, so no pavucontrol can be found through it.
    auto missing = shell_open("control.exe", "mmsys.cpl");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("pavucontrol 失败：")) << missing.error();
}

TEST_F(ShellOpen, FailingHelperGivesItsExitCode) {
    // An xdg-open that fails at once, first on PATH.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 4\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto r = shell_open("https://example.com/", "");
    ASSERT_FALSE(r);
    // The script ends well within the 3 s wait, so its exit code 4 follows the prefix as text.
    EXPECT_EQ(r.error(), "xdg-open 失败：4");
}

}  // namespace
}  // namespace tsr::platform
