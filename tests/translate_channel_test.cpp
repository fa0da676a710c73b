// A translation channel against the stand-in's translate service over TLS:
// the handshake's answers, readiness, pings, close codes and speech frames.
// Durations run ten times shorter than in use, but for the pong's limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/translator/channel_connection.hpp"
#include "client/translator/pump_source.hpp"
#include "client/translator/testing_events.hpp"
#include "common/result.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/tcp_sockets.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr std::string_view kV2 = kAudioProtocolV2;
constexpr std::string_view kV3 = kAudioProtocolV3;

// 16 kHz i16 samples of a square wave: loud enough for the gate and the
// scripted voice model below, or near silence.
std::vector<std::uint8_t> pcm_of(std::int16_t amplitude, std::size_t bytes = 3200) {
    // The default of 3200 bytes is 1600 samples, or 100 ms at 16 kHz.
    std::vector<std::uint8_t> out(bytes);
    // Steps by whole samples; with an odd size the last byte stays 0.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        // Even samples are negative and odd ones positive, so the first sample of a block already
        // has the full amplitude.
        const std::int16_t v = (i / 2) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
        // Low byte first: -5000 is 0xEC78 and goes out as 78 EC.
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        out[i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    return out;
}

// Voiced while the frame is loud.
struct LoudVad : LightVad {
    // The first sample is enough, as the square wave has the same magnitude throughout: 5000 gives
    // 0.9 and 10 gives 0. The frame must not be empty.
    std::optional<float> probability(std::span<const std::int16_t> frame) override {
        return std::abs(frame[0]) > 1000 ? 0.9f : 0.0f;
    }
    // Each answer depends on its frame alone, so there is no state to clear.
    void reset() override {}
};

CableSegmenter loud_segmenter() {
    const ClientAudioConfig config{1, 0.5f, 0.5f, 0, 256, 64, 0.5f, 100};
    // The factory puts LoudVad in the place of a real voice model, so where a segment starts and
    // ends follows from the amplitude the test chooses.
    auto segmenter = create_cable_segmenter(config, []() -> tsr::Result<std::unique_ptr<LightVad>> {
        return std::make_unique<LoudVad>();
    });
    return std::move(*segmenter);
}

// Items handed to the uplink as a capture pump would.
struct QueuedItems final : UplinkItemSource {
    AsyncQueue<UplinkItem> queue;
    // Atomic, like the two counters below, because the channel's thread writes them while the
    // test's thread reads.
    std::atomic<int> dropped{0};
    std::atomic<int> taken{0};
    // How many items the uplink had taken when it last waited for one: it
    // waits only once it has handled every item it took.
    std::atomic<int> taken_when_idle{-1};
    bool item_ready() override { return queue.size() > 0; }
    boost::asio::awaitable<void> wait_item() override {
        // Recorded before the wait, not after it: the value must be visible while the uplink is
        // idle, which is when the test looks.
        taken_when_idle = taken.load();
        co_await queue.wait_ready();
    }
    std::optional<UplinkItem> take_item() override {
        auto item = queue.try_pop();
        // An empty pop is not counted, so `taken` equals the number of items really handed over.
        if (item) ++taken;
        return item;
    }
    void count_dropped_audio() override { ++dropped; }
};

// Holds one channel at a time together with all it reports to: states, start-up errors, events and
// the end-of-session counter. A test that runs several channels in a row has to renew or reset
// these between runs.
class TranslateChannel : public testing::TrustedStandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        tokens_ = service().seed_session("me@example.com");
    }
    // The thread uses members of this fixture, so it must be finished before they go; destroying a
    // thread that is still joinable would also terminate the program. Tests that stop the channel
    // themselves clear running_, which leaves nothing to do here.
    void TearDown() override {
        if (running_) {
            stop_.publish(true);
            if (thread_.joinable()) thread_.join();
        }
    }

    std::string ws_url(const std::string& channel) {
        // The base address starts with "https"; cutting those five letters leaves "://" and the
        // host, to which "wss" is joined.
        return "wss" + service().base_url().substr(5) + "/v1/translate/pro/" + channel + "?game=x";
    }
    void script(const std::string& channel, json body) {
        body["channel"] = channel;
        service().control("POST", "/__control/translate/script", body);
    }
    json record() { return service().control("GET", "/__control/translate/turns"); }
    // Copied out of the record, so callers can index and compare one snapshot while the channel
    // goes on.
    std::vector<json> connections() {
        const json r = record();
        std::vector<json> out;
        for (const auto& c : r["connections"]) out.push_back(c);
        return out;
    }

    // The confirmed protocol, or the failure; the socket is closed inside.
    tsr::Result<std::string> connect(const std::string& access, std::string_view protocol = kV2,
                                                    SessionDuration limit = 10s, std::string url = {}) {
        TranslateConnectOptions o;
        o.handshake_limit = limit;
        // The coroutine captures nothing and takes its values as parameters: parameters are kept
        // in the coroutine's frame, whereas captures would live in the temporary lambda object.
        return testing::run_await([](std::string url, std::string access, std::string protocol,
                                     TranslateConnectOptions o) -> boost::asio::awaitable<tsr::Result<std::string>> {
            auto r = co_await connect_translation_socket(std::move(url), std::move(access), std::move(protocol), o);
            if (!r) co_return std::unexpected(r.error());
            // Taken before the socket is shut, so the result does not depend on a closed socket.
            std::string confirmed = (*r)->protocol();
            (*r)->shut();
            co_return confirmed;
        }(url.empty() ? ws_url("me") : std::move(url), access, std::string(protocol), o));
    }

    // Starts the channel task on its own thread.
    void start(const std::string& source, std::string_view protocol = kV2,
               std::function<void(ChannelInputs&)> more = nullptr) {
        ChannelInputs in;
        in.source = source;
        // Every source but the cable uses the "me" channel, so a script for "me" also serves a
        // source such as "me_anchor".
        in.url = ws_url(source == "cable" ? "cable" : "me");
        in.subprotocol = std::string(protocol);
        in.tokens = tokens_;
        // Counts every attempt, also one that fails. On success the service seeds another session
        // for the account, whose tokens it will then accept.
        in.renew = [this](Tokens) -> boost::asio::awaitable<tsr::Result<Tokens>> {
            ++renewals_;
            if (renew_fails_) co_return std::unexpected(std::string("AUTH_EXPIRED: 登录状态已失效，请重新登录。"));
            co_return service().seed_session("me@example.com");
        };
        in.stop = stop_.subscribe();
        in.channel_states = states_;
        in.startup_errors = startup_;
        in.events = ChannelEventContext{testing::recording_target(log_), {}, {}, end_, {}};
        in.log = [this](std::string_view tag, std::string_view message) {
            // Borrows the event log's mutex to guard log_lines_, which has none of its own.
            std::lock_guard lock(log_->mu);
            log_lines_.push_back(std::string(tag) + " " + std::string(message));
        };
        // All limits shrink by the same factor, so their proportions to one another stay as in
        // use.
        in.durations = SessionDurations::standard().scaled_down(10);
        // A loaded stand-in may answer a ping late; only the case that
        // needs the ping's limit shortens it again.
        in.durations.pong_limit = SessionDurations::standard().pong_limit;
        // The connect options carry their own copy of the limit; without this line the handshake
        // would not use the scaled one.
        in.connect.handshake_limit = in.durations.handshake_limit;
        // Runs after all defaults are set, so a test can override any of them. The handshake limit
        // is already copied by then and has to be changed in in.connect.
        if (more) more(in);
        // Spawned before the thread starts: a context without work would make run() return at
        // once.
        boost::asio::co_spawn(io_, run_channel_connection(std::move(in)), boost::asio::detached);
        running_ = true;
        thread_ = std::thread([this] { io_.run(); });
    }
    bool saw(const std::string& brief, std::chrono::milliseconds limit = 10s) {
        // Looks through the whole log each time, so an event that came before the call is found
        // too. Only an exact match counts.
        return wait_until(
            [&] {
                for (const auto& b : log_->brief())
                    if (b == brief) return true;
                return false;
            },
            limit);
    }
    std::size_t count(const std::string& brief) {
        std::size_t n = 0;
        for (const auto& b : log_->brief()) n += b == brief;
        return n;
    }

    Tokens tokens_;
    boost::asio::io_context io_;
    std::thread thread_;
    bool running_ = false;
    WatchSender<bool> stop_{false};
    // Both channels start as not ready, so a true value can only come from the running channel.
    std::shared_ptr<ChannelStates> states_ = new_channel_states({{"cable", false}, {"me", false}});
    std::shared_ptr<StartupErrors> startup_ = std::make_shared<StartupErrors>();
    // Replaced by tests that run several channels, which is allowed only while no channel thread
    // is running.
    std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
    std::shared_ptr<testing::CountingEnd> end_ = std::make_shared<testing::CountingEnd>();
    std::vector<std::string> log_lines_;
    std::atomic<int> renewals_{0};
    // A plain bool read on the channel's thread: set it before start().
    bool renew_fails_ = false;
};

