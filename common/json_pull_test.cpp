/*
 * Checks the event reader through read_json_into by rebuilding each text as a JSON value and
 * comparing it with what read_json makes of the same text. Both must agree on whether a text is
 * taken, and taken texts must give the same value. The table also fixes the expected outcome, so a
 * mistake shared by both readers shows up as well. For refused texts a part of the message is
 * compared, from read_json_into alone.
 */
#include "common/json_pull.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json_record_fields.hpp"
#include "common/testing/json_value_sink.hpp"

namespace tsr {
namespace {

// Balanced empty nesting: arrays(2) is "[[]]".
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `last` must be a complete member, because a comma precedes it whenever `members` is not zero:
// object_of(2, "\"z\":0") gives {"k0":0,"k1":1,"z":0}. The names run from k0, which lets a case
// repeat an early or a late one at will.
std::string object_of(std::size_t members, const std::string& last) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + last + "}";
}

// The record reader's own text reader takes exactly what the value reader
// (the JSON library underneath) takes, and reads the same values of the same
// kinds; what it refuses, it refuses in the usual words.
TEST(ReadJsonInto, QuotesOnlyTheStartOfALongRepeatedKey) {
    // A name of a mebibyte, far above the 200 characters the message may quote.
    const std::string key(1 << 20, 'k');
    json got;
    auto read = read_json_into("{\"" + key + "\":1,\"" + key + "\":2}", std::make_unique<testing::JsonValueSink>(got));
    ASSERT_FALSE(read);
    // The position is the second name's opening quote. Before it stand the brace, the first name
    // with its two quotes, the colon, the 1 and the comma, which is six bytes plus the name.
    EXPECT_EQ(read.error(), "duplicate key \"" + std::string(200, 'k') + "…\" at byte " + std::to_string(key.size() + 6));
}

TEST(ReadJsonInto, TakesAndReadsWhatReadJsonDoes) {
    using namespace std::string_literals;
    // The text is a std::string so that it can hold a NUL byte, as the case with the `s` suffix
    // does. The cases built with object_of(20, ...) and object_of(40, ...) pass the sixteen names
    // up to which repeats are found by a scan, so they exercise the set. Two long objects side by
    // side show that the set is emptied in between, since both hold k0 to k19; a long object
    // inside another shows that each depth keeps its own names, and that the outer ones are still
    // known afterwards.
    struct Case {
        std::string text;
        const char* error_part;  // nullptr: taken
    } cases[] = {
        // Strings and their escapes.
        {R"({"a":"x\"\\\/\b\f\n\r\t y"})", nullptr},
        {R"(["\u00e9\u4E2D\ud83d\ude00", "\uDBFF\uDFFF", "\u0000", "é中😀", "\u007f"])", nullptr},
        {"[\"\x7f\"]", nullptr},
        {R"("\ud800")", "surrogate U+D800..U+DBFF must be followed"},
        {R"("\ud800\u0041")", "surrogate U+D800..U+DBFF must be followed"},
        {R"("\ud800\ud800")", "surrogate"},
        {R"("\ud800x")", "surrogate"},
        {R"("\udc00")", "surrogate U+DC00..U+DFFF must follow"},
        {R"("\u12")", "4 hex digits"},
        {R"("\u12G4")", "4 hex digits"},
        {R"("\ud800\u12")", "4 hex digits"},
        {R"("\x")", "after backslash"},
        {R"("\')", "after backslash"},
        {R"("abc)", "missing closing quote"},
        {R"("abc\)", "syntax error"},
        {"\"a\tb\"", "control character U+0009"},
        {"\"\x1f\"", "control character U+001F"},
        {"{\"a\x01\":1}", "syntax error while parsing object key - invalid string: control character U+0001"},
        // UTF-8: overlong forms, encoded surrogates, beyond U+10FFFF, cut short.
        {"\"\xC0\xAF\"", "UTF-8"},
        {"\"\xC1\xBF\"", "UTF-8"},
        {"\"\xE0\x80\xAF\"", "UTF-8"},
        {"\"\xED\xA0\x80\"", "UTF-8"},
        {"\"\xF0\x80\x80\xAF\"", "UTF-8"},
        {"\"\xF4\x90\x80\x80\"", "UTF-8"},
        {"\"\xF5\x80\x80\x80\"", "UTF-8"},
        {"\"\x80\"", "UTF-8"},
        {"\"\xE4\xB8\"", "UTF-8"},
        {"\"\xFF\"", "UTF-8"},
        {"[1]\xFF", "syntax error"},
        {"\xEF\xBB\xBF{\"a\":1}", nullptr},
        {"\xEF\xBB{}", "syntax error"},
        // Numbers: the kind and exact value the library gives, at the limits and beyond.
        {"[18446744073709551615, 18446744073709551616, 9223372036854775808]", nullptr},
        {"[-9223372036854775808, -9223372036854775809, -0, 0, -0.0, 0.0]", nullptr},
        {"[1E2, 1e+2, 1e-2, 0.1, 1.5, -2, 123456789012345678901234567890]", nullptr},
        {"[2.2250738585072011e-308, 4.9e-324, 1.7976931348623157e308, 1e-400, -1e-400]", nullptr},
        {"[2.4703282292062327e-324, 2.4703282292062328e-324, 0.30000000000000004]", nullptr},
        {"1e400", "number overflow"},
        {"[-1e400]", "number overflow"},
        {"1" + std::string(400, '0'), "number overflow"},
        {"01", "syntax error"},
        {"-", "invalid number"},
        {"-a", "invalid number"},
        {"1.", "invalid number"},
        {"1.e5", "invalid number"},
        {"1e", "invalid number"},
        {"1e+", "invalid number"},
        {".5", "syntax error"},
        {"+1", "syntax error"},
        {"0x10", "syntax error"},
        {"NaN", "syntax error"},
        {"-Infinity", "invalid number"},
        // Literals and structure.
        {" \t\r\n[ true , false,null ]\n", nullptr},
        {"[{}, [], {\"\":[]}]", nullptr},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at byte 0"},
        {"   ", "syntax error"},
        {"tru", "invalid literal"},
        {"nulll", "syntax error"},
        {"True", "syntax error"},
        {"[true false]", "syntax error"},
        {R"({"a":1} x)", "expected end of input at byte 8"},
        {"{} {}", "syntax error"},
        {"[1]]", "syntax error"},
        {"1 2", "syntax error"},
        {R"({"a" 1})", "syntax error while parsing object separator"},
        {R"({"a":})", "syntax error"},
        {"{,}", "syntax error while parsing object key"},
        {"[,]", "syntax error"},
        {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at byte 3"},
        {R"({"a":1,})", "syntax error"},
        {"{a:1}", "syntax error"},
        {R"({"a":1)", "syntax error"},
        {"[", "syntax error"},
        {"]", "syntax error"},
        {":", "syntax error"},
        {"[1]\0"s, "NUL byte"},
        // Nesting up to the limit and past it.
        {arrays(kMaxJsonDepth), nullptr},
        {std::string(kMaxJsonDepth - 1, '[') + "{\"a\":1}" + std::string(kMaxJsonDepth - 1, ']'), nullptr},
        {arrays(kMaxJsonDepth + 1), "nested deeper than 256 levels"},
        {R"({"a":)" + arrays(kMaxJsonDepth) + "}", "nested deeper than 256 levels"},
        {std::string(1 << 16, '['), "nested deeper"},
        // Repeated keys, at every depth, however written, in short and long objects.
        {R"({"a":{"a":1},"b":{"a":[{"a":2}]},"ax":{"a":3}})", nullptr},
        {R"({"a":1,"\u0061x":2,"A":3})", nullptr},
        {R"({"a":1,"a":2})", "duplicate key \"a\" at byte 7"},
        {R"({"o":{"x":1,"x":1}})", "duplicate key \"x\""},
        {R"([{"k":1},{"k":1,"k":2}])", "duplicate key \"k\""},
        {R"({"a":1,"\u0061":2})", "duplicate key \"a\""},
        {R"({"\u00e9":1,"é":2})", "duplicate key \"é\""},
        {R"({"a":1,"a")", "duplicate key \"a\""},
        {object_of(40, "\"z\":" + object_of(20, "\"k39\":0")), nullptr},
        {object_of(40, "\"z\":" + object_of(20, "\"q\":0") + ",\"k5\":1"), "duplicate key \"k5\""},
        {object_of(40, R"("k39":0)"), "duplicate key \"k39\""},
        {object_of(40, R"("k0":0)"), "duplicate key \"k0\""},
        {"[" + object_of(20, "\"x\":1") + "," + object_of(20, "\"x\":1") + "]", nullptr},
        {"[" + object_of(20, "\"x\":1") + "," + object_of(20, "\"k3\":1") + "]", "duplicate key \"k3\""},
    };
    for (const auto& c : cases) {
        // Some texts are tens of thousands of bytes long; the start is enough to find the case in
        // a failure message.
        const std::string shown = c.text.substr(0, 60);
        auto expected = read_json(c.text);
        // Fresh for each case, so no value is left over from the one before.
        json got;
        auto read = read_json_into(c.text, std::make_unique<testing::JsonValueSink>(got));
        // Agreement comes first, as the comparison further down reads `*expected`, which holds a
        // value only if read_json took the text too. A failed ASSERT leaves the whole test, so
        // later cases are not run; the EXPECT checks below let the loop go on.
        ASSERT_EQ(read.has_value(), expected.has_value())
            << shown << " -> " << (read ? "taken" : read.error()) << " / "
            << (expected ? "taken" : expected.error().describe());
        // Holds the result against the table itself, which the comparison of the two readers
        // cannot do.
        ASSERT_EQ(read.has_value(), c.error_part == nullptr) << shown << " -> " << (read ? "taken" : read.error());
        if (read) {
            EXPECT_TRUE(testing::same_json(got, *expected)) << shown << ": " << got.dump() << " / " << expected->dump();
        } else {
            // Looks for the part anywhere in the message, so a case may give as little as "syntax
            // error" or spell out the wording and the byte position.
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << shown << " -> " << read.error();
        }
    }
}

}  // namespace
}  // namespace tsr
