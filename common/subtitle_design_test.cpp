/*
 * Pins the limits of the design check and the JSON form of a design. The validation cases start
 * from one accepted design and change one thing each, so a refusal can come only from that change.
 * The JSON tests write a design, edit the parsed text and read it back, which shows what the
 * reader requires, skips and refuses.
 */
#include "common/subtitle_design.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tsr {
namespace {

SubtitleDesign good_design() {
    // Filled by position, so the values must follow the struct's member order: the three adjacent
    // integers or the four adjacent bools could be swapped without a compile error. The two inks
    // cover lower and upper case digits.
    return SubtitleDesign{"neon", 600, 100, 80, "#9be7ff", "#FFFFFF", true, true, true, true, "signature",
                          "system", 0.65f};
}

TEST(ValidateSubtitleDesign, AcceptsTheBoundsAndRefusesJustOutside) {
    // Each bound is tried with the value on it and with one just outside. The colour cases isolate
    // one rule each: "ffffff0" has the right 7 characters and lacks only the "#", while "#fff"
    // fails by its length.
    struct Case {
        const char* what;
        std::function<void(SubtitleDesign&)> change;
        bool ok;
    } cases[] = {
        {"as is", [](SubtitleDesign&) {}, true},
        {"width 350", [](SubtitleDesign& d) { d.width = 350; }, true},
        {"width 900", [](SubtitleDesign& d) { d.width = 900; }, true},
        {"width 349", [](SubtitleDesign& d) { d.width = 349; }, false},
        {"width 901", [](SubtitleDesign& d) { d.width = 901; }, false},
        {"scale 85", [](SubtitleDesign& d) { d.scale = 85; }, true},
        {"scale 130", [](SubtitleDesign& d) { d.scale = 130; }, true},
        {"scale 84", [](SubtitleDesign& d) { d.scale = 84; }, false},
        {"scale 131", [](SubtitleDesign& d) { d.scale = 131; }, false},
        {"opacity 1", [](SubtitleDesign& d) { d.opacity = 1; }, true},
        {"opacity 100", [](SubtitleDesign& d) { d.opacity = 100; }, true},
        {"opacity 0", [](SubtitleDesign& d) { d.opacity = 0; }, false},
        {"opacity 101", [](SubtitleDesign& d) { d.opacity = 101; }, false},
        {"strength 0.25", [](SubtitleDesign& d) { d.effect_strength = 0.25f; }, true},
        {"strength 1.0", [](SubtitleDesign& d) { d.effect_strength = 1.0f; }, true},
        {"strength 0.24", [](SubtitleDesign& d) { d.effect_strength = 0.24f; }, false},
        {"strength 1.01", [](SubtitleDesign& d) { d.effect_strength = 1.01f; }, false},
        {"strength NaN", [](SubtitleDesign& d) { d.effect_strength = std::numeric_limits<float>::quiet_NaN(); }, false},
        {"strength inf", [](SubtitleDesign& d) { d.effect_strength = std::numeric_limits<float>::infinity(); }, false},
        {"theme in capitals", [](SubtitleDesign& d) { d.theme = "Neon"; }, false},
        {"last theme", [](SubtitleDesign& d) { d.theme = "stickerpop"; }, true},
        {"unknown theme", [](SubtitleDesign& d) { d.theme = "sparkle"; }, false},
        {"brand anime", [](SubtitleDesign& d) { d.brand_style = "anime"; }, true},
        {"unknown brand", [](SubtitleDesign& d) { d.brand_style = "fancy"; }, false},
        {"font zcoolqingkehuangyou", [](SubtitleDesign& d) { d.font_id = "zcoolqingkehuangyou"; }, true},
        {"font inter is not a caption font", [](SubtitleDesign& d) { d.font_id = "inter"; }, false},
        {"ink in capitals", [](SubtitleDesign& d) { d.ink = "#9BE7FF"; }, true},
        {"ink with g", [](SubtitleDesign& d) { d.ink = "#9be7fg"; }, false},
        {"meInk short form", [](SubtitleDesign& d) { d.me_ink = "#fff"; }, false},
        {"meInk with alpha", [](SubtitleDesign& d) { d.me_ink = "#ffffffff"; }, false},
        {"meInk without #", [](SubtitleDesign& d) { d.me_ink = "ffffff0"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh design for each case, so one change cannot leak into the next.
        SubtitleDesign d = good_design();
        c.change(d);
        auto r = validate_subtitle_design(d);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            // The sentence is spelled out rather than taken from kInvalidDesignMessage, so a
            // changed constant shows up here.
            EXPECT_EQ(r.error(), "字幕样式参数无效。") << c.what;
        }
    }
}

TEST(AllHexColors, ChecksEveryColourInTurn) {
    EXPECT_TRUE(all_hex_colors({}));
    EXPECT_TRUE(all_hex_colors({"#000000", "#aBcDeF"}));
    EXPECT_FALSE(all_hex_colors({"#000000", "#00000"}));
    EXPECT_FALSE(all_hex_colors({"#00000x", "#000000"}));
    // Seven characters, but with the "#" at the wrong end.
    EXPECT_FALSE(all_hex_colors({"000000#"}));
}

TEST(SubtitleDesignJson, WritesCamelCaseKeysInOrderAndReadsThemBack) {
    const auto written = serialize_subtitle_design(good_design()).dump();
    // The whole text is compared, so key order counts too. 0.65 is the float's shortest form: the
    // same float widened to double would print as 0.6499999761581421.
    EXPECT_EQ(written,
              R"({"theme":"neon","width":600,"scale":100,"opacity":80,"ink":"#9be7ff","meInk":"#FFFFFF",)"
              R"("original":true,"showTeam":true,"showMe":true,"showLabels":true,"brandStyle":"signature",)"
              R"("fontId":"system","effectStrength":0.65})");
    auto back = parse_subtitle_design(json::parse(written));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, good_design());
}

TEST(SubtitleDesignJson, EveryKeyIsRequiredAndUnknownKeysAreSkipped) {
    // Parsed into the plain json type, which sorts its keys, so the reads below also show that key
    // order does not matter.
    const json full = json::parse(serialize_subtitle_design(good_design()).dump());
    for (const auto& [key, value] : full.items()) {
        json without = full;
        without.erase(key);
        EXPECT_FALSE(parse_subtitle_design(without)) << "without " << key;
    }
    json extra = full;
    // The unknown value is an object, so the skipping has to pass over nested content.
    extra["sparkles"] = {{"any", "thing"}};
    auto read = parse_subtitle_design(extra);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, good_design());

    json integer_strength = full;
    integer_strength["effectStrength"] = 1;  // floats take integers too
    ASSERT_TRUE(parse_subtitle_design(integer_strength));
    json fractional_width = full;
    // Dumped as 600.0, which an integer field refuses although the value is whole.
    fractional_width["width"] = 600.0;
    EXPECT_FALSE(parse_subtitle_design(fractional_width));
}

TEST(SubtitleDesignJson, NonFiniteStrengthIsWrittenAsNullAndCannotBeReadBack) {
    SubtitleDesign d = good_design();
    d.effect_strength = std::numeric_limits<float>::quiet_NaN();
    const auto written = serialize_subtitle_design(d);
    EXPECT_TRUE(written["effectStrength"].is_null());
    // effectStrength is required and not nullable, so the null that was written is refused on
    // reading.
    EXPECT_FALSE(parse_subtitle_design(json::parse(written.dump())));
}

}  // namespace
}  // namespace tsr
