/*
 * Checks which events replace a queued one of their kind, by trying each kind on a channel with
 * two places. The event and a caption press fill it, then the same event is sent again: it must
 * either be refused or push out its older copy.
 */
#include "subtitle/render_thread.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <utility>

namespace tsr {
namespace {

// Builds each alternative from no arguments, in variant order, so a kind added to Event is tested
// without a change here.
template <std::size_t... I>
std::array<Event, sizeof...(I)> one_of_each(std::index_sequence<I...>) {
    return {Event(std::in_place_index<I>)...};
}

TEST(SendEvent, OnlyEventsThatTellTheNewestStateTakeTheirPredecessorsPlace) {
    const std::set<std::string_view> folded = {"State",  "SetupGeometry", "LiveFrame",
                                               "History", "Bounds",        "PositionChanged"};
    const Event press = event::CaptionPressed{10, 20, 1.0};
    for (const Event& e : one_of_each(std::make_index_sequence<std::variant_size_v<Event>>{})) {
        const bool folds = folded.contains(event_name(e));
        SCOPED_TRACE(std::string(event_name(e)));
        EXPECT_EQ(tells_newest_state(e), folds);
        auto [tx, rx] = make_channel<WriterItem>(2);
        ASSERT_TRUE(send_event(tx, e));
        ASSERT_TRUE(send_event(tx, press));
        // The channel is full: only a superseded event makes room.
        auto again = send_event(tx, e);
        if (!folds) {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), kEventQueueFailedMessage);
            continue;
        }
        ASSERT_TRUE(again);
        // The newest comes after what was sent before it.
        EXPECT_EQ(std::get<Event>(*rx.try_recv()), press);
        // Both copies of the event are equal, so the order is the proof: had the new one been put
        // in the old one's place, it would come before the press.
        EXPECT_EQ(std::get<Event>(*rx.try_recv()), e);
        EXPECT_FALSE(rx.try_recv());
    }
}

}  // namespace
}  // namespace tsr
