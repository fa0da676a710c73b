#include "client/translator.hpp"

#include <gtest/gtest.h>

#include "client/audio.hpp"

namespace tsr {
namespace {

TEST(SessionSlot, StopTakesTheSessionOutAndAbortsOnlyWhenItOverstays) {
    for (bool ends_when_told : {true, false}) {
        std::promise<void> ended;
        TranslationSessionHandle h;
        h.finished = ended.get_future().share();
        bool aborted = false;
        h.abort = [&] { aborted = true; };
        auto stop = h.stop;
        std::optional<TranslationSessionHandle> slot = h;
        std::thread session([&] {
            if (!ends_when_told) return;
            while (!stop->load()) std::this_thread::yield();
            ended.set_value();
        });
        auto status = stop_translation_session(slot, std::chrono::milliseconds(ends_when_told ? 5000 : 10));
        session.join();
        EXPECT_FALSE(slot);
        EXPECT_TRUE(stop->load());
        EXPECT_EQ(aborted, !ends_when_told);
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.state, "idle");
    }
    std::optional<TranslationSessionHandle> empty;
    EXPECT_EQ(translation_status_to_json(stop_translation_session(empty)).dump(),
              R"({"running":false,"teammatePaused":false,"state":"idle","title":"","message":"","elapsedSeconds":0})");
}

TEST(AudioCheckSlot, StopWaitsForTheCheckThread) {
    std::optional<RunningAudioCheck> slot;
    EXPECT_FALSE(stop_running_audio_check(slot));
    RunningAudioCheck check;
    std::atomic<bool> finished{false};
    check.thread = std::thread([stop = check.stop, &finished] {
        while (!stop->load()) std::this_thread::yield();
        finished = true;
    });
    slot = std::move(check);
    EXPECT_TRUE(stop_running_audio_check(slot));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace tsr
