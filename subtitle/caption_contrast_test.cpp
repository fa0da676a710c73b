// Every text the caption draws on a theme's card, in every state of its
// lanes, reads at 4.5:1 or better against that card: the cards as the pages'
// theme table gives them, the colours as the lanes give them to the painters.
#include "subtitle/caption_contrast.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

// One theme as the pages' JSON gives it; the inks stay text because SubtitleDesign takes them that
// way.
struct PageTheme {
    std::string name;
    Rgba card, me_card;
    std::string ink, me_ink;
};

// A missing file or a missing "card", "ink" or "meInk" throws and fails the test. Only "meCard"
// may be left out, and then the lane shares the common card.
std::vector<PageTheme> page_themes() {
    std::ifstream in(std::filesystem::path(TSR_PAGES_DIR) / "src" / "caption-themes.json");
    const auto table = nlohmann::json::parse(in);
    std::vector<PageTheme> out;
    for (const auto& [theme, look] : table.items()) {
        const std::string card = look.at("card").get<std::string>();
        out.push_back({theme, parse_hex_color(card), parse_hex_color(look.value("meCard", card)),
                       look.at("ink").get<std::string>(), look.at("meInk").get<std::string>()});
    }
    return out;
}

// Composites before measuring, as readable_on does, so a see-through text is judged by the colour
// that reaches the screen.
double reads_at(Rgba text, float alpha, Rgba card) {
    return contrast_ratio(composite_over(with_alpha(text, text.a * alpha), card), card);
}

// The lanes' states that show a text of their own.
struct LaneStateCase {
    const char* name;
    std::function<void(LaneState&)> set;
};

// Each entry sets only the fields its state needs; the rest keep the values the test gave the
// fresh LaneState.
const LaneStateCase kStates[] = {
    {"waiting, with the pause hint", [](LaneState& l) { l.team_status = kTeamWaiting; l.me_status = kMeNone; }},
    {"paused, with the resume hint", [](LaneState& l) { l.team_status = kTeamPaused; l.me_status = kMeIdle; }},
    {"idle", [](LaneState& l) {
         l.team_status = kTeamIdle;
         l.team_zh = "队友翻译已闲置";
         l.team_en = "no teammate speech for a while";
         l.me_status = kMeListening;
     }},
    {"errors", [](LaneState& l) {
         l.team_status = kTeamError;
         l.team_zh = "SESSION_REVOKED";
         l.me_status = kMeError;
         l.me_zh = "ME_REQUEST_BUSY: still working";
     }},
    {"showing", [](LaneState& l) {
         lane_testing::show_both_lanes(l, "转点 B", "Rotate to B", "收到", "Copy");
     }},
    {"translating", [](LaneState& l) { l.me_status = kMeReleased; }},
};

// Goes through 20 themes in 6 states, 120 combinations, and measures the tag, primary and
// secondary text of both lanes in each.
TEST(CaptionContrast, EveryLaneTextReadsOnItsThemesCard) {
    const auto themes = page_themes();
    // A short or empty table would let the loops pass without checking much. The renderer's own
    // table also has 20 entries, so a new theme has to be added to both and counted here.
    ASSERT_EQ(themes.size(), 20u);
    for (const PageTheme& theme : themes) {
        // Asks only that the renderer has the name; the contrasts below are measured against the
        // card from the JSON.
        ASSERT_TRUE(theme_card_text(theme.name)) << theme.name << ": the renderer knows the theme";
        for (const auto& state : kStates) {
            SCOPED_TRACE(theme.name + ", " + state.name);
            RenderSettings s = testing::sample_render_settings();
            s.me_enabled = s.cable_enabled = true;
            s.streamer_dual_subtitle_enabled = false;
            s.teammate_pause_shortcut = "Ctrl+Alt+E";
            // Built anew for each state, so nothing a previous state set can carry over.
            LaneState lanes = create_lane_state(s, lane_testing::T0);
            lanes.session_running = true;
            lanes.design = SubtitleDesign{theme.name, 420, 100, 76, theme.ink, theme.me_ink, true, true,
                                          true, true, "plain", "notosanssc", 0.75f};
            // Runs after the common set-up, so a state can override any of it, and before the
            // captions are built from the result.
            state.set(lanes);
            const LaneCaptions c = build_lane_captions(lanes);
            // Pairs each lane with its own card, which matters where a theme gives the player's
            // lane a different one.
            for (const auto& [lane, card] : {std::pair{&c.team, theme.card}, std::pair{&c.me, theme.me_card}}) {
                // An empty text draws nothing and has no contrast to check. The tag is the one
                // text drawn with an extra alpha, so it is measured with it.
                if (!lane->tag.empty()) {
                    EXPECT_GE(reads_at(lane->tag_colour, kCardTagAlpha, card), 4.5) << lane->tag;
                }
                if (!lane->primary.empty()) {
                    EXPECT_GE(reads_at(lane->primary_colour, 1, card), 4.5) << lane->primary;
                }
                if (!lane->secondary.empty()) {
                    EXPECT_GE(reads_at(lane->secondary_colour, 1, card), 4.5) << lane->secondary;
                }
            }
        }
    }
}

TEST(CaptionContrast, TheLockPillsTextReadsOnEveryCard) {
    for (const PageTheme& theme : page_themes()) {
        const SubtitleDesign d{theme.name, 420, 100, 76, theme.ink, theme.me_ink, true, true,
                               true,       true, "plain", "notosanssc", 0.75f};
        for (bool locked : {false, true}) {
            // The pill may be see-through, and a contrast needs an opaque ground, so it is laid on
            // the card first and the text is measured against the mix.
            const Rgba pill = composite_over(lock_caption_pill(locked), theme.card);
            EXPECT_GE(reads_at(lock_caption_text_colour(&d, locked), 1, pill), 4.5) << theme.name << " locked " << locked;
        }
    }
}

// A colour that reads is left as it is; one that does not keeps its hue
// and goes no further than it must.
TEST(CaptionContrast, ReadableColoursChangeAsLittleAsTheyMust) {
    // Dark ink on cream already reads, so the very same colour has to come back.
    const Rgba ink = parse_hex_color("#3c3046"), comic = parse_hex_color("#fff9e0");
    EXPECT_EQ(readable_on(ink, comic), ink);
    const Rgba amber = parse_hex_color("#ffce6b");
    // Makes sure the amber really fails at first; otherwise the checks after it would prove
    // nothing.
    ASSERT_LT(reads_at(amber, 1, comic), 1.5);
    const Rgba darker = readable_on(amber, comic);
    EXPECT_GE(reads_at(darker, 1, comic), 4.5);
    // The upper bound shows that the search stops close to the limit: plain black on this card
    // would reach about 19.9.
    EXPECT_LT(reads_at(darker, 1, comic), 4.6);
    // Blending towards black scales the three channels alike, so their order, and with it the hue,
    // has to survive.
    EXPECT_GT(darker.r, darker.g);
    EXPECT_GT(darker.g, darker.b);
    // A see-through light grey on a dark card is made opaque first.
    const Rgba grey{0.86f, 0.86f, 0.86f, 0.4f}, dark = parse_hex_color("#24272f");
    // At alpha 0.4 the grey reaches about 3:1, opaque about 10.8:1, so opacity alone is enough and
    // the channels must stay untouched.
    ASSERT_LT(reads_at(grey, 1, dark), 4.5);
    EXPECT_EQ(readable_on(grey, dark), with_alpha(grey, 1));
}

}  // namespace
}  // namespace tsr
