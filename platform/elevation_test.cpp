#include "platform/elevation.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tsr::platform {
namespace {

TEST(Elevation, SoundServerReachIsHandedOn) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases{
        {{{"PULSE_SERVER", "tcp:127.0.0.1"}, {"PULSE_COOKIE", "/c"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}},
         {"PULSE_SERVER=tcp:127.0.0.1", "PULSE_COOKIE=/c"}},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}},
         {"PULSE_SERVER=unix:/run/user/1000/pulse/native", "PULSE_COOKIE=/home/u/.config/pulse/cookie"}},
        {{{"PULSE_SERVER", ""}, {"HOME", "/home/u"}}, {"PULSE_COOKIE=/home/u/.config/pulse/cookie"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto got = sound_server_environment([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, c.expect);
    }
}

}  // namespace
}  // namespace tsr::platform
