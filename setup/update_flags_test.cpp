/*
 * Checks the flag parser, the text builder and the folder check with tables of cases, then feeds
 * built text through split_command_line to show that quoting and splitting are inverses for
 * awkward arguments.
 */
#include "setup/update_flags.hpp"

#include <gtest/gtest.h>

namespace tsr::setup {
namespace {

TEST(UpdateFlags, ParsedFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        UpdateFlags want;
    };
    // Wanted values follow the field order pass_through, update, restart, no_shortcuts, so {{},
    // false, true, true} means "/R" and "/NS" without "/UPDATE". In the last row the upper-case
    // word isn't recognised, so reading starts at index 1 and still finds "/UPDATE".
    const Case cases[] = {
        {{"setup"}, {}},
        {{"setup", "/update", "/r"}, {}},  // lower case is no flag
        {{"setup", "/UPDATE", "/UPDATE"}, {{}, true, false, false}},
        {{"setup", "/NS", "/R"}, {{}, false, true, true}},
        {{"setup", "/UPDATE", "/ARGS"}, {{}, true, false, false}},
        {{"setup", "/ARGS", "/UPDATE"}, {{"/UPDATE"}, false, false, false}},
        {{"setup", "/UPDATE", "/R", "/ARGS", "a b", "/NS"}, {{"a b", "/NS"}, true, true, false}},
        // The folder of "--native-install" is never a flag, present or not.
        {{"setup", "--native-install", "/UPDATE", "/R"}, {{}, false, true, false}},
        {{"setup", "--native-install", "/opt/x", "/UPDATE", "/R"}, {{}, true, true, false}},
        {{"setup", "--NATIVE-INSTALL", "/UPDATE"}, {{}, true, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_update_flags(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(UpdateFlags, TextForThePackage) {
    struct Case {
        UpdateFlags flags;
        std::string want;
    };
    const Case cases[] = {
        {{{"x"}, false, true, true}, ""},
        {{{}, true, false, false}, "/UPDATE"},
        {{{}, true, true, true}, "/UPDATE /NS /R"},
        {{{"a", "b c"}, true, true, true}, "/UPDATE /NS /R /ARGS \"a\" \"b c\""},
        {{{""}, true, false, false}, "/UPDATE /ARGS \"\""},
        {{{"x\"y"}, true, false, false}, "/UPDATE /ARGS \"x\\\"y\""},
        {{{"dir\\"}, true, false, false}, "/UPDATE /ARGS \"dir\\\\\""},
        {{{"\\\\\""}, true, false, false}, "/UPDATE /ARGS \"\\\\\\\\\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(build_update_args(c.flags), c.want);
}

TEST(UpdateFlags, SplitReadsBackWhatWasQuoted) {
    // Covers what splitting could lose: an empty argument, blanks and tabs, quotes, backslashes at
    // the end, before a quote and in the middle, and non-ASCII text.
    const std::vector<std::string> args{"", "a b", "x\"y", "dir\\", "\\\\\"", "a\\\\b", "\t", "中文 参数"};
    UpdateFlags f{args, true, true, true};
    auto split = split_command_line(build_update_args(f));
    std::vector<std::string> want{"/UPDATE", "/NS", "/R", "/ARGS"};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(split, want);
    // Leading blanks give no empty argument, three backslashes before a plain letter stay three,
    // and a doubled quote inside quotes yields one literal quote.
    EXPECT_EQ(split_command_line("  a\\\\\\b \"c\"\"d\" e"), (std::vector<std::string>{"a\\\\\\b", "c\"d", "e"}));
}

TEST(UpdateFlags, OnlyAbsoluteFolders) {
    EXPECT_EQ(absolute_dir_argument(std::string("/opt/tessarin-translator/")), "/opt/tessarin-translator/");
    // An updater flag in the folder's place is a flag, not a folder.
    for (auto bad : {"", "opt/x", "./x", "~/x", "/UPDATE", "/R", "/NS", "/ARGS"})
        EXPECT_FALSE(absolute_dir_argument(std::string(bad))) << bad;
    EXPECT_FALSE(absolute_dir_argument(std::nullopt));
}

}  // namespace
}  // namespace tsr::setup
