/*
 * Checks the settings readers and the helpers they share, from whole JSON texts down to single
 * region and model names. Many cases start from the serialised defaults and edit one member with
 * the string helpers, so that a refusal can be put down to that edit. parse_settings_json tries
 * the strict reader before the tolerant one, so a text has to break a strict rule before it can
 * show tolerant behaviour. read_settings_strict and read_settings_value are also called directly,
 * because they give a reason on failure and leave values unrepaired. The tests share no state and
 * may run in any order.
 */
#include "client/settings/reader.hpp"

#include <gtest/gtest.h>

#include "client/settings/json_form.hpp"

namespace tsr {
namespace {

// A complete record in its exact form, with one member replaced or added.
std::string full_record(const std::string& extra = "") {
    // The extra text goes in just before the last character, which has to be the closing brace, so
    // the added member stands last. Naming a key that the defaults already write gives a text with
    // that key twice, which the duplicate-key cases rely on.
    std::string text = serialize_settings(default_settings(false));
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
}

// Changes the first occurrence only. When the sought text is absent, the expectation records a
// failure and the replace then throws std::out_of_range, so a changed serialised form cannot pass
// as an edited record.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    std::string out = text;
    auto p = out.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return out.replace(p, from.size(), to);
}

// Removes the comma after the member as well: taking "a":1 out of {"a":1,"b":2} leaves {"b":2}. Do
// not use it for the last of several members, since the comma before that one would stay and the
// text would no longer be JSON.
std::string without(const std::string& text, const std::string& member) {
    std::string out = text;
    auto p = out.find(member);
    EXPECT_NE(p, std::string::npos) << member;
    out.erase(p, member.size() + (out[p + member.size()] == ',' ? 1 : 0));
    return out;
}

TEST(ParseSettingsJson, EmptyObjectGivesEditionDefaults) {
    EXPECT_EQ(parse_settings_json("{}", false), default_settings(false));
    // The edition flag has to reach the defaults: the two editions differ in streamer_mode,
    // tts_enabled and ptt_auto_copy_enabled. The white space on both sides must not count as
    // trailing text.
    EXPECT_EQ(parse_settings_json(" \r\n{}\t", true), default_settings(true));
}

// Two kinds of text give no record: those that are not one JSON object, and objects whose region
// or model is unusable. A bad meEnabled merely falls back to its default, but a region of "EU" or
// null, or a model of "turbo", costs the whole record.
TEST(ParseSettingsJson, NoRecord) {
    for (const char* text : {"", "[]", "null", "5", "\"x\"", "{} x", "{}{}", "{", "{\"a\":1,}",
                             R"({"translationRegion":"EU"})", R"({"translationRegion":null})",
                             R"({"translationRegion":5})", R"({"translationRegion":{"eu":null,"na":null}})",
                             R"({"translationRegion":{"eu":1}})", R"({"translationModel":"turbo"})",
                             R"({"translationModel":{}})"})
        EXPECT_EQ(parse_settings_json(text, false), std::nullopt) << text;
}

// The same snake_case member has opposite effects depending on which reader takes the text, so the
// loss of one unrelated required key changes the value read for me_enabled.
TEST(ParseSettingsJson, StrictReadKeepsCamelCaseOverSecondNames) {
    // Complete: the strict reader takes it and ignores the snake_case member.
    auto s = parse_settings_json(full_record(R"("me_enabled":false)"), false);
    // The record's own meEnabled is true and the added me_enabled is false, so the value tells
    // which of the two keys was read.
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->me_enabled);

    // A required key missing: the tolerant reader runs and the second name wins.
    std::string partial = without(full_record(R"("me_enabled":false)"), R"("ttsRate":1.0)");
    s = parse_settings_json(partial, false);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->me_enabled);
}