TEST_F(TranslateChannel, HandshakeAnswers) {
    struct Case {
        const char* name;
        json script;  // null: none
        // Empty means the seeded session's valid token.
        std::string access;
        std::string expected;  // empty: success with the offered protocol
    } cases[] = {
        {"accepted", nullptr, "", ""},
        {"stale token", nullptr, "not-a-token", "AUTH_EXPIRED"},
        {"wrong protocol", json{{"protocol", "tessarin.audio.v3"}}, "", std::string(kProtocolNotConfirmed)},
        {"no protocol", json{{"protocol", nullptr}}, "", std::string(kProtocolNotConfirmed)},
        {"doubled protocol", json{{"protocol", {"tessarin.audio.v2", "tessarin.audio.v2"}}}, "",
         std::string(kProtocolNotConfirmed)},
        {"unknown protocol", json{{"protocol", "tessarin.audio.v9"}}, "", std::string(kProtocolNotConfirmed)},
    };
    for (const auto& c : cases) {
        // A script applies to the next connection on the channel; the cases without one get the
        // service's normal behaviour.
        if (!c.script.is_null()) script("me", c.script);
        auto r = connect(c.access.empty() ? tokens_.access : c.access);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, kV2);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.expected) << c.name;
        }
    }
    const auto seen = connections();
    ASSERT_FALSE(seen.empty());
    // The first connection is the accepted case, so it carries the valid token and offers the
    // default protocol.
    EXPECT_EQ(seen[0]["authorization"], "Bearer " + tokens_.access);
    EXPECT_EQ(seen[0]["offered"], kV2);

    // A 403 is not about the login and must not be mistaken for an expired token, which would set
    // off a renewal.
    script("me", json{{"refuse", 403}});
    auto refused = connect(tokens_.access);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), "AUTH_EXPIRED");
    EXPECT_FALSE(refused.error().empty());

    // A line break would end the header early, so such a token is refused, and the error must not
    // repeat any of it.
    auto bad_token = connect("abc\ndef");
    ASSERT_FALSE(bad_token);
    EXPECT_TRUE(bad_token.error().starts_with("Authorization header 无效：")) << bad_token.error();
    EXPECT_EQ(bad_token.error().find("abc"), std::string::npos) << "the token never shows";
}

