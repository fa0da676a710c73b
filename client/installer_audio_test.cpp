#include "client/installer_audio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsr {
namespace {

namespace fs = std::filesystem;

// The variables the mode reads and sets, as they were before the test.
struct KeptEnvironment {
    std::vector<std::pair<std::string, std::optional<std::string>>> kept;
    KeptEnvironment() {
        for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR", "TESSARIN_DESKTOP_USER"}) {
            const char* v = std::getenv(name);
            kept.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~KeptEnvironment() {
        for (const auto& [name, value] : kept) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
};

// The session's runtime folder may be anywhere: the set-up mode finds the
// sound server in the one it was given, and only a folder of the desktop
// user's own counts.
TEST(InstallerAudio, FindsTheSoundServerInTheRuntimeFolderItWasGiven) {
    KeptEnvironment kept;
    const fs::path runtime = fs::temp_directory_path() / ("tsr-runtime-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("TESSARIN_DESKTOP_USER");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    point_at_desktop_sound_server();
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PULSE_SERVER")), "unix:" + (runtime / "pulse" / "native").string());

    // A server handed on is kept as it is.
    ::setenv("PULSE_SERVER", "unix:/elsewhere/native", 1);
    point_at_desktop_sound_server();
    EXPECT_EQ(std::string(std::getenv("PULSE_SERVER")), "unix:/elsewhere/native");

    // A folder that is not there (nor the user's) is no runtime folder.
    ::unsetenv("PULSE_SERVER");
    ::setenv("XDG_RUNTIME_DIR", (runtime / "missing").c_str(), 1);
    point_at_desktop_sound_server();
    EXPECT_EQ(std::string(std::getenv("PULSE_SERVER")),
              "unix:/run/user/" + std::to_string(::getuid()) + "/pulse/native");
    fs::remove_all(runtime);
}

}  // namespace
}  // namespace tsr