// Each text lacks required keys, so the strict read fails and the tolerant one decides. Its result
// is also normalised, so an expected value may come from the reader or from the repair after it.
TEST(ParseSettingsJson, TolerantFieldForms) {
    struct Case {
        const char* text;
        std::function<bool(const Settings&)> check;
    };
    // A field of the wrong form keeps its default: 500.0 and 5e2 are not integers, so the width
    // stays 420, and 4294967296 is one too large for 32 bits, so the key stays 0. Values of the
    // right form are taken and then repaired: a rate of 3 is clamped to 2.0, and a fixed height of
    // 300 becomes 512. A usable snake_case value beats the camelCase one even when it stands first
    // in the text; an unusable one leaves the camelCase value in force.
    const std::vector<Case> cases{
        {R"({"meEnabled":"yes"})", [](const Settings& s) { return s.me_enabled; }},
        {R"({"meEnabled":0})", [](const Settings& s) { return s.me_enabled; }},
        {R"({"overlayWidth":500.0})", [](const Settings& s) { return s.overlay_width == 420; }},
        {R"({"overlayWidth":500})", [](const Settings& s) { return s.overlay_width == 500; }},
        {R"({"overlayWidth":5e2})", [](const Settings& s) { return s.overlay_width == 420; }},
        {R"({"pttVkCode":-1})", [](const Settings& s) { return s.ptt_vk_code == 0; }},
        {R"({"pttVkCode":4294967296})", [](const Settings& s) { return s.ptt_vk_code == 0; }},
        {R"({"pttVkCode":4294967295})", [](const Settings& s) { return s.ptt_vk_code == 4294967295u; }},
        {R"({"ttsRate":3})", [](const Settings& s) { return s.tts_rate == 2.0; }},
        {R"({"ttsRate":"1.5"})", [](const Settings& s) { return s.tts_rate == 1.0; }},
        {R"({"overlayFixedHeight":300})", [](const Settings& s) { return s.overlay_fixed_height == 512u; }},
        {R"({"overlayFixedHeight":"300"})", [](const Settings& s) { return !s.overlay_fixed_height; }},
        {R"({"customBlockedWords":["a",1,"b",null]})",
         [](const Settings& s) { return s.custom_blocked_words == std::vector<std::string>{"a", "b"}; }},
        {R"({"customBlockedWords":"a"})", [](const Settings& s) { return s.custom_blocked_words.empty(); }},
        {R"({"translationRegion":{"eu":null}})",
         [](const Settings& s) { return s.translation_region == TranslationRegion::Eu; }},
        {R"({"translationRegion":"asia","translationModel":"fast"})",
         [](const Settings& s) { return s.translation_region == TranslationRegion::Asia; }},
        {R"({"translationModel":{"pro":null}})", [](const Settings&) { return true; }},
        {R"({"ttsRate":1.5,"ttsRate":0.8})", [](const Settings& s) { return s.tts_rate == 0.8; }},
        {R"({"foreignStreamer":true})", [](const Settings& s) { return !s.foreign_streamer; }},
        {R"({"tts_rate":1.5,"ttsRate":0.7})", [](const Settings& s) { return s.tts_rate == 1.5; }},
        {R"({"tts_rate":"x","ttsRate":0.7})", [](const Settings& s) { return s.tts_rate == 0.7; }},
        {R"({"ptt_vk_code_2":5,"overlay_me_color":"#123456","ui_language":"en"})",
         [](const Settings& s) { return s.ptt_vk_code_2 == 5 && s.overlay_me_color == "#123456" && s.ui_language == "en"; }},
        // Keys without a second name ignore snake_case spellings.
        {R"({"overlay_fixed_height":300,"recognition_words_enabled":true})",
         [](const Settings& s) { return !s.overlay_fixed_height && !s.recognition_words_enabled; }},
        {R"({"MeEnabled":false})", [](const Settings& s) { return s.me_enabled; }},
    };
    // The assertion guards the dereference below it, and a failure there ends the test, so later
    // cases do not run.
    for (const auto& c : cases) {
        auto s = parse_settings_json(c.text, false);
        ASSERT_TRUE(s) << c.text;
        EXPECT_TRUE(c.check(*s)) << c.text;
    }
}

