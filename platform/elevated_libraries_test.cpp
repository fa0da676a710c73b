#include "platform/elevated_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace tsr::platform {
namespace {

// What was set for the libraries is theirs alone: the user's programs, and
// those that outlive this process, get every such variable as it was given,
// an unset one unset, and everything else as it is.
TEST(ElevatedLibraries, ProgramsOfTheUserGetTheVariablesAsTheyWereGiven) {
    ::setenv("TSR_TEST_GIVEN", "/home/u/.Xauthority", 1);
    ::unsetenv("TSR_TEST_UNSET");
    set_for_libraries("TSR_TEST_GIVEN", std::string("/proc/1/fd/3"));
    set_for_libraries("TSR_TEST_UNSET", std::string("memory"));
    // A second change keeps the first original.
    set_for_libraries("TSR_TEST_GIVEN", std::string("/proc/1/fd/4"));
    EXPECT_STREQ(std::getenv("TSR_TEST_GIVEN"), "/proc/1/fd/4");
    EXPECT_STREQ(std::getenv("TSR_TEST_UNSET"), "memory");

    auto env = given_environment({"TSR_TEST_GIVEN=/proc/1/fd/4", "TSR_TEST_UNSET=memory", "TSR_TEST_GIVENX=kept",
                                  "DISPLAY=:1"});
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY=:1", "TSR_TEST_GIVEN=/home/u/.Xauthority", "TSR_TEST_GIVENX=kept"}));

    set_for_libraries("TSR_TEST_GIVEN", std::nullopt);
    EXPECT_EQ(std::getenv("TSR_TEST_GIVEN"), nullptr);
}

// A root program of ours started by a prepared one takes back, from its
// environment, what the parent was given for the variables the libraries
// were handed, and nothing else; the user's programs never see the record.
TEST(ElevatedLibraries, ARootChildTakesBackWhatItsParentWasGivenAndNothingElse) {
    ::setenv("XDG_STATE_HOME", "/home/u/.local/state", 1);
    ::unsetenv("GSETTINGS_BACKEND");
    set_for_libraries("XDG_STATE_HOME", std::nullopt);
    set_for_libraries("GSETTINGS_BACKEND", std::string("memory"));
    set_for_libraries("TSR_TEST_NOT_HANDED", std::string("x"));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Whoever starts a root program could add records of their own: one for
    // the loader's preloads, one malformed.
    env.push_back("TESSARIN_GIVEN_LD_PRELOAD=set:/home/u/evil.so");
    env.push_back("TESSARIN_GIVEN_TMPDIR=/home/u/tmp");
    auto taken = handed_down_variables(env);
    std::sort(taken.begin(), taken.end());
    const std::vector<std::pair<std::string, std::optional<std::string>>> expect{
        {"GSETTINGS_BACKEND", std::nullopt}, {"XDG_STATE_HOME", "/home/u/.local/state"}};
    EXPECT_EQ(taken, expect);

    for (const auto& entry : given_environment(env)) EXPECT_FALSE(entry.starts_with("TESSARIN_GIVEN_")) << entry;
    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("TESSARIN_GIVEN_GSETTINGS_BACKEND");
    ::unsetenv("TESSARIN_GIVEN_XDG_STATE_HOME");
}

}  // namespace
}  // namespace tsr::platform
