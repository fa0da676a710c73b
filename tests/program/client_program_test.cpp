// The built tessarin-client as a program, in folders of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the built client as a separate process and judges it by what can be seen from outside:
// exit code, output, log file, windows on the display and loopback replies. The cases cover the
// status flag, the relaunch with administrator rights, a second launch, the main window's commands
// and a start that must fail. A scripted pkexec placed first in PATH records how the client calls
// it, and xdotool finds and hides windows, so the tests that need a display are skipped without
// one. Each test makes a ClientHome of its own, and a missing log file serves as proof that the
// application did not start.
bool have_display_tools() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && command_output({"sh", "-c", "command -v xdotool"}).has_value();
}

// Windows of a process on the display, visible ones only when asked.
std::vector<std::string> windows_of(pid_t pid, bool visible_only) {
    std::vector<std::string> args{"xdotool", "search"};
    if (visible_only) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--pid", std::to_string(pid), "--name", "^岚音桥"});
    auto out = command_output(args);
    std::vector<std::string> ids;
    // A search that fails counts as no windows, which lets callers simply poll until the list
    // changes.
    if (!out) return ids;
    std::stringstream ss(*out);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// A stand-in for pkexec that writes its arguments (NUL-separated) to a file
// and ends with a chosen code.
struct FakePkexec {
    explicit FakePkexec(ClientHome& home, int code) {
        const fs::path bin = home.root() / "bin";
        fs::create_directories(bin);
        record = home.root() / "pkexec-args";
        const fs::path script = bin / "pkexec";
        // printf puts a NUL after each argument, so empty ones and ones with spaces survive. The
        // stream is a temporary, closed at the end of this statement, so the script is complete
        // before it is made executable.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$TSR_FAKE_PKEXEC_RECORD\"\nexit " << code << "\n";
        fs::permissions(script, fs::perms::owner_all);
        home.env["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        home.env["TSR_FAKE_PKEXEC_RECORD"] = record.string();
        // Makes the client see itself as not elevated, which is what leads it to pkexec.
        home.env["TESSARIN_TEST_ADMIN"] = "0";
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::string raw = read_text(record);
        std::size_t start = 0;
        // Relies on the NUL that ends each argument: "a", NUL, NUL, "b", NUL gives "a", an empty
        // string and "b".
        while (start < raw.size()) {
            std::size_t nul = raw.find('\0', start);
            out.push_back(raw.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
    fs::path record;
};

// The flag must win in second place too, even after a flag that would otherwise start a set-up or
// a repair.
TEST(ClientProgram, StatusFlagPrintsOneCompactLineAndStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--webview2-status"},
        {"--setup-vb-cable", "--webview2-status"},
        {"--repair-webview2", "--webview2-status"},
    };
    // regex_match has to cover the whole output, so a second line, a space after a comma or a
    // missing newline fails.
    const std::regex line(
        R"(\{"installedVersion":"\d+\.\d+\.\d+\.\d+","targetVersion":"\d+\.\d+\.\d+\.\d+","meetsTarget":(true|false)\}\n)");
    for (const auto& args : cases) {
        ClientHome home;
        home.env["TESSARIN_TEST_ADMIN"] = "0";  // no rights needed
        auto p = ClientProcess::start(home, args);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->wait(), 0) << ::testing::PrintToString(args) << p->err();
        EXPECT_TRUE(std::regex_match(p->out(), line)) << p->out();
        EXPECT_FALSE(fs::exists(home.log_file())) << "the application started";
    }
}

TEST(ClientProgram, UnelevatedStartRelaunchesThroughPkexecWithItsArguments) {
    ClientHome home;
    FakePkexec pkexec(home, 0);
    // A space, an empty argument and a trailing backslash are what careless quoting would split,
    // drop or alter.
    auto p = ClientProcess::start(home, {"--repair-webview2", "a b", "", "tail\\"});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->wait(), 0) << p->err();
    auto args = pkexec.args();
    // Checked first, because args.end() - 5 below needs at least five entries.
    ASSERT_GE(args.size(), 5u) << ::testing::PrintToString(args);
    EXPECT_EQ(args.front(), "/usr/bin/env");
    // The last five are the program's path and its four arguments. What stands between env and
    // them is left open.
    const std::vector<std::string> tail(args.end() - 5, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{fs::canonical(client_program()).string(), "--repair-webview2", "a b", "",
                                              "tail\\"}));
    EXPECT_FALSE(fs::exists(home.log_file())) << "the unelevated copy started the application";
}

TEST(ClientProgram, RefusedElevationShowsTheAdministratorBox) {
    if (!have_display_tools()) GTEST_SKIP() << "no display";
    ClientHome home;
    // pkexec ends with 126 when the user dismisses its dialog.
    FakePkexec pkexec(home, 126);
    auto p = ClientProcess::start(home, {});
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(wait_until([&] { return !windows_of(p->pid(), true).empty(); })) << p->err();
    // The box waits for an answer that nobody gives here, so the client must still be running and
    // is then killed.
    EXPECT_TRUE(p->running());
    p->kill_now();
    EXPECT_FALSE(fs::exists(home.log_file()));
}

TEST(ClientProgram, StartShowsTheMainWindowAndASecondLaunchCallsItForward) {
    if (!have_display_tools()) GTEST_SKIP() << "no display";
    ClientHome home;
    auto first = ClientProcess::start(home, {}, "first");
    ASSERT_TRUE(first) << first.error();
    // The log line shows that the application itself is up, before any window is looked for.
    ASSERT_TRUE(wait_until([&] { return read_text(home.log_file()).find(" application_started ") != std::string::npos; },
                           20s))
        << first->err();
    // The settings are read (and saved the first time) right after the line.
    EXPECT_TRUE(wait_until([&] { return fs::exists(home.storage_folder() / "settings.json"); }));
    std::vector<std::string> shown;
    ASSERT_TRUE(wait_until([&] { return !(shown = windows_of(first->pid(), true)).empty(); })) << first->err();

    // Take the window off the screen behind the program's back; the second
    // launch must bring it back and end.
    // The window found may be replaced while the program settles its look
    // (a new visual means a new X window): unmap whatever is shown until
    // nothing is.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& id : windows_of(first->pid(), true))
                (void)command_output({"xdotool", "windowunmap", "--sync", id});
            // Searches again after unmapping, so a window that replaced the first one is caught in
            // the next round.
            return windows_of(first->pid(), true).empty();
        },
        10s));
    // The second process must end with 0 by itself, while the first stays alive and shows its
    // window again.
    auto second = ClientProcess::start(home, {"--some-flag"}, "second");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    EXPECT_TRUE(wait_until([&] { return !windows_of(first->pid(), true).empty(); }));
    EXPECT_TRUE(first->running());
}