// The edited texts differ from an accepted record in one place each. The first two assertions
// prove that the unedited record passes, without which the refusals would show nothing.
TEST(ReadSettingsStrict, RefusalsAndDefaults) {
    const std::string full = full_record();
    ASSERT_TRUE(read_settings_strict(full));
    ASSERT_TRUE(read_settings_strict("  " + full + "\n"));

    // The reason is matched as a part of the message, so the wording around it may change freely.
    struct Case {
        std::string text;
        std::string reason_has;
    };
    // The strict reader does not convert: 420.0 is no integer, 1 is no boolean and "300" is no
    // height. The region name of 1048576 letters checks that a message quotes only the first 200
    // characters and an ellipsis, so that a huge value cannot make a huge error. For [1] the
    // reason names cableDeviceName, because the first array element belongs to that field and must
    // be a string.
    const std::vector<Case> refused{
        {full_record(R"("ttsRate":0.8)"), "duplicate key \"ttsRate\""},
        {without(full, R"("ttsRate":1.0)"), "missing field `ttsRate`"},
        {without(full, R"("pttAutoCopyEnabled":true)"), "missing field `pttAutoCopyEnabled`"},
        {replaced(full, R"("customBlockedWords":[])", R"("customBlockedWords":["a",1])"), "customBlockedWords"},
        {replaced(full, R"("overlayWidth":420)", R"("overlayWidth":420.0)"), "overlayWidth"},
        {replaced(full, R"("meEnabled":true)", R"("meEnabled":1)"), "meEnabled"},
        {replaced(full, R"("overlayFixedHeight":null)", R"("overlayFixedHeight":"300")"), "overlayFixedHeight"},
        {replaced(full, R"("translationRegion":"domestic")", R"("translationRegion":"EU")"), "unknown variant `EU`"},
        {replaced(full, R"("translationRegion":"domestic")", "\"translationRegion\":\"" + std::string(1 << 20, 'E') + "\""),
         "unknown variant `" + std::string(200, 'E') + "…`, expected one of"},
        {replaced(full, R"("translationModel":"pro")", R"("translationModel":null)"), "translationModel"},
        {full + "x", ""},
        {"[1]", "cableDeviceName"},
        {"5", "invalid type"},
    };
    for (const auto& c : refused) {
        auto r = read_settings_strict(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.reason_has), std::string::npos) << r.error();
    }

    // Unknown members are skipped whatever their value, but not repeated.
    EXPECT_TRUE(read_settings_strict(full_record(R"("zz":{"a":[1,{}]})")));
    // Defaulted keys may be left out.
    std::string lean = without(without(without(full, R"("overlayLockShortcut":"Ctrl+Alt+Q")"),
                                       R"("translationRegion":"domestic")"),
                               R"("overlayFixedHeight":null)");
    // The three keys left out must come back with their default values, otherwise the comparison
    // with the full default record fails.
    auto s = read_settings_strict(lean);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, default_settings(false));
}

