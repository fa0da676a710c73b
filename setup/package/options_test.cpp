/*
 * Feeds argument lists to both parsers and compares the results with hand-written expectations,
 * one table per test. Where whole structs are compared, their defaulted equality covers every
 * field, so a flag switched on by mistake fails a case just as a missing one does.
 */
#include "setup/package/options.hpp"

#include <gtest/gtest.h>

namespace tsr::package {
namespace {

using Args = std::vector<std::string>;

TEST(PackageOptions, WholeArgumentsWithoutRegardToCase) {
    struct Case {
        Args args;
        PackageOptions want;
    };
    // Starts from the defaults and changes only the fields the lambda names, so a case shows just
    // its differences.
    auto with = [](auto f) {
        PackageOptions o;
        f(o);
        return o;
    };
    const Case cases[] = {
        {{"/S", "/WEBVIEWATTEMPTED", "/D=/opt/tessarin-translator"},
         with([](auto& o) { o.silent = o.webview_attempted = true; o.install_dir = "/opt/tessarin-translator"; })},
        {{"/s", "/update", "/ns", "/r", "/p"},
         with([](auto& o) { o.silent = o.update = o.no_shortcuts = o.restart = o.passive = true; })},
        // A folder with slashes switches nothing on ("/R" inside "/Rivals").
        {{"/S", "/D=/home/a/Rivals/Program"}, with([](auto& o) { o.silent = true; o.install_dir = "/home/a/Rivals/Program"; })},
        // Longer arguments are not their prefixes; "/D=" counts only last.
        {{"/Silent", "/Path", "/D=/x", "/NSX"}, PackageOptions{}},
        {{"/d=/with blanks/and \"quotes\""}, with([](auto& o) { o.install_dir = "/with blanks/and \"quotes\""; })},
        {{"/D="}, PackageOptions{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_package_options(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(PackageOptions, ArgsTakesEveryLaterArgumentUnchanged) {
    struct Case {
        Args args;
        std::optional<Args> client_args;
        bool restart;
        std::optional<std::string> dir;
    };
    // The third case has the folder after /ARGS: it is taken off the end first, so the client gets
    // only x. The second and fourth tell an empty list from none.
    const Case cases[] = {
        {{"/R", "/ARGS", "\"a b\"", "c d", "", "/S", "/UPDATE"},
         Args{"\"a b\"", "c d", "", "/S", "/UPDATE"}, true, std::nullopt},
        {{"/R", "/args"}, Args{}, true, std::nullopt},
        {{"/ARGS", "x", "/D=/opt/t"}, Args{"x"}, false, "/opt/t"},
        {{"/R"}, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = parse_package_options(c.args);
        EXPECT_EQ(o.client_args, c.client_args) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.restart, c.restart);
        EXPECT_EQ(o.install_dir, c.dir);
        EXPECT_FALSE(o.silent || o.update) << "options after /ARGS belong to the client";
    }
}

TEST(UninstallOptions, FolderLastAndFlags) {
    struct Case {
        Args args;
        UninstallOptions want;
    };
    // The braces fill silent, passive, update and folder in that order. In the last case "_?=/x"
    // is not at the end, so it counts as an unknown argument and only /S takes effect.
    const Case cases[] = {
        {{"/S", "_?=/opt/tessarin-translator"}, {true, false, false, "/opt/tessarin-translator"}},
        {{"/p", "/Update"}, {false, true, true, std::nullopt}},
        {{"_?=/x", "/S"}, {true, false, false, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uninstall_options(c.args), c.want) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace tsr::package
