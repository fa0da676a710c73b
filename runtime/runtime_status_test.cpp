/*
 * Pins down the version parser, the comparison, the JSON status line in both directions and the
 * command line flags. Versions come from literals or from small lambdas standing in as sources, so
 * the results do not depend on a runtime being installed. Most tests walk a table of cases and
 * print the failing input.
 */
#include "common/result.hpp"
#include "runtime/runtime_status.hpp"

#include <gtest/gtest.h>

#include "runtime/webview2.hpp"

namespace tsr {
namespace {

TEST(DottedVersion, ReadsFourPartsOnly) {
    struct Case {
        const char* text;
        std::optional<DottedVersion> want;
    };
    const Case cases[] = {
        {"154.0.0.0", DottedVersion{154, 0, 0, 0}},
        {"  2.50.6.0\t", DottedVersion{2, 50, 6, 0}},
        {"4294967295.1.2.3", DottedVersion{4294967295u, 1, 2, 3}},
        {"4294967296.1.2.3", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1.2.3.+4", DottedVersion{1, 2, 3, 4}},
        {"+1.+2.3.4", DottedVersion{1, 2, 3, 4}},
        {"1.2.3.++4", std::nullopt},
        {"1.2.3.+", std::nullopt},
        {"1.2.+ 3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.4a", std::nullopt},
        {"1.2 .3.4", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"0.0.0.1", DottedVersion{0, 0, 0, 1}},
        {"", std::nullopt},
    };
    // The quotes in the message make leading and trailing blanks visible.
    for (const auto& c : cases) EXPECT_EQ(parse_dotted_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(RuntimeStatus, ComparesPartByPartFromTheLeft) {
    struct Case {
        std::optional<std::string> installed;
        const char* target;
        bool meets;
    };
    const Case cases[] = {
        {"154.0.0.0", "154.0.0.0", true},
        {"153.9.9.9", "154.0.0.0", false},
        {"154.0.0.1", "154.0.0.0", true},
        {"2.50.6.0", "2.40.0.0", true},
        {"2.9.99.0", "2.40.0.0", false},
        {"", "2.40.0.0", false},
        {std::nullopt, "2.40.0.0", false},
        {"3.0.0.0", "not a version", false},
        {"0.0.0.0", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        auto s = runtime_status_from(c.installed, c.target);
        EXPECT_EQ(s.meets_target, c.meets) << c.installed.value_or("<none>") << " vs " << c.target;
        // Both texts must come back unchanged, also when they are empty or no version at all.
        EXPECT_EQ(s.installed_version, c.installed);
        EXPECT_EQ(s.target_version, c.target);
    }
}

TEST(RuntimeStatus, StatusLineIsOneCompactObjectInKeyOrder) {
    // runtime_status_line is expected to end the object with a newline, so a reader can take it as
    // one line.
    EXPECT_EQ(runtime_status_line(runtime_status_from("2.50.6.0", "2.40.0.0")),
              "{\"installedVersion\":\"2.50.6.0\",\"targetVersion\":\"2.40.0.0\",\"meetsTarget\":true}\n");
    EXPECT_EQ(runtime_status_line(runtime_status_from(std::nullopt, "2.40.0.0")),
              "{\"installedVersion\":null,\"targetVersion\":\"2.40.0.0\",\"meetsTarget\":false}\n");
}

// Another of our programs prints the line; the repair window reads it back.
TEST(RuntimeStatus, StatusLineReadsBackOrIsRefused) {
    // The three cases keep a version, null and an empty string apart; null and "" both miss the
    // target but must not turn into each other on the way back.
    for (const auto& status : {runtime_status_from("2.50.6.0", "2.40.0.0"), runtime_status_from(std::nullopt, "2.40.0.0"),
                               runtime_status_from("", "154.0.0.0")})
        EXPECT_EQ(runtime_status_from_text(runtime_status_line(status)), status) << runtime_status_line(status);

    // A missing installedVersion reads as null. meetsTarget is taken as written, not computed
    // again: it stays true here although there is no installed version to compare.
    EXPECT_EQ(runtime_status_from_text(R"({"targetVersion":"1.0.0.0","meetsTarget":true})"),
              (RuntimeStatus{std::nullopt, "1.0.0.0", true}));
    struct Case {
        const char* text;
        const char* error;
    };
    // The expected errors are fragments searched for in the message, enough to show which key or
    // type was refused. The string "true" does not pass for a boolean, nor the number 1 for a
    // version text.
    const Case refused[] = {
        {R"({"installedVersion":null,"targetVersion":"1.0.0.0"})", "missing key \"meetsTarget\" in RuntimeStatus"},
        {R"({"installedVersion":null,"targetVersion":"1.0.0.0","meetsTarget":"true"})", "meetsTarget"},
        {R"({"installedVersion":1,"targetVersion":"1.0.0.0","meetsTarget":true})", "installedVersion"},
        {"[]", "RuntimeStatus"},
        {"", "unexpected end of input"},
    };
    for (const auto& c : refused) {
        auto r = runtime_status_from_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
}

TEST(RuntimeStatus, ABuildWithoutATargetStops) {
    // The installed version is readable here, so the target's error is the sole cause of the stop.
    RuntimeVersionSources sources{[] { return std::optional<std::string>("2.50.6.0"); },
                                  [] { return tsr::Result<std::string>(std::unexpected("no target")); }};
    // The call runs in a child process, and the text is matched against what that process writes
    // to stderr.
    EXPECT_DEATH(read_runtime_status(sources), "no target");
}

TEST(RuntimeCli, FlagsMatchWholeArgumentsWithStatusFirst) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        std::optional<RuntimeCliFlag> want;
    };
    // When several flags are given, rank decides and not position: status beats ensure, and ensure
    // beats repair. A flag must match an entire argument, so "=1", other letter case or a leading
    // blank means no flag.
    const Case cases[] = {
        {{"prog"}, std::nullopt},
        {{"prog", "--repair-webview2", "--webview2-status"}, RuntimeCliFlag::Status},
        {{"prog", "--repair-webview2", "--ensure-webview2"}, RuntimeCliFlag::Ensure},
        {{"prog", "x", "--repair-webview2"}, RuntimeCliFlag::Repair},
        {{"prog", "--webview2-status=1"}, std::nullopt},
        {{"prog", "--WEBVIEW2-STATUS"}, std::nullopt},
        {{"prog", " --webview2-status"}, std::nullopt},
        {{"--webview2-status"}, std::nullopt},  // the program name is not an argument
    };
    for (const auto& c : cases) EXPECT_EQ(runtime_cli_flag(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(RuntimeCli, StatusFlagPrintsTheLineAndSaysItRan) {
    RuntimeVersionSources sources{[] { return std::optional<std::string>("2.50.6.0"); },
                                  [] { return tsr::Result<std::string>("2.40.0.0"); }};
    // The repair flag stands first, yet only the status line may result.
    std::vector<std::string> args{"prog", "--repair-webview2", "--webview2-status"};
    ::testing::internal::CaptureStdout();
    bool ran = handle_runtime_cli(args, sources, RuntimeWindowHost{});
    // Capturing ends before the expectations run, so their failure messages reach the real output.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran);
    EXPECT_EQ(out, "{\"installedVersion\":\"2.50.6.0\",\"targetVersion\":\"2.40.0.0\",\"meetsTarget\":true}\n");

    std::vector<std::string> none{"prog", "--other"};
    // Without a known flag the call reports false, so the caller can tell that nothing was
    // handled.
    EXPECT_FALSE(handle_runtime_cli(none, sources, RuntimeWindowHost{}));
}

}  // namespace
}  // namespace tsr
