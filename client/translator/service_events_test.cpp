/*
 * Feeds raw JSON text to dispatch_server_text and checks what the call leaves behind: the returned
 * outcome, the events recorded in a shared log, the trace lines and the state of the turn tracker
 * and the speech player. Each call gets a newly built ServiceChannel over the same fixture
 * objects, so later calls within one test see the effects of earlier ones. The log's page is
 * therefore cleared wherever a step needs to look at its own events alone.
 */
#include "client/translator/service_events.hpp"

#include <gtest/gtest.h>

#include "client/translator/testing_events.hpp"

namespace tsr {
namespace {

using K = ServiceEventKind;

class ServiceEvents : public ::testing::Test {
  protected:
    // Declared before partials_, whose initializer reads it; members are initialized in
    // declaration order.
    std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
    std::unique_ptr<SubtitlePartialTracker> partials_ =
        std::make_unique<SubtitlePartialTracker>(ChannelEventContext{testing::recording_target(log_), {}, {}, {}, {}});
    std::shared_ptr<PttCommitTracker> turns_ = std::make_shared<PttCommitTracker>();
    std::shared_ptr<OutputPlayer> player_ = std::make_shared<OutputPlayer>(1, 24000);
    std::vector<std::string> trace_;

    // The channel borrows partials_ as a raw pointer and its trace sink captures this, so it must
    // not outlive the fixture. Without with_turns the tracker stays null.
    ServiceChannel channel(std::string name, bool with_turns = false) {
        ServiceChannel c;
        c.name = std::move(name);
        c.partials = partials_.get();
        c.player = player_;
        if (with_turns) c.turns = turns_;
        c.trace = [this](std::string_view tag, std::string_view text) {
            trace_.push_back(std::string(tag) + " " + std::string(text));
        };
        return c;
    }
};

// In the batch rows the last item decides the outcome: a partial followed by session.ready gives
// Ready, session.ready followed by text.clear gives TurnActivity, and a trailing 3 gives Nothing.
// A missing error code is reported as INTERNAL, while an empty one is kept as it is.
TEST_F(ServiceEvents, OutcomesAndEventsPerMessage) {
    struct Case {
        const char* text;
        ServiceEventOutcome outcome;
        std::vector<std::string> events;  // kind:source:message
    } cases[] = {
        {R"({"type":"session.ready"})", {K::Ready}, {}},
        {R"({"type":"session.waiting"})", {K::Waiting}, {}},
        {R"({"type":"whatever"})", {K::Nothing}, {}},
        {R"(["type"])", {K::Nothing}, {}},
        {R"({"type":"session.ready")", {K::Nothing}, {}},
        {R"({"type":"text.partial","client_turn_seq":1,"turn_id":"t","src":"","zh":""})", {K::TurnActivity}, {}},
        {R"({"type":"text.partial","client_turn_seq":1,"turn_id":"  ","src":"a"})", {K::TurnActivity}, {}},
        {R"({"type":"text.partial","client_turn_seq":-1,"turn_id":"t","src":"a"})", {K::TurnActivity}, {}},
        {R"({"type":"text.partial","client_turn_seq":1,"turn_id":"t","src":"a"})", {K::TurnActivity},
         {"subtitle_partial:cable:"}},
        {R"({"type":"turn.done","result":"no_text","client_turn_seq":2})", {K::TurnActivity}, {}},
        {R"({"type":"error","code":"RATE_LIMITED","reason":"me_busy"})", {K::Nothing}, {"error:cable:ME_REQUEST_BUSY"}},
        {R"({"type":"error","code":"RATE_LIMITED","reason":"me_cooldown"})", {K::Nothing},
         {"error:cable:ME_REQUEST_COOLDOWN"}},
        {R"({"type":"error","code":"RATE_LIMITED"})", {K::RateLimited, 5}, {"error:cable:RATE_LIMITED"}},
        {R"({"type":"error","code":"RATE_LIMITED","reason":"WS_RECONNECT_LIMIT:p"})", {K::RateLimited, 60},
         {"error:cable:RATE_LIMITED"}},
        {R"({"type":"error"})", {K::Nothing}, {"error:cable:INTERNAL"}},
        {R"({"type":"error","code":""})", {K::Nothing}, {"error:cable:"}},
        {R"({"type":"error","code":"IDLE_TIMEOUT"})", {K::IdleTimeout}, {"error:cable:IDLE_TIMEOUT"}},
        {R"({"type":"error","code":"CLIENT_UPDATE_REQUIRED"})", {K::Terminal}, {"error:cable:CLIENT_UPDATE_REQUIRED"}},
        {R"({"type":"error","code":"ROUTE_ASSIGNMENT_EXPIRED"})", {K::Reroute}, {}},
        {R"({"type":"text.batch","items":[{"type":"text.partial","client_turn_seq":1,"turn_id":"t","src":"a"},)"
         R"({"type":"session.ready"}]})",
         {K::Ready}, {"subtitle_partial:cable:"}},
        {R"({"type":"text.batch","items":[{"type":"session.ready"},{"type":"text.clear","turn_id":"x"}]})",
         {K::TurnActivity}, {}},
        {R"({"type":"text.batch","items":[]})", {K::Nothing}, {}},
        {R"({"type":"text.batch","items":[{"type":"session.ready"},3]})", {K::Nothing}, {}},
    };
    for (const auto& c : cases) {
        // The log is shared by the rows, so events of the previous row would otherwise be counted
        // again.
        log_->page.clear();
        EXPECT_EQ(dispatch_server_text(channel("cable"), c.text), c.outcome) << c.text;
        EXPECT_EQ(log_->brief(), c.events) << c.text;
    }
}

TEST_F(ServiceEvents, FinalSubtitleStartsTheSpeechTurnAndIsTraced) {
    // Turn 7 is spoken, released and made known to the player before its text arrives; the checks
    // below depend on all three.
    turns_->raise_latest_spoken(7);
    turns_->record_release(7, std::chrono::steady_clock::now());
    send_player_command(*player_, player::NewSeq{7});
    const auto out = dispatch_server_text(
        channel("me", true),
        R"({"type":"text.done","client_turn_seq":7,"turn_id":"  abc  ","src":"héllo","zh":"你好","server_sent_at_ms":12})");
    EXPECT_EQ(out.kind, K::TurnActivity);
    const auto page = log_->page_events();
    ASSERT_EQ(page.size(), 1u);
    // The id sent as "  abc  " comes out trimmed, both here and in the player's state.
    EXPECT_EQ(page[0].dump(), R"({"kind":"subtitle","source":"me","en":"héllo","zh":"你好","message":"",)"
                              R"("running":true,"turnId":"abc","clientTurnSeq":7,"timing":{"serverSentAtMs":12}})");
    EXPECT_FALSE(turns_->commit_queue_ms(7, std::chrono::steady_clock::now())) << "the turn is finished";
    EXPECT_EQ(player_->state.turn_id, "abc");
    // The counts are characters, not bytes: "héllo" is 6 bytes in UTF-8 but counts 5, and "你好" is
    // 6 bytes but counts 2. The trace carries no subtitle text.
    EXPECT_EQ(trace_, (std::vector<std::string>{"translation_received source=me en_chars=5 zh_chars=2"}));

    // A long id gives no turn id and no speech turn; no server time gives null.
    log_->page.clear();
    const std::string long_id(161, 'x');
    dispatch_server_text(channel("me", true),
                         R"({"type":"text.done","client_turn_seq":7,"turn_id":")" + long_id + R"("})");
    ASSERT_EQ(log_->page.size(), 1u);
    EXPECT_FALSE(log_->page[0].contains("turnId"));
    EXPECT_TRUE(log_->page[0]["timing"]["serverSentAtMs"].is_null());
    // Still the id from the first message, so the refused one did not replace it.
    EXPECT_EQ(player_->state.turn_id, "abc");
}

TEST_F(ServiceEvents, StaleTurnsAreDroppedOnTheMicrophoneOnly) {
    // With 7 as the latest spoken turn, a message for turn 6 counts as stale.
    turns_->raise_latest_spoken(7);
    turns_->record_release(7, std::chrono::steady_clock::now());
    const std::string stale = R"({"type":"text.done","client_turn_seq":6,"src":"old"})";
    EXPECT_EQ(dispatch_server_text(channel("me", true), stale).kind, K::Nothing);
    EXPECT_TRUE(log_->page.empty());
    EXPECT_TRUE(turns_->commit_queue_ms(7, std::chrono::steady_clock::now())) << "a stale turn finishes nothing";
    // A message without a turn number cannot be stale and goes through.
    EXPECT_EQ(dispatch_server_text(channel("me", true), R"({"type":"text.done","src":"no turn"})").kind,
              K::TurnActivity);
    // The same stale text passes on "cable" even with a tracker attached, so the channel's name
    // matters and not just the tracker.
    EXPECT_EQ(dispatch_server_text(channel("cable", true), stale).kind, K::TurnActivity);
    // One event from the message without a turn and one from the cable channel; the stale one
    // added none.
    EXPECT_EQ(log_->page.size(), 2u);

    log_->page.clear();
    // A terminal error concerns the connection rather than the turn, so a stale turn number does
    // not suppress it. The event is sent without that number.
    const auto terminal =
        dispatch_server_text(channel("me_anchor", true), R"({"type":"error","code":"CLIENT_UPDATE_REQUIRED","client_turn_seq":6})");
    EXPECT_EQ(terminal.kind, K::Terminal);
    ASSERT_EQ(log_->page.size(), 1u);
    EXPECT_FALSE(log_->page[0].contains("clientTurnSeq"));

    log_->page.clear();
    // On the microphone a turn without text produces a notice and finishes the turn, so no queue
    // time is left for turn 7.
    dispatch_server_text(channel("me", true), R"({"type":"turn.done","result":"no_text","client_turn_seq":7})");
    EXPECT_EQ(log_->brief(), (std::vector<std::string>{"ptt:me:no_text"}));
    EXPECT_FALSE(turns_->commit_queue_ms(7, std::chrono::steady_clock::now()));
}

TEST_F(ServiceEvents, HostileNestingDoesNoHarm) {
    // A batch nested far beyond the dispatch depth, then text nested beyond
    // the reader's depth: neither recurses without bound.
    std::string batch;
    // Each batch adds an object and an array, so 12 batches and the inner message nest 25 levels.
    // That is within kMaxServiceJsonDepth (64) but beyond kMaxBatchDepth (8), so it is the batch
    // limit that drops the session.ready.
    for (int i = 0; i < 12; ++i) batch += R"({"type":"text.batch","items":[)";
    batch += R"({"type":"session.ready"})";
    for (int i = 0; i < 12; ++i) batch += "]}";
    EXPECT_EQ(dispatch_server_text(channel("cable"), batch).kind, K::Nothing);

    std::string shallow;
    // Seven batches stay within the limit, and the innermost outcome is passed all the way out.
    for (int i = 0; i < 7; ++i) shallow += R"({"type":"text.batch","items":[)";
    shallow += R"({"type":"session.ready"})";
    for (int i = 0; i < 7; ++i) shallow += "]}";
    EXPECT_EQ(dispatch_server_text(channel("cable"), shallow).kind, K::Ready);

    std::string deep;
    // This nests 200000 levels, far past the 64 allowed, so the text is refused before any batch
    // is followed.
    for (int i = 0; i < 100000; ++i) deep += R"({"type":"text.batch","items":[)";
    for (int i = 0; i < 100000; ++i) deep += "]}";
    EXPECT_EQ(dispatch_server_text(channel("cable"), deep).kind, K::Nothing);
}

}  // namespace
}  // namespace tsr