TEST(ClientProgram, LoopbackBootstrapAndMainWindowCommandsThenQuitEndsWithZero) {
    ClientHome home;
    const fs::path info_file = home.root() / "loopback.json";
    home.env["TESSARIN_LOOPBACK_INFO"] = info_file.string();
    auto p = ClientProcess::start(home, {});
    ASSERT_TRUE(p) << p.error();
    auto info = wait_loopback_info(info_file, 30s);
    ASSERT_TRUE(info) << info.error() << p->err();
    auto page = LoopbackPage::connect(*info, "main");
    ASSERT_TRUE(page) << page.error();

    auto reply = (*page)->reply((*page)->send("bootstrap"));
    ASSERT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
    // A reference into reply, which therefore has to outlive the checks below.
    const ordered_json& boot = (*reply)["ok"];
    std::vector<std::string> keys;
    // ordered_json keeps the order of the text, so this pins the order of the keys as well as
    // their names.
    for (auto it = boot.begin(); it != boot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"edition", "brandName", "config", "settings", "session", "audioDevices",
                                              "outputAudioDevices", "cable", "translation"}));
    EXPECT_EQ(boot["edition"], "normal");
    EXPECT_EQ(boot["brandName"], "岚音桥");
    EXPECT_EQ(boot["config"].begin().key(), "testBuild");

    struct Call {
        const char* cmd;
        json args;
        std::optional<std::string> err;  // nullopt: success
    };
    // The minimum size is checked only when it is enabled: 0 × 600 is refused with enabled true,
    // while 0 × 0 passes with false. A missing height is refused even then.
    const Call calls[] = {
        {"set_main_window_reveal", {{"width", 400}, {"height", 580}}, std::nullopt},
        {"set_main_window_reveal", {{"width", 0}, {"height", 580}}, "invalid main window reveal size"},
        {"set_main_window_minimum_content_size", {{"enabled", true}, {"width", 0}, {"height", 600}},
         "invalid main window minimum size"},
        {"set_main_window_minimum_content_size", {{"enabled", false}, {"width", 0}, {"height", 0}}, std::nullopt},
        {"set_main_window_minimum_content_size", {{"enabled", false}, {"width", 0}},
         "command set_main_window_minimum_content_size missing required key height"},
        {"set_main_window_opaque", {{"opaque", true}}, std::nullopt},
        {"settle_main_window_webview", json::object(), std::nullopt},
        {"webview_runtime_status", json::object(), std::nullopt},
    };
    for (const auto& c : calls) {
        auto r = (*page)->reply((*page)->send(c.cmd, c.args));
        ASSERT_TRUE(r) << c.cmd << "\n" << p->err();
        // A success has no err key, so value() gives an empty string and the comparison fails with
        // the whole reply shown.
        if (c.err) EXPECT_EQ(r->value("err", ""), *c.err) << c.cmd << " " << r->dump();
        else EXPECT_TRUE(r->contains("ok")) << c.cmd << " " << r->dump();
    }

    (*page)->send("quit_app");
    EXPECT_EQ(p->wait(20s), 0) << p->err();
}

