// The account event stream against the stand-in's WebSocket, on a clock ten
// times faster than real time: the subscription messages, forwarding, the
// size limit, silence, back-off, the close codes and stopping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "client/account_events.hpp"
#include "client/auth/account_commands.hpp"
#include "client/auth/service_values.hpp"
#include "common/task_runtime.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/tcp_sockets.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Drives the account event client against a scripted WebSocket service and compares what both
// sides saw. Tests start the client with start(), steer the service through ws(), and read two
// records: the service's log, through log_of() and attempts(), and events_, filled by the client's
// callback. Both grow while a test runs, so a wait for an entry comes before reading it. Log times
// are real seconds while the limits under test run on the client's faster clock, and gap()
// converts between them.
constexpr double kSpeed = 10.0;
// Real-time slack for one step on a busy machine, in scaled seconds.
constexpr double kSlack = 3.0;

class NoTeardown final : public SessionTeardown {
  public:
    void stop_audio_check() override {}
    void clear_screenshot_state() override {}
    void stop_translation_session() override {}
    void present_stopped_overlay() override {}
};

class AccountEvents : public testing::StandinSuite {
  protected:
    static void SetUpTestSuite() {
        StandinSuite::SetUpTestSuite();
        // OpenSSL takes its default trusted certificates from SSL_CERT_FILE, so the service's own
        // authority must be named there before a test connects. The 1 replaces a value inherited
        // from the environment.
        if (service_) ::setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    }
    void SetUp() override {
        StandinSuite::SetUp();
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "tsr-test-events");
        // The same tokens go to the service and into the client's credentials, so a test begins
        // logged in. Without stored tokens start() returns an error.
        tokens_ = service().seed_session("me@example.com");
        ASSERT_TRUE(store_tokens(*state_.credentials, tokens_));
    }
    // Logging out ends the event task while mu_ and events_ still exist. The callback made in
    // start() holds this, so a task that outlived the fixture would write into destroyed members.
    void TearDown() override {
        NoTeardown none;
        logout(state_, none);
    }

    CommandResult start() {
        return start_account_events(
            state_, runtime_.executor(),
            [this](std::string_view window, std::string_view event, const json& payload) {
                std::lock_guard lock(mu_);
                events_.push_back(json{{"window", window}, {"event", event}, {"payload", payload}});
            },
            clock_);
    }
    // Returns a copy, so callers can walk it without the lock while more events arrive.
    std::vector<json> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<json> connection_states() {
        std::vector<json> out;
        for (const auto& e : events())
            if (e["payload"].value("type", "") == "account.connection") out.push_back(e["payload"]["connected"]);
        return out;
    }
    bool saw_event(const std::string& type) {
        for (const auto& e : events())
            if (e["payload"].value("type", "") == type) return true;
        return false;
    }
    json ws_log() { return service().control("GET", "/__control/ws")["log"]; }
    std::vector<json> log_of(const std::string& kind) {
        std::vector<json> out;
        for (const auto& e : ws_log())
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    // Handshake attempts, refused or opened, in order.
    std::vector<json> attempts() {
        std::vector<json> out;
        for (const auto& e : ws_log())
            if (e["kind"] == "open" || e["kind"] == "refused") out.push_back(e);
        return out;
    }
    // Counts entries from the start of the log, not new ones, so later steps ask for a higher n:
    // the second subscription message is wait_log("text", 2).
    bool wait_log(const std::string& kind, std::size_t n, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return log_of(kind).size() >= n; }, limit);
    }
    void ws(const json& control) { service().control("POST", "/__control/ws", control); }
    bool running() {
        auto held = lock_blocking(state_.account_events->lock);
        return account_events_running(state_.account_events->state);
    }
    // Scaled seconds between two log entries.
    static double gap(const json& a, const json& b) { return (b["t"].get<double>() - a["t"].get<double>()) * kSpeed; }

    TaskRuntime runtime_{2, 1};
    ScaledWaitClock clock_{kSpeed};
    AppState state_;
    Tokens tokens_;
    std::mutex mu_;
    std::vector<json> events_;
};

