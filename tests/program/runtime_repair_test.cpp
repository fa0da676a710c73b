// The client's "--repair-webview2": the repair window on the display, its
// worker with a scripted package manager, and who removes the tool folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/client_process.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that gives each test a private home whose package manager is a shell script. A test
// starts the client with home_.env, follows the worker through events.jsonl in the tool folder and
// works the window with xdotool. Entries a test adds to home_.env must be there before the client
// starts.
class RuntimeRepairOnX11Display : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        // A skip here also leaves out the test body, so no test runs with the paths below unset.
        if (!d || !*d || !command_output({"sh", "-c", "command -v xdotool"})) GTEST_SKIP() << "no display";
        // The worker runs only a package manager that is root's own.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        temp_ = home_.root() / "tmp";
        fs::create_directories(temp_);
        fs::create_directories(home_.root() / "programdata");
        home_.env["TESSARIN_TEMP"] = temp_.string();
        home_.env["TESSARIN_PROGRAMDATA"] = (home_.root() / "programdata").string();
        release_ = home_.root() / "release-install";
        // The script appends its arguments as one line per call, so the file shows both which
        // calls came and in what order. It holds only for "install", with TSR_HOLD non-empty, and
        // until release_ exists.
        const fs::path updater = home_.root() / "apt-get";
        // "install" waits for the test when asked to.
        std::ofstream(updater) << "#!/bin/sh\necho \"$@\" >> '" << (home_.root() / "updater-args").string() << "'\n"
                               << "if [ \"$1\" = install ]; then while [ -n \"$TSR_HOLD\" ] && [ ! -e '"
                               << release_.string() << "' ]; do sleep 0.05; done; fi\nexit 0\n";
        // Mode 0755. The temporary stream above closed at the end of its statement, so the script
        // is complete and no longer open for writing when it is run.
        fs::permissions(updater, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        home_.env["TESSARIN_RUNTIME_UPDATER"] = updater.string();
    }

    // Empty until the folder exists, so callers poll it. The first match is enough because temp_
    // is new for each test.
    std::optional<fs::path> tool_folder() {
        for (const auto& e : fs::directory_iterator(temp_))
            if (e.path().filename().string().starts_with("tessarin-runtime-")) return e.path();
        return std::nullopt;
    }

    // Joins the phases in file order, each followed by a space, which is why the expected strings
    // end in one. In {"phase":"checking"} the key is found at 1, the value starts at 1 + 9 = 10
    // and its closing quote is at 18, giving 8 characters.
    std::string phases(const fs::path& dir) {
        std::string out;
        std::stringstream ss(read_text(dir / "events.jsonl"));
        for (std::string line; std::getline(ss, line);) {
            auto at = line.find("\"phase\":\"");
            if (at == std::string::npos) continue;
            at += 9;
            out += line.substr(at, line.find('"', at) - at) + " ";
        }
        return out;
    }

    std::optional<std::string> repair_window() {
        auto out = command_output({"xdotool", "search", "--onlyvisible", "--name", "^岚音桥 · 运行环境$"});
        if (!out || out->empty()) return std::nullopt;
        // xdotool prints one window id per line; the first is kept, or the whole text if there is
        // no line break.
        return out->substr(0, out->find('\n'));
    }

    // The close glyph in the window's top right corner.
    void click_close(const std::string& window) {
        ASSERT_TRUE(command_output({"xdotool", "mousemove", "--window", window, "559", "38", "click", "1"}));
    }

    ClientHome home_;
    fs::path temp_, release_;
};

TEST_F(RuntimeRepairOnX11Display, RepairRunsTheUpdaterAndClosingEndsTheClient) {
    auto client = ClientProcess::start(home_, {"--repair-webview2"}, "repair");
    ASSERT_TRUE(client.has_value()) << client.error();
    std::optional<fs::path> dir;
    ASSERT_TRUE(wait_until([&] { return (dir = tool_folder()).has_value(); }));
    // The folder is made first, then filled.
    EXPECT_TRUE(wait_until([&] { return fs::exists(*dir / "app_icon.png"); }));
    // The text grows with each event, so polling can miss the shorter states and still meet this
    // one.
    ASSERT_TRUE(wait_until([&] { return phases(*dir) == "checking installing finished "; })) << phases(*dir);
    EXPECT_EQ(read_text(home_.root() / "updater-args"), "update\ninstall --yes --reinstall libwebkit2gtk-4.1-0\n");
    std::optional<std::string> window;
    ASSERT_TRUE(wait_until([&] { return (window = repair_window()).has_value(); }));
    // The host's own status check after "finished" has answered by now.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(client->running()) << "the client waits for its window";
    click_close(*window);
    EXPECT_EQ(client->wait(10s), 0) << client->err();
    EXPECT_FALSE(fs::exists(*dir)) << "the window removes the folder when no worker runs";
}

TEST_F(RuntimeRepairOnX11Display, ClosedWhileUpdatingLeavesTheFolderToTheWorker) {
    // Without the hold, "checking installing " could pass between two polls.
    home_.env["TSR_HOLD"] = "1";
    auto client = ClientProcess::start(home_, {"--repair-webview2"}, "repair-detach");
    ASSERT_TRUE(client.has_value()) << client.error();
    std::optional<fs::path> dir;
    ASSERT_TRUE(wait_until([&] { return (dir = tool_folder()).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return phases(*dir) == "checking installing "; })) << phases(*dir);
    std::optional<std::string> window;
    ASSERT_TRUE(wait_until([&] { return (window = repair_window()).has_value(); }));
    click_close(*window);
    EXPECT_EQ(client->wait(10s), 0) << client->err();
    // Both checks on the folder come before release_ is written, since the worker may delete it at
    // any moment after that.
    EXPECT_EQ(read_text(*dir / "detach"), "stop waiting");
    EXPECT_TRUE(fs::exists(*dir)) << "kept while the worker runs";
    // The package manager finishes; the worker, told to detach, removes the folder.
    std::ofstream(release_) << "go";
    // Polled, because the worker outlives the client that has already exited.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(*dir); }));
}

}  // namespace
}  // namespace tsr::testing
