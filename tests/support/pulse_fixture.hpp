#pragma once
// A private PulseAudio server for one test: started under its own runtime
// folder with PULSE_SERVER pointing at it (never the desktop session's
// server), with the endpoint layer's store in its own ProgramData folder.
// Ended by pid at the end of the test.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio_pairs.hpp"

namespace tsr::testing {

class PulseFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Ends the server and starts it again: every sink is gone.
    void restart();

    platform::audio::VirtualPair pair(platform::audio::VirtualPairKind kind);
    platform::audio::VirtualPair plain_sink(const std::string& name, const std::string& description,
                                            std::uint32_t channels = 2, std::uint32_t rate = 48000);
    // pactl against this server; its standard output.
    std::string pactl(const std::string& arguments);

    const std::filesystem::path& dir() const { return dir_; }
    // Ends the server, by pid.
    void stop();
    // Ends the server at once, as a crash would.
    void kill_server();
    // Starts it (again) running the start-up lines in `folder`'s *.pa files,
    // as the system's default.pa runs default.pa.d/.
    void start_with_dropins(const std::filesystem::path& folder);

  private:
    void start(const std::vector<std::string>& extra = {});
    // One start of the server logging to `log`: empty once it answers, else why not.
    std::string launch(const std::vector<std::string>& extra, const std::filesystem::path& log);

    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace tsr::testing