// What the player reads when the upgrade goes wrong: a sentence by the kind
// of answer, never the socket library's English.
TEST_F(TranslateChannel, RefusedUpgradesAreToldInThePlayersWords) {
    struct Case {
        const char* name;
        json script;
        std::string expected;
    } cases[] = {
        {"service down", json{{"refuse", 503}}, "翻译服务暂时不可用，请稍后重新开始翻译。"},
        {"server error", json{{"refuse", 500}}, "翻译服务暂时不可用，请稍后重新开始翻译。"},
        {"no answer", json{{"drop", true}}, "连接翻译服务时网络中断，请检查网络后重新开始翻译。"},
        {"forbidden", json{{"refuse", 403}},
         "翻译服务拒绝了连接，请稍后重试；如果一直失败，请在「帮助与反馈」里检查更新。"},
        {"not found", json{{"refuse", 404}},
         "翻译服务拒绝了连接，请稍后重试；如果一直失败，请在「帮助与反馈」里检查更新。"},
        {"unauthorised", json{{"refuse", 401}}, "AUTH_EXPIRED"},
    };
    for (const auto& c : cases) {
        script("me", c.script);
        auto r = connect(tokens_.access);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
        // AUTH_EXPIRED is a code for the program and not a sentence, so it is exempt from the ban
        // on Latin letters.
        if (c.expected != "AUTH_EXPIRED")
            EXPECT_EQ(r.error().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos)
                << c.name << ": " << r.error();
    }

    // The scheme is https where a WebSocket address is needed, so the address itself is turned
    // down.
    auto bad_url = connect(tokens_.access, kV2, 10s, "https://example.com/v1/translate/pro/me");
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error(), "WS 地址无效：翻译服务地址无效，请稍后重试。");
}