// A runtime folder whose path leaves no room for the instance socket's name
// (a socket's path holds 107 bytes) ends the start at once, with the reason
// on the error output and in the log, and a code that is not 0; no page is
// served.
TEST(ClientProgram, ARuntimeFolderTooLongForTheInstanceSocketEndsTheStartWithItsReason) {
    ClientHome home;
    fs::path runtime = home.runtime_dir();
    // The socket's name with its slash takes 27 bytes, so the loop runs until the folder's path
    // has at least 85. Each round adds 18: a path of 60 grows to 78, still short at 105 in total,
    // then to 96, which gives 123.
    while (runtime.string().size() + std::string("/games.tessarin.client.sock").size() < 112)
        runtime /= "deeper-and-deeper";
    fs::create_directories(runtime);
    // Goes from the deepest folder up to the original runtime folder, since a runtime folder has
    // to be private to its user and create_directories applies the umask instead.
    for (fs::path p = runtime; p != home.runtime_dir().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    home.env["XDG_RUNTIME_DIR"] = runtime.string();
    const fs::path info_file = home.root() / "loopback.json";
    home.env["TESSARIN_LOOPBACK_INFO"] = info_file.string();
    auto p = ClientProcess::start(home, {});
    ASSERT_TRUE(p) << p.error();
    const auto code = p->wait(kPatience);
    // Tells a client that hangs from one that ends with the wrong code.
    ASSERT_TRUE(code.has_value()) << "the client did not end: " << p->err();
    EXPECT_NE(*code, 0);
    const std::string reason = "is too long for the instance socket";
    // The error output must name the folder together with the reason; in the log the reason alone
    // is enough.
    EXPECT_NE(p->err().find(runtime.string() + " " + reason), std::string::npos) << p->err();
    EXPECT_NE(read_text(home.log_file()).find(reason), std::string::npos) << read_text(home.log_file());
    // The client writes this file for pages to connect by, so its absence shows that none was
    // served.
    EXPECT_FALSE(fs::exists(info_file));
}

}  // namespace
}  // namespace tsr::testing
