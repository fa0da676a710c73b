/*
 * Checks how the client's entry point chooses what to do and in which order it calls its services.
 * The first tests cover the helpers that build and split the relaunch command line and pick an
 * entry mode from the arguments and the admin flag. The later ones run client_main with an
 * EntryRun, whose fake services append to one call log and hand back outcomes the test set
 * beforehand. Comparing the whole log shows both that the expected steps ran in order and that no
 * other logged step ran.
 */
#include "client/entry.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using Args = std::vector<std::string>;

TEST(RelaunchParameters, QuotesOnlyWhatNeedsIt) {
    struct Case {
        Args args;
        const char* text;
    };
    // An argument is put in quotes when it is empty, holds a blank or tab, or holds a quote.
    // Inside quotes, n backslashes before an embedded quote become 2n+1, so two become five, and n
    // at the end become 2n, so that the closing quote is not taken as escaped. Without its quotes
    // an empty argument would be lost when the text is split.
    const Case cases[] = {
        {{}, ""},
        {{"--repair-webview2"}, "--repair-webview2"},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"C:\\dir\\"}, "C:\\dir\\"},                    // no blank: backslashes untouched
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},        // trailing backslash doubled before the quote
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},          // embedded quote
        {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},            // two backslashes and a quote: five and the quote
        {{"a\\\\b c"}, "\"a\\\\b c\""},                  // two backslashes and a letter stay two
        {{"tab\there"}, "\"tab\there\""},
        {{"line\nfeed"}, "line\nfeed"},                  // control characters force nothing
        {{"岚音桥 设置"}, "\"岚音桥 设置\""},
    };
    for (const auto& c : cases) EXPECT_EQ(build_relaunch_parameters(c.args), c.text) << ::testing::PrintToString(c.args);
}

TEST(RelaunchParameters, ReadBackGivesTheSameArguments) {
    // These samples hold what is easily lost on the way back: no arguments against several empty
    // ones, a lone backslash, a backslash last in a quoted argument, and blanks at either end.
    const Args samples[] = {
        {},
        {"--repair-webview2", "x"},
        {"", "", ""},
        {"C:\\my dir\\", "\\\\server\\share\\", "\\"},
        {"a\\\\\"b", "\"", "\\\"", "say \"hi\" \\"},
        {"tab\there", "line\nfeed", "  lead", "trail  "},
        {"岚音桥", "a\\b\\\\c"},
    };
    for (const auto& args : samples)
        EXPECT_EQ(split_relaunch_parameters(build_relaunch_parameters(args)), args) << ::testing::PrintToString(args);
    // A doubled quote inside quotes is one quote; runs of blanks separate once.
    EXPECT_EQ(split_relaunch_parameters("\"a\"\"b\"   c\t\td"), (Args{"a\"b", "c", "d"}));
}

// Element 0 stands for the program name, so first position means index 1. Several rows pair flags
// that compete with each other, which pins the order of the checks and not just the meaning of
// each flag.
TEST(EntryMode, ChecksRunInTheirOrder) {
    struct Case {
        Args args;
        bool admin;
        EntryMode want;
    };
    const Case cases[] = {
        // The status flag anywhere, before the set-up modes and the rights test.
        {{"p", "--setup-vb-cable", "--webview2-status"}, false, EntryMode::PrintRuntimeStatus},
        {{"p", "--repair-webview2", "--webview2-status"}, true, EntryMode::PrintRuntimeStatus},
        // Set-up flags count only in first position, before the rights test.
        {{"p", "--setup-vb-cable"}, false, EntryMode::AudioSetup},
        {{"p", "--setup-tessarin-audio", "--repair-webview2"}, true, EntryMode::AudioSetup},
        {{"p", "x", "--setup-vb-cable"}, true, EntryMode::Application},
        {{"p", "x", "--setup-vb-cable"}, false, EntryMode::RelaunchElevated},
        // Runtime flags take effect only elevated.
        {{"p", "--repair-webview2"}, false, EntryMode::RelaunchElevated},
        {{"p", "--repair-webview2"}, true, EntryMode::RuntimeFlag},
        {{"p", "--ensure-webview2"}, true, EntryMode::RuntimeFlag},
        {{"p", "--Repair-webview2"}, true, EntryMode::Application},
        {{"p"}, true, EntryMode::Application},
        {{"p"}, false, EntryMode::RelaunchElevated},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_entry_mode(c.args, c.admin), c.want) << ::testing::PrintToString(c.args) << " admin=" << c.admin;
}

// Records what the entry did.
struct EntryRun {
    // The defaults describe a start that succeeds: elevated, a runtime above the minimum, and both
    // results holding success. A test changes just the fields its case needs.
    bool admin = true;
    bool audio_setup_runs = true;
    std::optional<std::filesystem::path> exe = "/opt/tessarin/tessarin-client";
    bool elevation_ok = true;
    std::optional<std::string> installed = "2.50.6.0";
    tsr::Result<void> app_result;
    tsr::Result<void> window_result;

    std::vector<std::string> calls;
    std::string parameters;