TEST_F(TranslateChannel, SilentListenerTimesOut) {
    script("me", json{{"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    auto r = connect(tokens_.access, kV2, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kHandshakeTimedOut);
    // The bound leaves 4 s of slack for a loaded machine, yet stays below the default limit of 10
    // s, so ignoring the given 1 s would still fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TranslateChannel, ReadyChannelConnectsAndPingsFromTheStart) {
    start("me");
    ASSERT_TRUE(saw("connection_restored:me:"));
    // Polled separately, because the event alone does not prove that the shared state has changed
    // by now.
    EXPECT_TRUE(wait_until([&] { return states_->current().at("me"); }));
    ASSERT_TRUE(wait_until([&] {
        auto c = connections();
        return !c.empty() && c[0]["pings"].size() >= 2;
    })) << "pings go on every 2 s once answered";
    const auto c = connections();
    // The payload is a counter of 16 hex digits that starts at 1 and rises by one with each ping.
    EXPECT_EQ(c[0]["pings"][0], "0000000000000001");
    EXPECT_EQ(c[0]["pings"][1], "0000000000000002");
    EXPECT_TRUE(record()["violations"].empty()) << record()["violations"].dump();
    EXPECT_EQ(end_->count, 0);
}

TEST_F(TranslateChannel, WaitingKeepsTheChannelAliveAndWithheldReadinessReconnects) {
    // 3 × 0.8 s of waiting outlasts the 1 s readiness limit only because
    // each notice restarts it.
    script("me", json{{"waiting", 3}, {"waiting_gap_ms", 800}});
    start("me");
    // The waiting alone takes 2.4 s, so this allows more than the usual 10 s.
    ASSERT_TRUE(saw("connection_restored:me:", 15s));
    // The service sends three notices, but the player is told only once.
    EXPECT_EQ(count("status:system:正在等待其他地区的同向翻译结束…"), 1u);
    stop_.publish(true);
    thread_.join();
    running_ = false;
}

TEST_F(TranslateChannel, WithheldReadinessEndsTheConnectionWithOnlyPingsSent) {
    // The count makes the script cover two connections, so the channel must get through two
    // readiness timeouts before the third succeeds.
    script("cable", json{{"withhold_ready", true}, {"count", 2}});
    start("cable");
    ASSERT_TRUE(saw("error:cable:CONNECTION_LOST: translation readiness timeout"));
    ASSERT_TRUE(saw("connection_restored:cable:")) << "the third connection is ready";
    const auto c = connections();
    ASSERT_GE(c.size(), 3u);
    // Before readiness nothing but pings may go out, so the message list of the first connection
    // stays empty.
    EXPECT_TRUE(c[0]["messages"].empty()) << c[0]["messages"].dump();
    EXPECT_FALSE(c[0]["pings"].empty());
}

TEST_F(TranslateChannel, CloseCodes) {
    struct Case {
        const char* name;
        std::string source;
        json script;
        std::string event;
        // True: the session end is counted once. False: the channel connects again.
        bool ends_session;
    } cases[] = {
        {"normal closure", "cable", {{"close", {{"code", 1000}}}}, "error:cable:CONNECTION_LOST: close_code=1000",
         false},
        {"replaced", "me", {{"close", {{"code", 4007}}}}, "error:me:SESSION_REPLACED", true},
        // The close decides on arrival: a closing handshake the service
        // holds open past the unanswered ping's limit changes nothing.
        {"replaced, handshake held", "me", {{"close", {{"code", 4007}, {"hold_ms", 4000}}}, {"no_pong", true}},
         "error:me:SESSION_REPLACED", true},
        {"rate limited", "me_anchor", {{"close", {{"code", 4003}, {"reason", "WS_RECONNECT_LIMIT:anchor"}}}},
         "error:me_anchor:RATE_LIMITED: reason=WS_RECONNECT_LIMIT close_code=4003\n pipeline=anchor", false},
        {"idle cable", "cable", {{"close", {{"code", 4004}}}}, "error:cable:IDLE_TIMEOUT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        // The reset comes first and the new session after it, so that the service knows the token
        // the next channel presents.
        tokens_ = service().seed_session("me@example.com");
        // A fresh log and end counter make the counts below start at zero, so events of the case
        // before cannot satisfy this one.
        log_ = std::make_shared<testing::EventLog>();
        end_ = std::make_shared<testing::CountingEnd>();
        // The context stopped when the last channel ran out of work; without a restart run() would
        // return at once and no channel would run.
        io_.restart();
        script(c.source == "cable" ? "cable" : "me", c.script);
        start(c.source, kV2, [&](ChannelInputs& in) {
            // The limit of 2 s is shorter than the 4 s for which the closing handshake is held, so
            // a channel that waited for the handshake would report a ping timeout instead of the
            // close code.
            if (c.script.contains("no_pong")) in.durations.pong_limit = 2s;
        });
        EXPECT_TRUE(saw(c.event)) << ::testing::PrintToString(log_->brief());
        EXPECT_EQ(count("error:" + c.source + ":CONNECTION_LOST: websocket ping timeout"), 0u);
        if (c.ends_session) {
            EXPECT_TRUE(wait_until([&] { return end_->count == 1; }));
        } else {
            // The first restore is the connection that was then closed, so the second one proves
            // the reconnect.
            EXPECT_TRUE(wait_until([&] { return count("connection_restored:" + c.source + ":") >= 2; }))
                << "reconnects";
        }
        stop_.publish(true);
        thread_.join();
        running_ = false;
        // Only after the join: the channel must have seen the stop, and the next one would
        // otherwise subscribe to a value that is already true.
        stop_.publish(false);
    }
}

TEST_F(TranslateChannel, RefusedTokenIsRenewedAndCloseFourThousandRenewsToo) {
    script("me", json{{"close", {{"code", 4000}}}});
    start("me");
    // The first connection becomes ready and is closed with 4000; the second is the one made with
    // the renewed token.
    ASSERT_TRUE(wait_until([&] { return count("connection_restored:me:") >= 2; }));
    EXPECT_EQ(renewals_, 1);
    EXPECT_EQ(count("status:system:登录状态续期中…"), 1u);
    EXPECT_EQ(count("status:system:登录状态已续期，正在重新连接…"), 1u);
    // A close that leads to a renewal is told as a status, never as a lost connection.
    EXPECT_EQ(count("error:me:CONNECTION_LOST: close_code=4000"), 0u);
}

TEST_F(TranslateChannel, LostLoginEndsTheSession) {
    renew_fails_ = true;
    // The service does not know this token, so the handshake is refused, the renewal is tried and
    // fails, and the session ends.
    tokens_.access = "revoked";
    start("cable");
    ASSERT_TRUE(saw("error:cable:SESSION_REVOKED"));
    EXPECT_TRUE(wait_until([&] { return end_->count == 1; }));
    // A failed renewal is final; a second attempt would show up here as 2.
    EXPECT_EQ(renewals_, 1);
}

TEST_F(TranslateChannel, BadSpeechFramesReconnect) {
    struct Case {
        // Two hex digits a byte. The last two cases are 18 bytes, a 16-byte header and one sample,
        // and get as far as the identity check. The first two are 17 and 19 bytes, which leaves
        // half a sample after the header.
        std::string hex;
        std::string reason;
    } cases[] = {
        {std::string(34, '0'), "invalid audio frame length"},
        {std::string(38, '0'), "invalid audio frame length"},
        {"0000000000000000" "0000000000000000" "0100", "invalid audio frame identity"},
        {"0100000000000000" "ffffffffffffffff" "0100", "invalid audio frame identity"},
    };
    // The scripts queue up and each serves one connection, so the first four connections get one
    // bad frame each and the fifth gets none.
    for (const auto& c : cases) script("me", json{{"on_ready", {{{"binary_hex", c.hex}}}}});
    start("me");
    // Five restores mean that each of the four bad frames cost one connection and the channel
    // recovered every time.
    ASSERT_TRUE(wait_until([&] { return count("connection_restored:me:") >= 5; }));
    EXPECT_EQ(count("error:me:CONNECTION_LOST: invalid audio frame length"), 2u);
    EXPECT_EQ(count("error:me:CONNECTION_LOST: invalid audio frame identity"), 2u);
}

// A turn's speech start and the audio right behind it go out at once: the
// socket holds no small message back for the acknowledgement of the one
// before.
TEST_F(TranslateChannel, TheSocketSendsWithoutWaitingForAcknowledgements) {
    const int port = testing::port_of(service().base_url());
    // Other connections to the service may be open already, so a new one is recognised by the
    // larger number.
    const std::size_t before = testing::tcp_connections_to(port).size();
    auto open = testing::run_await(
        [](std::string url, std::string access,
           int port) -> boost::asio::awaitable<tsr::Result<std::vector<testing::TcpConnection>>> {
            auto r = co_await connect_translation_socket(std::move(url), std::move(access), std::string(kV2));
            if (!r) co_return std::unexpected(r.error());
            // Listed while the socket is still open; once shut it could be missing from the list.
            auto seen = testing::tcp_connections_to(port);
            (*r)->shut();
            co_return seen;
        }(ws_url("me"), tokens_.access, port));
    ASSERT_TRUE(open) << open.error();
    ASSERT_GT(open->size(), before);
    // The translation socket is not singled out in the list, so every connection to this port has
    // to have the option set.
    for (const auto& c : *open) EXPECT_TRUE(c.no_delay) << "descriptor " << c.fd;
}

TEST_F(TranslateChannel, RawTurnArrivesWholeAndItsSpeechReachesThePlayer) {
    auto items = std::make_shared<QueuedItems>();
    auto tracker = std::make_shared<PttCommitTracker>();
    auto player = std::make_shared<OutputPlayer>(1, 24000);
    std::vector<std::string> traces;
    std::mutex trace_mu;
    // The first generation of a new tracker is 1, the number expected in the messages below.
    const std::uint64_t seq = tracker->next_generation();
    items->queue.push(uplink::SpeechStarted{seq, 120});
    // Five chunks of 3200 bytes are 8000 samples, or 500 ms, which matches the span from 120 to
    // 620 in the timing.
    for (int i = 0; i < 5; ++i) items->queue.push(uplink::Audio{std::vector<std::uint8_t>(3200, 1)});
    items->queue.push(uplink::TurnTiming{seq, 120, 620});
    items->queue.push(uplink::PttCommit{seq});
    start("me", kV2, [&](ChannelInputs& in) {
        in.items = items;
        in.turns = tracker;
        in.player = player;
        in.trace = [&](std::string_view tag, std::string_view text) {
            std::lock_guard lock(trace_mu);
            traces.push_back(std::string(tag) + " " + std::string(text));
        };
    });
    // The player's state is shared with the channel's thread, so it is read only under the
    // player's mutex.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(player->mu);
        return player->state.done;
    })) << ::testing::PrintToString(log_->brief());
    {
        std::lock_guard lock(player->mu);
        EXPECT_FALSE(player->state.replay.empty()) << "the whole utterance is kept for the replay key";
    }
    const json rec = record();
    ASSERT_EQ(rec["turns"].size(), 1u);
    EXPECT_EQ(rec["turns"][0]["samples"], 8000) << "every sample sent arrived";
    EXPECT_EQ(rec["turns"][0]["client_turn_seq"], seq);
    EXPECT_TRUE(rec["violations"].empty()) << rec["violations"].dump();
    const auto texts = rec["connections"][0]["messages"];
    // One speech start, five audio frames, the timing and the commit make eight messages, so the
    // commit is at index 7.
    ASSERT_GE(texts.size(), 8u);
    EXPECT_EQ(texts[0]["text"], R"({"audio_started_at_ms":120,"client_turn_seq":1,"type":"client.speech_started"})");
    // A v2 frame is the bare samples: 3200 bytes go in and 3200 come out, without a header.
    EXPECT_EQ(texts[1]["binary"], 3200);
    EXPECT_EQ(texts[7]["text"], R"({"client_turn_seq":1,"type":"client.ptt_commit"})");
    EXPECT_EQ(count("ptt:me:down"), 1u);
    EXPECT_EQ(count("ptt:me:up"), 1u);
    EXPECT_EQ(count("subtitle:me:"), 1u);
    std::lock_guard lock(trace_mu);
    EXPECT_NE(std::find(traces.begin(), traces.end(), "ptt_commit_sent ok"), traces.end());
    EXPECT_NE(std::find(traces.begin(), traces.end(), "audio_uplink_protocol tessarin.audio.v2"), traces.end());
}

TEST_F(TranslateChannel, HeldCableSendsOneClearAndDropsItsCommit) {
    auto items = std::make_shared<QueuedItems>();
    // The service holds the channel for 6 s (60 s scaled) right after ready.
    script("cable", json{{"on_ready", {{{"text", R"({"type":"error","code":"RATE_LIMITED","reason":"WS_RECONNECT_LIMIT"})"}}}}});
    start("cable", kV2, [&](ChannelInputs& in) { in.items = items; });
    // The audio may be pushed only once the hold is known to be in force; any earlier it could be
    // sent as usual.
    ASSERT_TRUE(saw("error:cable:RATE_LIMITED"));
    for (int i = 0; i < 3; ++i) items->queue.push(uplink::Audio{std::vector<std::uint8_t>(3200, 1)});
    items->queue.push(uplink::Commit{1, 0, 300});
    // An empty queue shows only that the items were taken; whether they were handled is what the
    // next wait settles.
    ASSERT_TRUE(wait_until([&] { return items->queue.size() == 0; }));
    // The uplink has handled all four items and waits for more.
    ASSERT_TRUE(wait_until([&] { return items->taken_when_idle.load() == 4; }));
    // The uplink being idle does not mean that the service has recorded the message yet, so the
    // record is polled.
    ASSERT_TRUE(wait_until([&] {
        auto c = connections();
        return !c.empty() && c[0]["messages"].size() >= 1;
    }));
    const auto messages = connections()[0]["messages"];
    // Three dropped chunks give one clear between them, and the commit that follows gives no
    // message at all.
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["text"], R"({"type":"input_audio_buffer.clear"})");
    // Only the audio counts as dropped; the commit does not.
    EXPECT_EQ(items->dropped, 3);
    EXPECT_TRUE(record()["turns"].empty());
}

