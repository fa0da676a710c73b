#include "platform/elevated_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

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

}  // namespace
}  // namespace tsr::platform
