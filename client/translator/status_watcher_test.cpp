/*
 * Tests the status watcher on a real io_context with scripted policy replies and recorded events.
 * The fixture builds the watcher's inputs around objects it shares with the test, so a test can
 * connect a channel, publish a stop or queue an end message from outside and then read what the
 * watcher did. Refresh intervals are scaled down so that several of them pass quickly. Where a
 * test must act during the watch, the io_context runs on a second thread.
 */
#include "client/translator/status_watcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/translator/testing_events.hpp"
#include "common/result.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;

class StatusWatcher : public ::testing::Test {
  protected:
    std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
    WatchSender<bool> stop_{false};
    std::shared_ptr<ChannelStates> states_ = new_channel_states({{"cable", false}, {"me", false}});
    std::shared_ptr<EndSessionQueue> end_ = std::make_shared<EndSessionQueue>();
    std::shared_ptr<RunningSince> since_ = std::make_shared<RunningSince>();
    std::shared_ptr<std::atomic<int>> readiness_ = std::make_shared<std::atomic<int>>(0);
    // Guards the scripted replies and the record of access tokens, which the fake request changes.
    std::mutex mu_;
    // Used from the front, one for each request, including the repeated request after a renewal.
    std::deque<tsr::Result<json>> replies_;
    std::vector<std::string> asked_with_;
    int renewals_ = 0;

    // The fakes capture the fixture, so the watcher has to finish before the fixture is destroyed.
    StatusWatchInputs inputs(UplinkPolicy policy) {
        StatusWatchInputs in;
        in.target = testing::recording_target(log_);
        in.stop = stop_.subscribe();
        in.channel_states = states_;
        in.end_session = end_;
        in.running_since = since_;
        in.readiness = readiness_;
        in.tokens.access = "old";
        in.fetch_policy = [this](std::string access) -> boost::asio::awaitable<tsr::Result<std::string>> {
            std::lock_guard lock(mu_);
            asked_with_.push_back(access);
            // Once the script runs out, each refresh fails and the policy loop simply tries again,
            // so a test without replies can end only through the status loop.
            if (replies_.empty()) co_return std::unexpected(std::string("无法连接：refused"));
            auto r = replies_.front();
            replies_.pop_front();
            if (!r) co_return std::unexpected(r.error());
            co_return r->dump();
        };
        // Hands out a token that differs from the first one, so asked_with_ shows from which
        // request on the renewed token is used.
        in.renew = [this](Tokens) -> boost::asio::awaitable<tsr::Result<Tokens>> {
            ++renewals_;
            Tokens t;
            t.access = "new";
            co_return t;
        };
        // Returning nullopt makes the watcher treat the reply as a failed refresh and keep its
        // current policy.
        in.read_policy = [](std::string_view text) -> std::optional<UplinkPolicy> {
            const json reply = json::parse(text);
            const json p = reply.value("audio_uplink", json());
            if (!p.is_object() || !p["revision"].is_number_unsigned() || !p["protocol"].is_string()) return std::nullopt;
            return UplinkPolicy{p["revision"].get<std::uint64_t>(), p["protocol"].get<std::string>()};
        };
        in.policy = policy;
        in.durations = SessionDurations::standard().scaled_down(300);  // a refresh every 0.1 s
        return in;
    }
    static json reply(std::uint64_t revision, const char* protocol) {
        return json{{"audio_uplink", {{"revision", revision}, {"protocol", protocol}}}};
    }
};

// The watch starts at revision 1. The first reply must raise it to 5: without that, the second
// reply, v3 at revision 4, would look newer and end the watch too early.
TEST_F(StatusWatcher, RestartsOnlyForANewerRevisionWithAnotherProtocol) {
    replies_ = {reply(5, "tessarin.audio.v2"),  // same protocol: the revision rises to 5
                reply(4, "tessarin.audio.v3"),  // lower revision: ignored
                reply(5, "tessarin.audio.v3"),  // same revision, other protocol: ignored
                std::unexpected(std::string("AUTH_EXPIRED: 登录状态已失效，请重新登录。")),
                reply(6, "tessarin.audio.v3")};
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, watch_session_status(inputs({1, "tessarin.audio.v2"})),
                                        boost::asio::use_future);
    // Returns once no work is left, so the future is ready by the time it is read.
    io.run();
    EXPECT_EQ(result.get(), (UplinkPolicy{6, "tessarin.audio.v3"}));
    EXPECT_EQ(renewals_, 1);
    // Four scheduled requests use the old token. The fourth is answered as signed out, and its
    // immediate repeat is the fifth entry, with the new token.
    EXPECT_EQ(asked_with_, (std::vector<std::string>{"old", "old", "old", "old", "new"}));
}

TEST_F(StatusWatcher, StatusFollowsTheChannelsUntilStopped) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, watch_session_status(inputs({1, "tessarin.audio.v2"})),
                                        boost::asio::use_future);
    // The watch runs on its own thread so that this one can change the channels meanwhile.
    std::thread runner([&] { io.run(); });
    auto wait_for_events = [&](std::size_t n) {
        return testing::wait_until([&] { return log_->page_events().size() >= n; });
    };
    // Waiting for the event before each change matters: two quick changes could otherwise be seen
    // in one round and give a single event.
    ASSERT_TRUE(wait_for_events(1));
    set_channel_connected(*states_, "cable", true);
    ASSERT_TRUE(wait_for_events(2));
    // The watcher updates the readiness and the start time before it sends the event, so both are
    // settled once the event has arrived.
    EXPECT_EQ(readiness_->load(), 1);
    const auto since = since_->at;
    ASSERT_TRUE(since);
    set_channel_connected(*states_, "cable", false);
    ASSERT_TRUE(wait_for_events(3));
    EXPECT_EQ(readiness_->load(), 0);
    EXPECT_EQ(since_->at, since) << "the running time keeps counting from the first connection";
    stop_.publish(true);
    // After the join the watcher no longer runs, so the result and the full event list are final.
    runner.join();
    EXPECT_EQ(result.get(), std::nullopt);
    // Exactly three events: the stop adds none. One connected channel of two is enough for the
    // "running" state, while the message still names the other as connecting.
    EXPECT_EQ(log_->brief(), (std::vector<std::string>{"status:system:正在连接翻译服务…",
                                                        "status:system:队友翻译中，我的语音连接中…",
                                                        "status:system:正在连接翻译服务…"}));
    EXPECT_EQ(log_->page_events()[1]["state"], "running");
}

TEST_F(StatusWatcher, EndOfSessionMessageStopsIt) {
    // This value and the end message are both in place before the watcher runs, so its first round
    // already finds the message.
    readiness_->store(2);
    end_->end_session_queue();
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, watch_session_status(inputs({1, "tessarin.audio.v2"})),
                                        boost::asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_EQ(readiness_->load(), 2) << "2 is left in place";
}

}  // namespace
}  // namespace tsr