TEST_F(AccountEvents, SubscribesForwardsAndStopsWithACloseMessage) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_log("text", 1));
    // Object keys come out sorted, so the text can be compared exactly. Before a subscription is
    // set the list is empty and people is left out; it appears once a person is given.
    EXPECT_EQ(log_of("text")[0]["data"], R"({"cards":false,"recruits":[],"type":"talent.subscribe"})");
    EXPECT_EQ(log_of("open")[0]["token"], tokens_.access);
    ASSERT_TRUE(wait_until([&] { return !connection_states().empty(); }));
    EXPECT_EQ(connection_states()[0], true);
    // Nothing sent to the service waits for the acknowledgement of what went before.
    const auto open = testing::tcp_connections_to(testing::port_of(service().base_url()));
    ASSERT_FALSE(open.empty());
    for (const auto& c : open) EXPECT_TRUE(c.no_delay) << "descriptor " << c.fd;
    ASSERT_TRUE(start());  // a second start keeps the one connection
    EXPECT_EQ(service().control("GET", "/__control/ws")["open"], 1);

    ASSERT_TRUE(set_talent_subscription(state_, {"决斗者"}, true, {"p-1"}));
    ASSERT_TRUE(wait_log("text", 2));
    EXPECT_EQ(log_of("text")[1]["data"], R"({"cards":true,"people":["p-1"],"recruits":["决斗者"],"type":"talent.subscribe"})");

    const std::string hex_json = "7b2274797065223a2262696e227d";  // {"type":"bin"}
    // Only two of these six frames may reach the callback. A blank type, a top-level array and
    // bytes that are not JSON are dropped without losing the connection, a binary frame holding a
    // typed object counts like text, and the ping is answered with its own data.
    ws({{"action", "text"}, {"data", R"({"type":" "})"}});
    ws({{"action", "text"}, {"data", R"([{"type":"array"}])"}});
    ws({{"action", "binary"}, {"data_hex", "ff7b"}});
    ws({{"action", "binary"}, {"data_hex", hex_json}});
    ws({{"action", "ping"}, {"data", "are-you-there"}});
    ws({{"action", "text"}, {"data", R"({"type":"talent.card","id":7,"extra":{"k":[1,2]}})"}});
    // This message was sent last and frames keep their order, so once it arrives the earlier ones
    // have been handled and the count below is final.
    ASSERT_TRUE(wait_until([&] { return saw_event("talent.card"); }));
    std::vector<json> forwarded;
    for (const auto& e : events())
        if (e["payload"].value("type", "") != "account.connection") forwarded.push_back(e);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0]["payload"], (json{{"type", "bin"}}));
    EXPECT_EQ(forwarded[1]["window"], "main");
    EXPECT_EQ(forwarded[1]["event"], "account:event");
    EXPECT_EQ(forwarded[1]["payload"], json::parse(R"({"type":"talent.card","id":7,"extra":{"k":[1,2]}})"));
    ASSERT_TRUE(wait_log("pong", 1));
    EXPECT_EQ(log_of("pong")[0]["data"], "are-you-there");

    // The largest message is taken; one byte more loses the connection.
    std::string largest = R"({"type":"big","pad":")";
    // Pads to exactly 262144 bytes: the opening takes 21 and the closing quote and brace 2, which
    // leaves 262121 for the filler.
    largest += std::string(262'144 - largest.size() - 2, 'x') + "\"}";
    ws({{"action", "text"}, {"data", largest}});
    ASSERT_TRUE(wait_until([&] { return saw_event("big"); }));
    EXPECT_EQ(connection_states().size(), 1u);
    ws({{"action", "oversized"}, {"size", 262'145}});
    ASSERT_TRUE(wait_until([&] { return connection_states().size() >= 2; }));
    EXPECT_EQ(connection_states()[1], false);
    // It comes back after the shortest back-off, with the last subscription.
    ASSERT_TRUE(wait_log("open", 2));
    EXPECT_GE(gap(log_of("open")[0], log_of("open")[1]), 1.0);
    ASSERT_TRUE(wait_log("text", 3));
    // Entry 0 was the empty subscription and entry 1 the one set above. Entry 2 was sent on the
    // new connection without another call from the test.
    EXPECT_EQ(log_of("text")[2]["data"], log_of("text")[1]["data"]);

    NoTeardown none;
    logout(state_, none);
    EXPECT_FALSE(running());
    ASSERT_TRUE(wait_log("close", 1));
    EXPECT_EQ(connection_states().back(), false);
}

TEST_F(AccountEvents, SilenceDropsTheConnectionAfterSixtyToEightySeconds) {
    ASSERT_TRUE(start());
    // The test sends no frame, so the second open has to come from the silence limit. At 81.2
    // scaled seconds that is about 8.1 real ones, hence a limit above the usual 10 s.
    ASSERT_TRUE(wait_log("open", 2, 20s));
    const auto opens = log_of("open");
    // Lost at the first tick more than 60 s after the last frame, then 1 s
    // (plus at most 0.2 s) of back-off.
    const double g = gap(opens[0], opens[1]);
    EXPECT_GE(g, 61.0);
    EXPECT_LE(g, 81.2 + kSlack);
}

TEST_F(AccountEvents, RefusedHandshakesBackOffStepByStep) {
    ws({{"action", "refuse"}, {"count", 6}, {"status", 503}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return attempts().size() >= 7; }));
    const auto a = attempts();
    // Six refusals give six gaps before the seventh attempt opens, and the repeated 30 shows where
    // the steps stop growing. For the third gap, base 5 allows 5 to 5 * 1.2 + 3 = 9 s.
    const double bases[] = {1, 2, 5, 10, 30, 30};
    for (std::size_t i = 0; i < 6; ++i) {
        const double g = gap(a[i], a[i + 1]);
        EXPECT_GE(g, bases[i]) << i;
        EXPECT_LE(g, bases[i] * 1.2 + kSlack) << i;
    }
    EXPECT_EQ(a[6]["kind"], "open");
    // connected false after each refused attempt, then true once open.
    ASSERT_TRUE(wait_until([&] { return !connection_states().empty() && connection_states().back() == true; }));
    const auto states = connection_states();
    EXPECT_EQ(std::count(states.begin(), states.end(), json(false)), 6);
}

TEST_F(AccountEvents, CloseFourThousandWithAReplacedTokenReconnectsWithItWithoutARefresh) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_log("open", 1));
    const Tokens replaced = service().seed_session("me@example.com");
    ASSERT_TRUE(store_tokens(*state_.credentials, replaced));
    // The new tokens are stored before the close arrives, so the client finds a token other than
    // the one it connected with. That is enough to reconnect, and the refresh endpoint must see no
    // request.
    ws({{"action", "close"}, {"code", 4000}});
    ASSERT_TRUE(wait_log("open", 2));
    EXPECT_EQ(log_of("open")[1]["token"], replaced.access);
    EXPECT_TRUE(service().requests_to(auth_endpoint_path(AuthEndpoint::Refresh)).empty());
}

