// The device watch against a private PulseAudio server: a device that comes,
// a new default and a device that goes are each told, and so is the server
// reached again after a restart, with its subscription renewed.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/audio_device_watch.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace audio_device_watch_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::wait_until;

class DeviceWatch : public testing::PulseFixture {
  protected:
    std::atomic<int> told{0};
    std::unique_ptr<pa::DeviceWatch> watch;

    void SetUp() override {
        PulseFixture::SetUp();
        watch = pa::watch_audio_devices([this] { ++told; }, {50ms, 100ms});
        ASSERT_TRUE(wait_until([&] { return watch->connected(); }));
    }
    void TearDown() override {
        watch.reset();
        PulseFixture::TearDown();
    }

    // Waits until the watch told of something after `before`.
    bool told_after(int before) { return wait_until([&] { return told.load() > before; }); }
};

TEST_F(DeviceWatch, TellsOfDevicesAndDefaultsAsTheyChange) {
    int before = told;
    auto sink = plain_sink("watched_out", "Watched Out");
    ASSERT_TRUE(told_after(before)) << "a new device";

    before = told;
    pactl("set-default-sink watched_out");
    ASSERT_TRUE(told_after(before)) << "a new default";

    before = told;
    ASSERT_TRUE(pa::remove_virtual_pair(sink));
    ASSERT_TRUE(told_after(before)) << "a device gone";
}

TEST_F(DeviceWatch, ASoundServerStartedAgainIsAChangeAndIsWatchedFurther) {
    auto sink = plain_sink("first_out", "First Out");
    ASSERT_TRUE(told_after(0));

    int before = told;
    restart();
    ASSERT_TRUE(told_after(before)) << "the server reached again";
    ASSERT_TRUE(wait_until([&] { return watch->connected(); }));

    before = told;
    auto again = plain_sink("second_out", "Second Out");
    ASSERT_TRUE(told_after(before)) << "a device on the new server";
}

}  // namespace audio_device_watch_test
}  // namespace tsr