TEST_F(TranslateChannel, OpusTurnFromTheCapturePumpArrivesWhole) {
    // A push-to-talk turn through a real queue and pump: seven full chunks
    // and a short last one, so the final packet carries padding.
    auto queue = std::make_shared<CaptureQueue>(64);
    auto pump = std::make_shared<CapturePump>(queue, SessionClock{0, std::chrono::steady_clock::now()});
    // Audio at 16 kHz with two bytes a sample is 32 bytes a millisecond, so 100 * 32 stands for
    // 100 ms.
    pump->configure_me_gate(300ms, 100 * 32, 1000);
    auto tracker = std::make_shared<PttCommitTracker>();
    auto source = std::make_shared<PumpItemSource>(pump, tracker);
    auto player = std::make_shared<OutputPlayer>(1, 24000);
    const std::uint64_t seq = tracker->next_generation();
    auto at = std::chrono::steady_clock::now();
    // The start marker goes in ahead of the audio and the end marker behind it, so the queue's
    // order alone tells the pump which chunks belong to the turn.
    queue->push_marker(chunk::PttStart{seq, 50});
    std::size_t samples = 0;
    for (int i = 0; i < 8; ++i) {
        const std::size_t bytes = i < 7 ? 3200 : 1000;
        queue->push_audio(pcm_of(5000, bytes), at, false);
        // A sample lasts 62,500 ns at 16 kHz: 1600 samples move the time on by 100 ms, and the
        // last 500 by 31.25 ms.
        at += std::chrono::nanoseconds(bytes / 2 * 62'500);
        // Seven times 1600 plus 500 gives 11,700 samples, the exact number the service must end up
        // with despite the padding.
        samples += bytes / 2;
    }
    queue->push_marker(chunk::PttEnd{seq});
    start("me", kV3, [&](ChannelInputs& in) {
        in.items = source;
        in.turns = tracker;
        in.player = player;
        // The lambda holds its own shared pointer, so the source lives as long as the channel may
        // call it.
        in.discard_queued_capture = [source] { return source->discard_queued_capture(); };
    });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(player->mu);
        return player->state.done;
    })) << ::testing::PrintToString(log_->brief());
    const json rec = record();
    EXPECT_TRUE(rec["violations"].empty()) << rec["violations"].dump();
    ASSERT_EQ(rec["turns"].size(), 1u);
    EXPECT_EQ(rec["turns"][0]["protocol"], kV3);
    EXPECT_EQ(rec["turns"][0]["samples"], samples) << "decoded, less the pre-skip, to the final position";
    const auto messages = rec["connections"][0]["messages"];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["text"],
              R"({"audio_segment_id":1,"audio_started_at_ms":50,"client_turn_seq":1,"type":"client.speech_started"})");
    EXPECT_EQ(messages.back()["text"], R"({"audio_segment_id":1,"client_turn_seq":1,"type":"client.ptt_commit"})");
    // Five times 80 is 400, so the header takes the other 20 bytes. The chunk holds 100 ms, which
    // makes a frame 20 ms.
    EXPECT_EQ(messages[1]["binary"], 420) << "five 80-byte frames and the header";
    EXPECT_EQ(count("ptt:me:up"), 1u);
    // The commit has gone out, so the tracker must count this turn as finished.
    EXPECT_EQ(tracker->latest_finished_generation(), seq);
    EXPECT_EQ(end_->count, 0);
}

