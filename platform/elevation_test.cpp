/*
 * Runs the two environment builders on a lookup function backed by a map, so the test's result
 * does not depend on the environment it is started in. The lookup answers nullptr for a name the
 * map lacks, as getenv does, which keeps unset and empty variables apart. The returned
 * "NAME=value" strings are compared as whole vectors, so order and absence count as much as
 * content.
 */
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
    // In turn: explicit settings win over derived ones; without them the paths are built from
    // XDG_RUNTIME_DIR and HOME; an empty PULSE_SERVER with no runtime folder gives no server
    // entry; an empty environment gives nothing.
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

TEST(Elevation, TheUsersSessionIsHandedOnAsPairs) {
    // The empty WAYLAND_DISPLAY must be dropped, not passed on as "WAYLAND_DISPLAY=". HOME shows
    // up only inside the derived cookie path.
    const std::map<std::string, std::string> env{
        {"DISPLAY", ":1"},
        {"XAUTHORITY", "/home/u/.Xauthority"},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"HOME", "/home/u"},
        {"PKEXEC_UID", "0"},
        {"LD_PRELOAD", "/tmp/x.so"},
    };
    auto got = session_environment([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    // Only the session: not the identity (pkexec gives it), nor anything else.
    const std::vector<std::string> expect{"DISPLAY=:1",
                                          "XAUTHORITY=/home/u/.Xauthority",
                                          "XDG_RUNTIME_DIR=/run/user/1000",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                          "PULSE_SERVER=unix:/run/user/1000/pulse/native",
                                          "PULSE_COOKIE=/home/u/.config/pulse/cookie"};
    EXPECT_EQ(got, expect);
}

}  // namespace
}  // namespace tsr::platform