// An array carries no names, so position alone decides which field an element fills. The key list
// below has to follow record order exactly, and a new setting needs its key at the matching place
// in it.
TEST(ReadSettingsStrict, ArrayForm) {
    json full = json::parse(serialize_settings(default_settings(true)));
    json arr = json::array();  // the members in record order
    for (const char* key : {"cableDeviceName", "micDeviceName", "headphoneDeviceName", "teammatePauseShortcut",
                            "overlayLockShortcut", "pttVkCode", "pttVkCode2", "ttsReplayVkCode", "historyToggleVkCode",
                            "screenshotTranslateVkCode", "screenshotToggleVkCode", "screenshotTranslateModifiers",
                            "screenshotToggleModifiers", "meEnabled", "cableEnabled", "subtitleProfanityFilterEnabled",
                            "recognitionWordsEnabled", "customBlockedWordsEnabled", "customBlockedWords",
                            "pttAutoCopyEnabled", "ttsEnabled", "ttsOutputToGame", "ttsSynthesisVolume", "ttsRate",
                            "streamerMode", "streamerDualSubtitleEnabled", "summaryContentEnabled",
                            "communicationLanguage", "translationModel", "translationRegion", "uiLanguage",
                            "tutorialListenDone", "tutorialHeadphoneCheckDone", "tutorialMicCheckDone",
                            "tutorialCableCheckDone", "tutorialGameAudioDone", "tutorialWindowedDone",
                            "tutorialTeammateVolumeDone", "featureTourDismissed", "overlayWidth", "overlayHeight",
                            "overlayFixedHeight", "overlayScale", "overlayOpacity", "overlayCableColor",
                            "overlayMeColor"})
        arr.push_back(full.at(key));
    // Index 45 is the last position that settings_key_index gives, for overlayMeColor, so a
    // complete array has 46 elements.
    ASSERT_EQ(arr.size(), 46u);
    auto s = read_settings_strict(arr.dump());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, default_settings(true));
    // This call normalises as well, so it also shows that the repair leaves the streamer defaults
    // unchanged.
    EXPECT_EQ(parse_settings_json(arr.dump(), true), default_settings(true));

    // A 47th element is refused, whereas an unknown member of an object is skipped: the array form
    // has no room for extras.
    json longer = arr;
    longer.push_back(1);
    EXPECT_FALSE(read_settings_strict(longer.dump()));
    json wrong = arr;
    wrong[5] = "E";  // pttVkCode
    EXPECT_FALSE(read_settings_strict(wrong.dump()));
    EXPECT_EQ(parse_settings_json(wrong.dump(), true), std::nullopt);  // arrays have no tolerant reading
}

// The value reader applies the strict rules to JSON that has already been parsed. Each block edits
// its own copy of the complete record, so the edits do not add up.
TEST(ReadSettingsValue, StrictRulesOnParsedValues) {
    json v = json::parse(full_record());
    ASSERT_TRUE(read_settings_value(v));

    // To the strict rules overlay_width is just an unknown member. It is skipped, and the error
    // names the camelCase key that is missing.
    json snake = v;
    snake.erase("overlayWidth");
    snake["overlay_width"] = 500;
    auto r = read_settings_value(snake);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `overlayWidth`");

    json big = v;
    big["overlayWidth"] = 2000;  // accepted as sent: repair happens on save
    // The key is present and well formed, yet must have no effect, since foreign_streamer is never
    // taken from JSON.
    big["foreignStreamer"] = true;
    auto s = read_settings_value(big);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->overlay_width, 2000u);
    EXPECT_FALSE(s->foreign_streamer);

    json region = v;
    // The default region is Domestic, so reading Na proves that the one-member object form was
    // understood and not replaced by a default.
    region["translationRegion"] = json{{"na", nullptr}};
    region["translationModel"] = "fast";
    ASSERT_TRUE(read_settings_value(region));
    EXPECT_EQ(read_settings_value(region)->translation_region, TranslationRegion::Na);
    region["translationRegion"] = 3;
    EXPECT_FALSE(read_settings_value(region));

    // Only an object or an array can hold a record; a string is not parsed a second time as JSON
    // text.
    EXPECT_FALSE(read_settings_value(json("text")));
    EXPECT_FALSE(read_settings_value(json(nullptr)));
}

// The field readers take a string, the object readers take one member with a null value, and the
// from_value readers take either. Names are case-sensitive, so "Na" and "PRO" fail, and an array
// around a good name is refused too.
TEST(RegionAndModelReaders, Forms) {
    EXPECT_EQ(translation_region_from_name("na"), TranslationRegion::Na);
    EXPECT_FALSE(translation_region_from_name("Na"));
    EXPECT_EQ(read_translation_region_field(json("asia")), TranslationRegion::Asia);
    EXPECT_FALSE(read_translation_region_field(json::object()));
    EXPECT_EQ(read_translation_region_object(json{{"domestic", nullptr}}), TranslationRegion::Domestic);
    EXPECT_FALSE(read_translation_region_object(json::object()));
    EXPECT_FALSE(read_translation_region_object(json{{"eu", false}}));
    EXPECT_FALSE(translation_region_from_value(json::array({"eu"})));
    EXPECT_TRUE(translation_model_from_value(json("fast")));
    EXPECT_TRUE(translation_model_from_value(json{{"pro", nullptr}}));
    EXPECT_FALSE(translation_model_from_value(json("PRO")));
    EXPECT_EQ(string_from_json_value(json("x")), "x");
    EXPECT_FALSE(string_from_json_value(json(1)));
    // The first and last positions pin both ends of the record order. foreignStreamer has no
    // position because it is not part of the JSON form.
    EXPECT_EQ(settings_key_index("cableDeviceName"), 0u);
    EXPECT_EQ(settings_key_index("overlayMeColor"), 45u);
    EXPECT_EQ(settings_key_index("foreignStreamer"), std::nullopt);
}