TEST_F(AccountEvents, RepeatedCloseFourThousandRefreshesAndBacksOff) {
    // Set before start(), so the first connection is closed too. Nothing else replaces the stored
    // token here, so each close needs a refresh. Four opens mean three closes handled, with waits
    // of 1, 2 and 5 s although the handshakes themselves succeeded.
    ws({{"action", "close_new"}, {"code", 4000}, {"count", -1}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_log("open", 4, 30s));
    const auto opens = log_of("open");
    const double bases[] = {1, 2, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(gap(opens[i], opens[i + 1]), bases[i]) << i;
        // Each reconnection used the token the refresh stored.
        EXPECT_NE(opens[i + 1]["token"], opens[i]["token"]) << i;
    }
    EXPECT_GE(service().requests_to(auth_endpoint_path(AuthEndpoint::Refresh)).size(), 3u);
}

TEST_F(AccountEvents, CloseFourThousandOneEndsTheTaskUntilStartedAgain) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_log("open", 1));
    // Unlike 4000, this code is final: the task ends by itself instead of backing off, and a new
    // connection needs another start().
    ws({{"action", "close"}, {"code", 4001}});
    ASSERT_TRUE(wait_until([&] { return !running(); }));
    EXPECT_EQ(connection_states().back(), false);
    std::this_thread::sleep_for(500ms);  // 5 s on the task's clock: well past any back-off
    EXPECT_EQ(log_of("open").size(), 1u);
    ASSERT_TRUE(start());
    EXPECT_TRUE(wait_log("open", 2));
}

TEST_F(AccountEvents, LogoutWhileBackingOffEndsAtOnce) {
    // The count is far above the attempts made here, so no handshake opens and the client is still
    // backing off when logout comes.
    ws({{"action", "refuse"}, {"count", 100}, {"status", 401}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return attempts().size() >= 3; }));  // now waiting 5 s
    const auto began = std::chrono::steady_clock::now();
    NoTeardown none;
    logout(state_, none);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_FALSE(running());
    const auto seen = attempts().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attempts().size(), seen);
    EXPECT_EQ(start().error(), "请先登录");  // logout forgot the tokens
}

}  // namespace
}  // namespace tsr
