/*
 * Checks the exact JSON text of session events and the order in which an error event reaches the
 * overlay and the page. A recording forwarder and a page lambda stand in for the two receivers and
 * share one test, so each page call can compare its own count with the overlay's.
 */
#include "client/translator/error_event.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tsr {
namespace {

struct Recorder final : TranslationEventForwarder {
    std::vector<TranslationEvent> events;
    void forward_translation_event(const TranslationEvent& e) override { events.push_back(e); }
};

TEST(TranslationEventJson, KeysInOrderAndOptionalOnesLeftOut) {
    TranslationEvent e;
    e.kind = "subtitle";
    e.source = "me";
    e.en = "hi";
    e.display_en = "hi!";
    e.zh = "你好";
    e.running = true;
    e.turn_id = "t1";
    e.client_turn_seq = 7;
    // A null inside timing is written as null, unlike an unset optional field, whose key
    // disappears.
    e.timing = json{{"serverSentAtMs", nullptr}};
    // Set so that the expected text below shows the speech span being left out.
    e.speech = SpeechSpan{1, 2, 3};
    EXPECT_EQ(serialize_translation_event(e).dump(),
              R"({"kind":"subtitle","source":"me","en":"hi","displayEn":"hi!","zh":"你好","message":"",)"
              R"("running":true,"turnId":"t1","clientTurnSeq":7,"timing":{"serverSentAtMs":null}})");

    // en, zh and message appear as empty strings even when never set.
    TranslationEvent bare;
    bare.kind = "status";
    bare.state = "connecting";
    bare.source = "system";
    EXPECT_EQ(serialize_translation_event(bare).dump(),
              R"({"kind":"status","state":"connecting","source":"system","en":"","zh":"","message":""})");
}

TEST(TranslationEventJson, ErrorEventReachesOverlayThenPageAndSurvivesAFailedDelivery) {
    auto overlay = std::make_shared<Recorder>();
    std::vector<std::string> page;
    TranslationEventTarget target{
        [&](std::string_view window, std::string_view name, const ordered_json& payload)
            -> tsr::Result<void> {
            // On the first event the overlay holds 1 and the page 0; on the second, 2 and 1.
            EXPECT_TRUE(overlay->events.size() == page.size() + 1) << "the overlay gets it first";
            page.push_back(std::string(window) + " " + std::string(name) + " " + payload.dump());
            if (page.size() == 2) return std::unexpected(std::string("window gone"));
            return {};
        },
        overlay};
    emit_error_event(target, "cable", "SEND_FAILED: x", 4);
    emit_error_event(target, "system", "STARTUP_CONNECT_FAILED");
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0], R"(main translation:event {"kind":"error","source":"cable","en":"","zh":"",)"
                       R"("message":"SEND_FAILED: x","running":true,"clientTurnSeq":4})");
    EXPECT_EQ(overlay->events.at(1).message, "STARTUP_CONNECT_FAILED");
    EXPECT_FALSE(overlay->events.at(1).client_turn_seq);
}

}  // namespace
}  // namespace tsr
