// The client's key state as the bench reads it from the client's log.
#include "bench/latency/client_keys.hpp"

#include <gtest/gtest.h>

namespace tsr::bench {
namespace {

TEST(ClientKeys, TheNewestPressAndReleaseOfTheCurrentSessionDecide) {
    struct Case {
        const char* log;
        std::uint64_t pressed, released;
        bool down;
    };
    const Case cases[] = {
        {"", 0, 0, false},
        {"1700000000 ptt_started keys=[119]\n1700000000 ptt_down generation=1\n", 1, 0, true},
        {"1 ptt_down generation=1\n1 ptt_up generation=1 pcm_bytes=3200 peak_rms=900\n", 1, 1, false},
        // A later session counts from 1 again: its first press is down.
        {"1 ptt_down generation=7\n1 ptt_up generation=7 pcm_bytes=0\n2 ptt_started keys=[119]\n2 ptt_down generation=1\n",
         1, 0, true},
        // Other lines, and a tag that only contains the word, change nothing.
        {"1 ptt_down generation=2\n1 xptt_up generation=2\n1 tts_replay requested\n", 2, 0, true},
        // A line still being written is not read yet.
        {"1 ptt_down generation=3\n1 ptt_up generation=3 pcm", 3, 0, true},
    };
    for (const Case& c : cases) {
        ClientKeyState state;
        read_key_lines(c.log, state);
        EXPECT_EQ(state.pressed, c.pressed) << c.log;
        EXPECT_EQ(state.released, c.released) << c.log;
        EXPECT_EQ(state.down(), c.down) << c.log;
    }
}

TEST(ClientKeys, APartLineIsTakenOnceItEnds) {
    ClientKeyState state;
    const std::string first = "1 ptt_down generation=4\n1 ptt_up gener";
    const std::size_t taken = read_key_lines(first, state);
    EXPECT_EQ(taken, std::string("1 ptt_down generation=4\n").size());
    EXPECT_TRUE(state.down());
    read_key_lines(first.substr(taken) + "ation=4 pcm_bytes=0\n", state);
    EXPECT_FALSE(state.down());
}

}  // namespace
}  // namespace tsr::bench