    // The lambdas capture this, so the EntryRun must outlive the services it hands out; run passes
    // them to a single client_main call.
    EntryServices services() {
        EntryServices s;
        // The plain lookups (admin state, program path, runtime status) leave no log entry, so the
        // log holds actions only.
        s.is_admin = [this] { return admin; };
        s.handle_runtime_cli = [this] { calls.push_back("runtime_cli"); return true; };
        s.run_audio_setup_mode = [this] { calls.push_back("audio_setup"); return audio_setup_runs; };
        s.executable_path = [this] { return exe; };
        s.run_elevated = [this](const std::filesystem::path& p, const std::string& params) {
            calls.push_back("elevate " + p.string());
            parameters = params;
            return elevation_ok;
        };
        s.error_box = [this](std::string_view caption, std::string_view text) {
            calls.push_back("box " + std::string(caption) + ": " + std::string(text));
        };
        s.set_app_user_model_id = [this](std::string_view id) { calls.push_back("id " + std::string(id)); };
        s.read_runtime_status = [this] { return runtime_status_from(installed, "2.40.0.0"); };
        s.run_runtime_window = [this](std::string_view mode) {
            calls.push_back("window " + std::string(mode));
            return window_result;
        };
        s.show_runtime_error = [this](std::string_view t) { calls.push_back("error " + std::string(t)); };
        s.run_app = [this] { calls.push_back("app"); return app_result; };
        return s;
    }
    void run(Args args) { client_main(args, services()); }
};

TEST(ClientMain, StatusFlagNeedsNoRightsAndStartsNothing) {
    EntryRun r;
    r.admin = false;
    // The status flag wins although the set-up flag stands first, and no relaunch is logged
    // despite the missing rights.
    r.run({"p", "--setup-vb-cable", "--webview2-status"});
    EXPECT_EQ(r.calls, (std::vector<std::string>{"runtime_cli"}));
}

TEST(ClientMain, UnelevatedStartRelaunchesWithTheArgumentsAndDoesNothingElse) {
    EntryRun r;
    r.admin = false;
    r.run({"p", "--repair-webview2", "my file"});
    EXPECT_EQ(r.calls, (std::vector<std::string>{"elevate /opt/tessarin/tessarin-client"}));
    // The program name is left out of the parameters, and the argument with a blank is quoted so
    // that the elevated copy reads it as one.
    EXPECT_EQ(r.parameters, "--repair-webview2 \"my file\"");
}

TEST(ClientMain, RefusedElevationShowsTheBoxAndAMissingPathShowsNothing) {
    EntryRun refused;
    refused.admin = false;
    refused.elevation_ok = false;
    refused.run({"p"});
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"elevate /opt/tessarin/tessarin-client",
                                                        "box 岚音桥: 岚音桥需要管理员权限才能运行。"}));
    EXPECT_EQ(refused.parameters, "");

    EntryRun no_path;
    no_path.admin = false;
    // Without a program path there is nothing to relaunch, so the run ends with neither an
    // elevation attempt nor a box.
    no_path.exe.reset();
    no_path.run({"p"});
    EXPECT_TRUE(no_path.calls.empty());
}

TEST(ClientMain, SetUpModeInFirstPositionOnly) {
    EntryRun first;
    first.run({"p", "--setup-vb-cable"});
    // The absent application id shows that set-up mode finishes before the id is set.
    EXPECT_EQ(first.calls, (std::vector<std::string>{"audio_setup"}));

    EntryRun second;
    second.run({"p", "x", "--setup-vb-cable"});
    EXPECT_EQ(second.calls, (std::vector<std::string>{"id games.tessarin.client", "app"}));
}

TEST(ClientMain, ElevatedRuntimeFlagRunsAfterTheApplicationId) {
    EntryRun r;
    r.run({"p", "--repair-webview2"});
    EXPECT_EQ(r.calls, (std::vector<std::string>{"id games.tessarin.client", "runtime_cli"}));
}

TEST(ClientMain, RuntimeAndApplicationFailuresPickTheirDialog) {
    struct Case {
        std::optional<std::string> installed;
        tsr::Result<void> app;
        tsr::Result<void> window;
        std::vector<std::string> tail;  // what follows the application id
    };
    // The failure text decides the dialog. One that contains the web view creation failure, even
    // after a prefix such as "shell: ", leads to the start-up window, while the set-up hook
    // failure is shown as an error with its own text appended. If the start-up window itself
    // fails, its message is shown as an error.
    const Case cases[] = {
        // Below the minimum still starts.
        {"2.9.0.0", {}, {}, {"app"}},
        // No runtime at all: the start-up window instead of the application.
        {std::nullopt, {}, {}, {"window startup"}},
        {std::nullopt, {}, std::unexpected("w failed"), {"window startup", "error w failed"}},
        // A web view that cannot be made, after other words.
        {"2.50.6.0", std::unexpected("shell: failed to create webview: gone"), {}, {"app", "window startup"}},
        {"2.50.6.0", std::unexpected("error encountered during setup hook: tray"), {},
         {"app", "error 软件未能启动：error encountered during setup hook: tray"}},
    };
    for (const auto& c : cases) {
        EntryRun r;
        r.installed = c.installed;
        r.app_result = c.app;
        r.window_result = c.window;
        r.run({"p"});
        std::vector<std::string> want{"id games.tessarin.client"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.calls, want);
    }
}

}  // namespace
}  // namespace tsr
