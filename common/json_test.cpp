#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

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
    EXPECT_FALSE(json_u32((*r)["f"]).has_value());
    EXPECT_FALSE(json_u32((*r)["n"]).has_value());
    EXPECT_EQ(json_i64((*r)["n"]), -2);
    EXPECT_TRUE((*r)["s"][0]["k"].is_null());
    EXPECT_FALSE(json_u32(json(4294967296ull)).has_value());
}

TEST(ParseStrict, OrderedKeepsKeyOrder) {
    auto r = parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");
}

TEST(JsonFloat32, WritesShortestForm) {
    EXPECT_EQ(json(json_float32(60.0f)).dump(), "60.0");
    EXPECT_EQ(json(json_float32(0.1f)).dump(), "0.1");
    EXPECT_EQ(json(json_float32(-1.0f)).dump(), "-1.0");
    EXPECT_EQ(json(json_float32(1.5e-7f)).dump(), "1.5e-07");
}

}  // namespace
}  // namespace tsr
