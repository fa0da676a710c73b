/*
 * Tests the JSON readers against malformed, oversized and ambiguous texts, and checks the number
 * forms that are written. The simpler tests compare a text with its expected value or with part of
 * its error. The reading of byte arrays is tested by agreement instead: random messages are read
 * directly, with the key respelled, and in pieces through ByteArrayTaker, and the outcomes must
 * match. The last test moves ByteArrayTaker's limits one step at a time, from a message that just
 * fits to one that does not.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace tsr {
namespace {

// A repeated key is refused at the top and inside a member, even when both values are equal; text
// after the value and an empty text are syntax errors.
TEST(ParseStrict, RefusesWhatTheLenientReaderAccepts) {
    struct Case {
        const char* text;
        const char* error_part;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"o":{"x":1,"x":1}})", "duplicate key \"x\""},
        {R"({"a":1} x)", "syntax error"},
        {R"({"a":1)", "syntax error"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message;
    }
}

TEST(ParseStrict, KeepsIntegersApartFromFloats) {
    auto r = parse_strict(R"({"i":3,"f":3.0,"n":-2,"s":[{"k":null}]} )");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json_u32((*r)["i"]), 3u);
    // 3.0 was written as a float, so it is no integer here despite its whole value; -2 is refused
    // for its sign but read as a signed integer below.
    EXPECT_FALSE(json_u32((*r)["f"]).has_value());
    EXPECT_FALSE(json_u32((*r)["n"]).has_value());
    EXPECT_EQ(json_i64((*r)["n"]), -2);
    EXPECT_TRUE((*r)["s"][0]["k"].is_null());
    // 2 to the power 32, one more than the largest 32-bit value.
    EXPECT_FALSE(json_u32(json(4294967296ull)).has_value());
}

// With sorted keys, a would come out before z.
TEST(ParseStrict, OrderedKeepsKeyOrder) {
    auto r = parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");
}

// The plain double of 0.1f would print as 0.10000000149011612. Whole numbers keep their ".0", so
// they read back as floats.
TEST(JsonFloat32, WritesShortestForm) {
    EXPECT_EQ(json(json_float32(60.0f)).dump(), "60.0");
    EXPECT_EQ(json(json_float32(0.1f)).dump(), "0.1");
    EXPECT_EQ(json(json_float32(-1.0f)).dump(), "-1.0");
    EXPECT_EQ(json(json_float32(1.5e-7f)).dump(), "1.5e-07");
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

std::string nested(char open, std::size_t levels) { return std::string(levels, open); }
std::string nested_array(std::size_t levels) { return nested('[', levels) + std::string(levels, ']'); }

// Texts from outside: each is refused before a value is built, in both
// duplicate-key modes, and the reader never throws.
TEST(ReadJson, HostileTexts) {
    using namespace std::string_literals;
    struct Case {
        // A std::string, with the s suffix on the literals, because a plain C string would end at
        // the first NUL and hide the part under test.
        std::string text;
        const char* error_part;
    } cases[] = {
        {"{\"a\":1}\0junk"s, "NUL byte"},
        {"{\"a\":1}\0{\"b\":2}"s, "NUL byte"},
        {"\0{}"s, "NUL byte"},
        {"{\"a\":\"x\0y\"}"s, "NUL byte"},
        {"1e400", "number overflow"},
        {R"({"x":1E999})", "number overflow"},
        {"[-1e400]", "number overflow"},
        {nested_array(kMaxJsonDepth + 1), "nested deeper than 256 levels"},
        {nested('[', 1 << 20), "nested deeper"},
        {nested('{', 1) + std::string(R"("a":)") + nested_array(kMaxJsonDepth) + "}", "nested deeper"},
        {"{} {}", "syntax error"},
    };
    // An object around 256 arrays makes 257 levels, so both kinds of container count towards one
    // limit. The million unclosed brackets must be refused for their depth, not for the missing
    // ends.
    for (const auto& c : cases) {
        for (auto mode : {DuplicateKeys::Refuse, DuplicateKeys::KeepLater}) {
            auto r = read_json(c.text, {.duplicates = mode});
            ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
            EXPECT_NE(r.error().message.find(c.error_part), std::string::npos)
                << c.text.substr(0, 40) << " -> " << r.error().message;
        }
    }
    // The limit itself is allowed, and a NUL written as an escape is text.
    EXPECT_TRUE(read_json(nested_array(kMaxJsonDepth)));
    auto escaped = read_json(R"({"a":"x\u0000y"})");
    ASSERT_TRUE(escaped);
    // The length is given because the literal would otherwise be cut at its NUL, leaving just "x".
    EXPECT_EQ((*escaped)["a"].get<std::string>(), std::string("x\0y", 3));
}

// A refused text's description quotes only the start of what it read: a
// service's 10 MB reply or a page's 10 MB name is not repeated in an error.
TEST(ReadJson, QuotesOnlyTheStartOfALongToken) {
    // About a million characters, so a description that repeated the token would be far beyond the
    // 400 bytes allowed below.
    const std::string big(1 << 20, 'a');
    struct Case {
        std::string text;
        const char* error_part;
    } cases[] = {
        {"\"" + big, "missing closing quote; last read: '\"aaaa"},
        {"{\"k\":\"" + big + "\\u12", "last read: '\"aaaa"},
        {"1" + std::string(1 << 20, '0'), "number overflow parsing '1000"},
        {"{\"" + big + "\":1,\"" + big + "\":2}", "duplicate key \"aaaa"},
    };
    for (const auto& c : cases) {
        auto r = read_json(c.text);
        ASSERT_FALSE(r) << c.error_part;
        const std::string said = r.error().describe();
        EXPECT_NE(said.find(c.error_part), std::string::npos) << said.substr(0, 300);
        // The ellipsis shows that the quoted token was cut.
        EXPECT_NE(said.find("…"), std::string::npos) << said.substr(0, 300);
        EXPECT_LT(said.size(), 400u) << said.substr(0, 300);
    }
    // A short token is quoted as it is.
    auto shortly = read_json(R"({"a":"bc)");
    ASSERT_FALSE(shortly);
    EXPECT_NE(shortly.error().message.find("last read: '\"bc'"), std::string::npos) << shortly.error().message;
}

TEST(ReadJson, DuplicateKeysByMode) {
    const char* text = R"({"a":1,"o":{"x":1,"x":2},"a":3})";
    EXPECT_FALSE(read_json(text));
    std::vector<std::string> keys;
    // top_keys lists the top-level keys in text order with repeats, so a appears twice, while x
    // inside o is not listed. The value keeps the later of each pair.
    auto later = read_json(text, {.duplicates = DuplicateKeys::KeepLater, .top_keys = &keys});
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)["a"], 3);
    EXPECT_EQ((*later)["o"]["x"], 2);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "o", "a"}));
}

// Under KeepLater, a strict member may neither occur twice at the top level nor contain a repeated
// key at any depth. The same name deeper in another member, such as the p inside x, is not that
// member and may repeat.
TEST(ReadJson, StrictMembersRefuseRepeatsOnlyInsideThemselves) {
    const JsonReadOptions options{.duplicates = DuplicateKeys::KeepLater, .strict_members = {"p", "f"}};
    struct Case {
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {R"({"p":{"r":1},"f":true,"x":1,"x":2})", true},
        {R"({"p":{"r":1},"x":{"y":{"z":1,"z":2}}})", true},
        {R"({"x":[{"p":1,"p":2}],"p":0})", true},
        {R"({"p":{"r":1,"r":2}})", false},
        {R"({"p":{"a":[{"b":{"c":1,"c":2}}]}})", false},
        {R"({"p":[{"r":1},{"r":1,"r":2}]})", false},
        {R"({"p":{"r":1},"p":{"r":1}})", false},
        {R"({"f":true,"x":0,"f":true})", false},
        // Only a top-level object has members.
        {R"([{"p":{"r":1,"r":2}}])", true},
    };
    for (const auto& c : cases) {
        auto r = read_json(c.text, options);
        EXPECT_EQ(r.has_value(), c.read) << c.text;
        // Tests r again because a failed EXPECT does not stop the loop, and error() must not be
        // called on a result that holds a value.
        if (!c.read && !r) {
            EXPECT_TRUE(r.error().message.starts_with("duplicate key")) << r.error().message;
        }
    }
    auto kept = read_json(R"({"p":{"r":1},"x":1,"x":2})", options);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["x"], 2);
}

// When a message is refused for its depth, its id and command can still be recovered. Containers
// such as args are skipped, so they are absent from the result.
TEST(SkimTopLevelScalars, FindsTheIdOfATooDeepMessage) {
    const std::string deep = R"({"id":7,"cmd":"save","args":{"v":)" + nested_array(100000) + "}}";
    ASSERT_FALSE(read_json(deep));
    auto top = skim_top_level_scalars(deep);
    ASSERT_TRUE(top);
    EXPECT_EQ((*top)["id"], 7);
    EXPECT_EQ((*top)["cmd"], "save");
    EXPECT_FALSE(top->contains("args"));
    EXPECT_FALSE(skim_top_level_scalars("[1]"));
    // Reading stops at the number that overflows: id came before it and is kept, cmd comes after
    // it and is not found.
    auto broken = skim_top_level_scalars(R"({"id":3,"n":1e400,"cmd":"x"})");
    ASSERT_TRUE(broken);
    EXPECT_EQ((*broken)["id"], 3);
    EXPECT_FALSE(broken->contains("cmd"));
    // The object is 8 characters long; the explicit length of 9 brings the NUL along, and that
    // refuses the whole text.
    EXPECT_FALSE(skim_top_level_scalars(std::string("{\"id\":1}\0", 9)));
}

// Random messages, each read twice: as written, and with every "data" key
// spelled with an escape, which the hand reader of byte arrays never takes.
// Both readings must agree, whether they succeed or fail.
TEST(ReadJson, HandReadByteArraysAgreeWithTheParser) {
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 rng(20261218);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto space = [&] {
        static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
        return std::string(kSpaces[pick(7)]);
    };
    auto text = [&] {
        // Strings chosen to mislead a reader that looks for the key or for brackets without
        // following quotes and escapes.
        static const char* const kTexts[] = {"\"a\"", "\"data\"", "\"\\\"data\\\":[1]\"", "\"[\"", "\"]\"", "\"{\"",
                                             "\"x\\\\\"", "\"\""};
        return std::string(kTexts[pick(8)]);
    };
    auto byte_array = [&] {
        // Elements that are not plain bytes. Some, such as 256 and 1.0, are still valid JSON;
        // others, such as 01 and the empty one, make the text invalid.
        static const char* const kOdd[] = {"256", "01", "-0", "1.0", "\"a\"", "[1]", "1e1", ""};
        // Pages write them compact; half are.
        const bool compact = pick(2);
        auto gap = [&] { return compact ? std::string() : space(); };
        std::string out = "[" + gap();
        for (int i = 0, n = pick(6); i < n; ++i) {
            if (i) out += gap() + "," + gap();
            const int k = pick(20);
            // k runs from 0 to 19, so 8 elements in 20 are odd ones.
            out += k < 8 ? std::string(kOdd[k]) : std::to_string(pick(256));
        }
        // One array in 15 gets a trailing comma, and one in 30 lacks its closing bracket.
        if (pick(15) == 0) out += ",";
        return out + gap() + (pick(30) == 0 ? "" : "]");
    };
    // Declared ahead of object because the two call each other; it must be assigned before object
    // is first called.
    std::function<std::string(int)> value;
    auto object = [&](int depth) {
        std::string out = "{" + space();
        for (int i = 0, n = pick(4); i < n; ++i) {
            if (i) out += ",";
            const std::string key = pick(2) ? "\"data\"" : text();
            out += space() + key + space() + ":" + space() + (key == "\"data\"" && pick(3) ? byte_array() : value(depth + 1));
        }
        return out + (pick(20) == 0 ? "," : "") + space() + "}";
    };
    value = [&](int depth) -> std::string {
        // Bounds the recursion: below depth 4 only numbers are made.
        if (depth > 4) return std::to_string(pick(300));
        switch (pick(6)) {
            case 0: return object(depth);
            case 1: {
                std::string out = "[";
                for (int i = 0, n = pick(3); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
                return out + "]";
            }
            case 2: return byte_array();
            case 3: return text();
            default: return std::to_string(pick(300));
        }
    };
    JsonReadOptions options;
    options.byte_array_key = "data";
    int taken_arrays = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string message = object(0) + (pick(10) == 0 ? " x" : "");
        std::string escaped = message;
        for (std::size_t at = 0; (at = escaped.find("\"data\"", at)) != std::string::npos; at += 10)
            escaped.replace(at, 6, "\"d\\u0061ta\"");
        const auto hand = read_json(message, options);
        const auto parsed = read_json(escaped, options);
        ASSERT_EQ(hand.has_value(), parsed.has_value()) << message;
        if (hand) {
            ASSERT_EQ(*hand, *parsed) << message;
        }

        // The same text arriving in pieces, its array taken out on the way.
        ByteArrayTaker taker(options, message.size() / 2 + 1);
        // The byte limit given to the taker cannot be passed here, since an array of n bytes takes
        // at least 2n + 1 characters.
        for (std::size_t at = 0; at < message.size();) {
            // Three pieces in four are 1 to 6 characters long, which splits keys and numbers at
            // arbitrary places; otherwise the rest goes in at once, with substr trimming the
            // excess.
            const std::size_t n = pick(4) ? 1 + pick(6) : message.size();
            taker.feed(std::string_view(message).substr(at, n));
            at += n;
        }
        auto taken = taker.finish();
        // The buffer now belongs to the caller and must be released with std::free. It can be
        // null, hence the fallback to an empty string in the copy.
        const auto [data, size] = taker.release_text();
        const std::string kept(data ? data : "", size);
        std::free(data);
        // Putting the bytes back must restore the message character for character, spacing
        // included.
        ASSERT_EQ(taken ? with_bytes_written_back(kept, *taken) : kept, message);
        JsonReadOptions with_taken = options;
        // Points into taken, which therefore has to outlive the read.
        with_taken.taken = taken ? &*taken : nullptr;
        const auto streamed = read_json(kept, with_taken);
        ASSERT_EQ(streamed.has_value(), hand.has_value()) << message;
        if (hand) {
            ASSERT_EQ(*streamed, *hand) << message;
        } else {
            // The descriptions must agree although the kept text may lack the array, so a position
            // stated there has to be that of the whole message.
            ASSERT_EQ(streamed.error().describe(), hand.error().describe()) << message;
        }
        taken_arrays += taken.has_value();
    }
    // The pieces held arrays to take, not only texts read as they came.
    EXPECT_GT(taken_arrays, 200);
}

// A message past one of the taker's limits is refused as soon as the count
// passes it, and nothing of it is kept beyond that point.
TEST(ByteArrayTaker, RefusesAMessagePastItsLimitsAsSoonAsTheyArePassed) {
    JsonReadOptions options;
    options.byte_array_key = "data";
    // Gives n one-digit elements, 2n + 1 characters in all.
    auto array_of = [](std::size_t n) {
        std::string a = "[";
        for (std::size_t i = 0; i < n; ++i) a += i ? ",7" : "7";
        return a + "]";
    };
    const std::string head = R"({"id":7,"cmd":"save_share_image","args":{"data":)";
    struct Case {
        const char* what;
        std::string message;
        std::size_t max_bytes, max_text, max_total;
        bool refused;
    };
    // The fixed part has 31 characters before the filler and 3 after it, which makes the 34.
    const std::string text_of_100 = R"({"id":7,"cmd":"x","args":{"s":")" + std::string(100 - 34, 'a') + "\"}}";
    ASSERT_EQ(text_of_100.size(), 100u);
    // Each pair differs by one byte or character. The first message is 151 characters long yet
    // passes a text limit of 100, so the array's own characters do not count towards max_text. In
    // the last pair max_text is raised to 1000, leaving only max_total to refuse.
    const std::vector<Case> cases{
        {"bytes at the limit", head + array_of(50) + "}}", 50, 100, 1000, false},
        {"one byte past it", head + array_of(51) + "}}", 50, 100, 1000, true},
        {"text at the limit", text_of_100, 50, 100, 1000, false},
        {"text one past it", text_of_100 + " ", 50, 100, 1000, true},
        {"the whole at the limit", text_of_100, 50, 1000, 100, false},
        {"the whole past it", text_of_100 + " ", 50, 1000, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteArrayTaker taker(options, c.max_bytes, true, c.max_text, c.max_total);
        std::size_t fed_after_refusal = 0;
        // Feeding goes on after a refusal, so the size check below also shows that later pieces
        // are not kept.
        for (std::size_t at = 0; at < c.message.size(); at += 7) {
            const bool was_refused = taker.refused();
            taker.feed(std::string_view(c.message).substr(at, 7));
            if (was_refused) fed_after_refusal += 7;
        }
        EXPECT_EQ(taker.refused(), c.refused);
        auto taken = taker.finish();
        auto [data, size] = taker.release_text();
        EXPECT_LE(size, c.max_text);
        if (c.refused) {
            EXPECT_FALSE(taken);
            // The first 7 characters are {"id":7, enough to tell which message was refused.
            EXPECT_EQ(std::string_view(data, std::min<std::size_t>(size, 7)), std::string_view(c.message).substr(0, 7))
                << "the start of the message stays, for its id";
        } else {
            EXPECT_EQ(taken ? with_bytes_written_back(std::string(data, size), *taken) : std::string(data, size),
                      c.message);
        }
        std::free(data);
    }
}

}  // namespace
}  // namespace tsr
