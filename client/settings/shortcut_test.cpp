/*
 * Pins the parsing, clash and label rules of the shortcut functions, mostly as tables of inputs
 * with exact results. Strict and lenient parsing are tested apart, since the same text can be
 * refused by one and read by the other, as "Shift+A" is. Key codes appear as plain numbers: 65 is
 * A, and modifier bits are 1 for Ctrl, 2 for Alt and 4 for Shift.
 */
#include "client/settings/shortcut.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tsr {
namespace {

TEST(NormalizeShortcut, CanonicalFormsAndRefusals) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // "" gives "" and not nullopt: an unbound shortcut is valid. The refusals cover letter case,
    // spaces around a piece, missing keys, repeated or unknown modifiers, and Shift without Ctrl
    // or Alt.
    const std::vector<Case> cases{
        {"", ""},
        {"A", "A"},
        {"7", "7"},
        {"F12", "F12"},
        {"Alt+Ctrl+Shift+F5", "Ctrl+Alt+Shift+F5"},
        {"Shift+Alt+Q", "Alt+Shift+Q"},
        {"F01", "F01"},  // read as F1, kept as written
        {"Ctrl+F01", "Ctrl+F01"},
        {"Ctrl+Ctrl+A", std::nullopt},
        {"Shift+A", std::nullopt},
        {"ctrl+A", std::nullopt},
        {"Ctrl+a", std::nullopt},
        {"Ctrl + A", std::nullopt},
        {" A", std::nullopt},
        {"Ctrl+Space", std::nullopt},
        {"Ctrl+F13", std::nullopt},
        {"Ctrl+F0", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"+A", std::nullopt},
        {"Ctrl+Alt", std::nullopt},
        {"Win+A", std::nullopt},
        {"Ctrl+Alt+Shift+Ctrl+A", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_shortcut(c.in), c.out) << c.in;
}

TEST(ParseShortcutKeyName, Tokens) {
    EXPECT_EQ(parse_shortcut_key_name("0"), 48u);
    EXPECT_EQ(parse_shortcut_key_name("Z"), 90u);
    EXPECT_EQ(parse_shortcut_key_name("F"), 70u);  // the letter F
    EXPECT_EQ(parse_shortcut_key_name("F1"), 112u);
    // Leading zeros do not change the number: 111 + 12 = 123.
    EXPECT_EQ(parse_shortcut_key_name("F012"), 123u);
    // The signs fail the digit check, and the twenty-digit number fails as an overflow and must
    // not wrap round to a valid key.
    for (const char* bad : {"", "a", "F13", "F-1", "F+1", "F1x", "Esc", ";", "F99999999999999999999"})
        EXPECT_EQ(parse_shortcut_key_name(bad), std::nullopt) << bad;
}

TEST(ParseShortcutKeys, NoValidityCheck) {
    EXPECT_EQ(parse_shortcut_keys("Ctrl+Alt+Q"), (ShortcutKeys{81, 3}));
    // normalize_shortcut refuses this text, yet here it still gives A (65) with the Shift bit.
    EXPECT_EQ(parse_shortcut_keys("Shift+A"), (ShortcutKeys{65, 4}));
    EXPECT_EQ(parse_shortcut_keys("A+Ctrl"), (ShortcutKeys{0, 1}));  // the last token is the key
    EXPECT_EQ(parse_shortcut_keys(""), (ShortcutKeys{0, 0}));
    // The bits are combined with OR, so a repeated Ctrl stays 1 and does not add up to 2, which
    // would mean Alt.
    EXPECT_EQ(parse_shortcut_keys("Ctrl+Ctrl+F3"), (ShortcutKeys{114, 1}));
}

TEST(ShortcutConflictsWithKeys, MainKeyAndModifierNames) {
    // The vector is a parameter of the lambda, so it outlives the span made from it for the call.
    auto conflicts = [](const char* s, std::vector<std::uint32_t> codes) { return shortcut_conflicts_with_keys(s, codes); };
    EXPECT_TRUE(conflicts("Ctrl+Alt+E", {162}));  // left Ctrl
    EXPECT_TRUE(conflicts("Ctrl+Alt+E", {69}));
    EXPECT_TRUE(conflicts("Ctrl+Alt+E", {0, 18}));
    EXPECT_FALSE(conflicts("Ctrl+Alt+E", {0}));
    // 16 and 161 are Shift keys, and the text has no Shift; 70 is F, not E.
    EXPECT_FALSE(conflicts("Ctrl+Alt+E", {16, 161, 70}));
    // An empty shortcut has main key 0, which must not match the unbound code 0, and holds no
    // modifier names.
    EXPECT_FALSE(conflicts("", {0, 16, 17}));
    // The modifier test is a substring test over the whole text.
    EXPECT_TRUE(conflicts("Alt+Shift+F1", {160}));
}

TEST(HotkeysConflict, Rules) {
    // An unbound side clashes with nothing, even when modifier bits are set beside it.
    EXPECT_FALSE(hotkeys_conflict(0, 1, 65, 0));
    EXPECT_FALSE(hotkeys_conflict(65, 1, 0, 0));
    EXPECT_TRUE(hotkeys_conflict(65, 0, 65, 2));   // one side bare
    EXPECT_FALSE(hotkeys_conflict(65, 1, 65, 2));  // both with other modifiers
    EXPECT_TRUE(hotkeys_conflict(65, 3, 65, 3));
    EXPECT_TRUE(hotkeys_conflict(17, 0, 66, 1));  // Ctrl is part of the other
    // The same rule with the sides swapped, and with the right Ctrl key (163) standing for Ctrl.
    EXPECT_TRUE(hotkeys_conflict(66, 1, 163, 0));
    EXPECT_FALSE(hotkeys_conflict(66, 1, 16, 0));
}

TEST(KeyDisplayName, Table) {
    struct Case {
        std::uint32_t code;
        const char* label;
    };
    // The rows sit at the edges of the ranges: 135 is the last F key and 136 already falls back to
    // hex. The generic Shift key 16 has a name, while left Shift 160 is shown as a code.
    const std::vector<Case> cases{
        {0, "未绑定"},   {1, "VK 0x01"},   {4, "鼠标中键"},   {5, "Mouse4"},   {6, "Mouse5"},  {8, "Backspace"},
        {9, "Tab"},      {13, "Enter"},    {16, "Shift"},     {17, "Ctrl"},    {18, "Alt"},    {27, "VK 0x1B"},
        {32, "Space"},   {33, "PageUp"},   {34, "PageDown"},  {35, "End"},     {36, "Home"},   {37, "Left"},
        {38, "Up"},      {39, "Right"},    {40, "Down"},      {45, "Insert"},  {46, "Delete"}, {48, "0"},
        {57, "9"},       {65, "A"},        {90, "Z"},         {96, "Num 0"},   {105, "Num 9"}, {106, "Num *"},
        {107, "Num +"},  {108, "Num Sep"}, {109, "Num -"},    {110, "Num ."},  {111, "Num /"}, {112, "F1"},
        {123, "F12"},    {135, "F24"},     {136, "VK 0x88"},  {160, "VK 0xA0"}, {186, ";"},    {187, "="},
        {188, ","},      {189, "-"},       {190, "."},        {191, "/"},      {192, "`"},     {219, "["},
        {220, "\\"},     {226, "\\"},      {221, "]"},        {222, "'"},      {255, "VK 0xFF"}, {256, "VK 0x100"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_display_name(c.code), c.label) << c.code;
}

TEST(CapturedShortcut, LabelAndJson) {
    // 5 is Ctrl (1) + Shift (4), and 83 is S.
    auto c = describe_captured_keys(83, 5);
    EXPECT_EQ(c.label, "Ctrl + Shift + S");
    // The whole text is compared, so the field order counts too, and "shortcut" has to be missing
    // here.
    EXPECT_EQ(captured_shortcut_to_json(c), R"({"vkCode":83,"modifiers":5,"label":"Ctrl + Shift + S"})");
    EXPECT_EQ(describe_captured_keys(18, 0).label, "Alt");
    EXPECT_EQ(describe_captured_keys(5, 7).label, "Ctrl + Alt + Shift + Mouse4");

    // A present but empty shortcut is written out, unlike the absent one above.
    CapturedShortcut unbound{std::string(), 0, 0, "未绑定"};
    EXPECT_EQ(captured_shortcut_to_json(unbound), R"({"shortcut":"","vkCode":0,"modifiers":0,"label":"未绑定"})");
}

}  // namespace
}  // namespace tsr