// Settings and position files as a hostile or broken writer leaves them: the
// strict reader refuses each, and the tolerant reader gives no record for the
// texts that are not one JSON value.
TEST(SettingsReaders, HostileTexts) {
    using namespace std::string_literals;
    // The string literals with a NUL byte need the s suffix: it keeps their full length, while a
    // plain literal would end at the first NUL and the bytes after it would never be tested.
    const std::string full = full_record();
    // The brackets are balanced, so only the depth of 300 can be the reason for refusing this
    // value.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        std::string text;
        const char* strict_reason;
        bool tolerant_reads;
    } cases[] = {
        {full + "\0junk"s, "NUL byte", false},
        {full + "\0"s + full, "NUL byte", false},
        {replaced(full, R"("translationRegion":"domestic")", R"("translationRegion":{"na":null,"na":null})"),
         "duplicate key \"na\"", true},
        {full_record(R"("zz":1,"zz":2)"), "duplicate key \"zz\"", true},
        {full_record(R"("zz":{"a":1,"a":1})"), "duplicate key \"a\"", true},
        {replaced(full, R"("ttsRate":1.0)", R"("ttsRate":1e400)"), "number overflow", false},
        {full_record(R"("zz":)" + deep), "nested deeper", false},
        {std::string(1 << 20, '['), "nested deeper", false},
    };
    // The last flag separates two kinds of fault. A repeated key still leaves one JSON value, so
    // the tolerant reader gives a record, while a NUL byte, a number such as 1e400 that no double
    // holds, or too deep nesting stops the parse for both readers. Messages print the first 60
    // characters because one text is a mebibyte long.
    for (const auto& c : cases) {
        auto strict = read_settings_strict(c.text);
        ASSERT_FALSE(strict) << c.text.substr(0, 60);
        EXPECT_NE(strict.error().find(c.strict_reason), std::string::npos) << strict.error();
        EXPECT_EQ(parse_settings_json(c.text, false).has_value(), c.tolerant_reads) << c.text.substr(0, 60);
    }
    // The position file: the same texts give no position.
    for (const std::string& text : {R"({"x":1,"bottom":2})"s + "\0{}"s, R"({"x":1e400,"bottom":2})"s,
                                    R"({"x":1,"bottom":2,"z":)"s + deep + "}", R"({"x":1,"bottom":2,"x":1})"s})
        EXPECT_EQ(read_subtitle_position_text(text), std::nullopt) << text.substr(0, 40);
    // Only x and bottom must be unique; the repeated z is ignored. A negative x is a valid
    // position.
    EXPECT_EQ(read_subtitle_position_text(R"({"x":-1,"bottom":2,"z":0,"z":1})"), (OverlayPosition{-1, 2}));
}

// The parsed value keeps a single "a" with the later 4, so the repeat can be seen in top_keys
// alone. The "a" and "c" inside "b" are not listed, since only top-level names are collected.
TEST(ParseJsonWithTopKeys, KeepsTopLevelRepeatsAndLaterValues) {
    auto p = parse_json_with_top_keys(R"({"a":1,"b":{"a":2,"c":3},"a":4})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->top_keys, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(p->value["a"], 4);
    EXPECT_FALSE(parse_json_with_top_keys("{} {}"));
    EXPECT_TRUE(parse_json_with_top_keys("\xEF\xBB\xBF{}"));  // a byte-order mark is skipped
}

}  // namespace
}  // namespace tsr
