#include "platform/desktop_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/atomic_file.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

// xdg-open outside a desktop environment hands web addresses to $BROWSER:
// a script that records what it was given stands in for the browser.
class ShellOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tsr-open-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        record_ = dir_ / "opened.txt";
        fs::path browser = dir_ / "browser";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record_.string() << ".tmp'\nmv '"
                               << record_.string() << ".tmp' '" << record_.string() << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        saved_browser_ = std::getenv("BROWSER") ? std::getenv("BROWSER") : "";
        ::setenv("BROWSER", browser.c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override {
        if (saved_browser_.empty())
            ::unsetenv("BROWSER");
        else
            ::setenv("BROWSER", saved_browser_.c_str(), 1);
        fs::remove_all(dir_);
    }
    fs::path dir_, record_;
    std::string saved_browser_;
};

TEST_F(ShellOpen, AddressReachesTheBrowserAsOneArgument) {
    const std::string url = "https://example.com/a b?c=1&d=$(touch x)";
    auto r = shell_open(url, "");
    ASSERT_TRUE(r) << r.error();
    for (int i = 0; i < 200 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto got = read_whole_file(record_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, url + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ShellOpen, FailingHelperGivesItsExitCode) {
    ::setenv("BROWSER", "false", 1);
    auto r = shell_open("https://example.com/", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("xdg-open 失败：")) << r.error();
}

}  // namespace
}  // namespace tsr::platform