TEST_F(TranslateChannel, CableWaitingForReadinessWithOpusDropsWhatOverflowedMeanwhile) {
    // The service makes the cable wait 2.4 s (four notices, each restarting
    // the 1 s limit) while the capture keeps filling an 8-chunk queue.
    script("cable", json{{"waiting", 4}, {"waiting_gap_ms", 600}});
    auto queue = std::make_shared<CaptureQueue>(8);
    auto pump = std::make_shared<CapturePump>(queue, SessionClock{0, std::chrono::steady_clock::now()}, loud_segmenter(), false);
    // The cable has no push-to-talk, hence no tracker: its turns come from the segmenter.
    auto source = std::make_shared<PumpItemSource>(pump, nullptr);
    start("cable", kV3, [&](ChannelInputs& in) {
        in.items = source;
        in.discard_queued_capture = [source] { return source->discard_queued_capture(); };
    });
    auto at = std::chrono::steady_clock::now();
    // Each chunk is stamped 100 ms after the last whatever the real pace, so the segmenter sees
    // unbroken audio even when chunks are pushed faster or slower.
    auto push = [&](std::int16_t amplitude) {
        queue->push_audio(pcm_of(amplitude), at, true);
        at += 100ms;
    };
    ASSERT_TRUE(wait_until([&] {
        // The condition itself feeds the queue: a quiet chunk about every 25 ms fills eight places
        // in some 0.2 s, long before the 2.4 s of waiting are over. Quiet audio starts no turn.
        push(10);
        std::this_thread::sleep_for(20ms);
        return count("connection_restored:cable:") == 1;
    }));
    EXPECT_GT(queue->dropped_audio(), 0u) << "the queue overflowed while waiting";
    // Once ready, an overflow ends the channel by design: each chunk waits for
    // the uplink to take the one before, however slowly it runs.
    auto push_drained = [&](std::int16_t amplitude) {
        // A failed assertion here leaves only this lambda, not the test.
        ASSERT_TRUE(wait_until([&] { return queue->size() == 0; }));
        push(amplitude);
    };
    // Ten loud chunks are one second of speech, 16,000 samples; the ten quiet ones after them let
    // the segmenter see that the speech has ended.
    for (int i = 0; i < 10; ++i) push_drained(5000);
    for (int i = 0; i < 10; ++i) push_drained(10);
    ASSERT_TRUE(wait_until([&] { return record()["turns"].size() == 1; }))
        << ::testing::PrintToString(log_->brief());
    const json rec = record();
    EXPECT_TRUE(rec["violations"].empty()) << rec["violations"].dump();
    EXPECT_EQ(rec["turns"][0]["protocol"], kV3);
    // A lower bound, because the segment may also take in some of the quiet audio around the
    // speech.
    EXPECT_GE(rec["turns"][0]["samples"].get<std::size_t>(), 16000u) << "the whole second of speech";
    // The overflow during the wait must not be told as a failed capture, nor end the session.
    EXPECT_EQ(count("error:cable:CABLE_CAPTURE_FAILED: 语音检测失败，请重新开始翻译。"), 0u);
    EXPECT_EQ(end_->count, 0);
}

}  // namespace
}  // namespace tsr
