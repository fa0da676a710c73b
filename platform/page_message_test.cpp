#include <gtest/gtest.h>

#include "platform/webview_shell.hpp"

namespace tsr::platform {
namespace {

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Messages a hostile page could post: refused before a value is built, and
// answered with the invalid-argument error whenever the call's id is known.
TEST(PageMessage, HostileMessages) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> answered_id;
        const char* error_part;
    } cases[] = {
        {R"({"id":7,"cmd":"save_settings","args":{"v":)" + deep(150000) + "}}", 7,
         "invalid args `args` for command `save_settings`: nested deeper"},
        {R"({"id":8,"cmd":"x","args":{"v":)" + deep(300) + "}}", 8, "nested deeper"},
        {R"({"id":9,"cmd":"x","args":{"n":1e400}})", 9, "number overflow"},
        {R"({"id":10,"cmd":"x","args":{}})" + "\0junk"s, std::nullopt, "NUL byte"},
        {R"({"cmd":"x","args":)" + deep(300) + "}", std::nullopt, "invalid message"},
        {std::string(1 << 20, '{'), std::nullopt, "invalid message"},
    };
    for (const auto& c : cases) {
        auto m = parse_page_message(c.text);
        ASSERT_FALSE(m) << c.text.substr(0, 50);
        EXPECT_EQ(m.error().first, c.answered_id) << c.text.substr(0, 50);
        EXPECT_NE(m.error().second.find(c.error_part), std::string::npos) << m.error().second;
    }
    auto fine = parse_page_message(R"({"id":1,"cmd":"x","args":{"v":)" + deep(200) + "}}");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->id, 1u);
}

// A command's `data` array of bytes is read into one binary value. An array
// holding anything else keeps only its first item that is not a byte, which
// is what the bytes' reader refuses; the name elsewhere is ordinary JSON.
TEST(PageMessage, DataBytesReadAsBinary) {
    struct Case {
        const char* args;
        const char* data_kind;  // "binary" or the JSON of the array kept
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {R"({"data":[0,255,7]})", "binary", {0, 255, 7}},
        {R"({"data":[]})", "binary", {}},
        {R"({"data":[1,256]})", "[256]", {}},
        {R"({"data":[1,-1]})", "[-1]", {}},
        {R"({"data":[1,2.0]})", "[2.0]", {}},
        {R"({"data":[1,"a",3]})", "[\"a\"]", {}},
        {R"({"data":[4,[5]]})", "[[]]", {}},
        {R"({"data":[6,{"k":7},[8,[9]],10]})", "[{}]", {}},
        {R"({"data":[null,1],"after":[2]})", "[null]", {}},
        {R"({"x":{"data":[1]},"data":[2]})", "binary", {2}},
        {"{\"data\":[ 0 ,\t255 ,\r\n100, 19 ]}", "binary", {0, 255, 100, 19}},
        {R"({"note":"\"data\":[9]","data":[3]})", "binary", {3}},
        {R"({"d\u0061ta":[1,2]})", "binary", {1, 2}},
        {R"({"data":[1,1000]})", "[1000]", {}},
        {R"({"data":[1,2e0]})", "[2.0]", {}},
        {R"({"data":[-0]})", "binary", {0}},
    };
    for (const auto& c : cases) {
        auto m = parse_page_message(std::string(R"({"id":1,"cmd":"save_share_image","args":)") + c.args + "}");
        ASSERT_TRUE(m) << c.args << ": " << m.error().second;
        const json& data = m->args.at("data");
        if (std::string_view(c.data_kind) == "binary") {
            ASSERT_TRUE(data.is_binary()) << c.args;
            EXPECT_EQ(std::vector<std::uint8_t>(data.get_binary().begin(), data.get_binary().end()), c.bytes);
        } else {
            EXPECT_EQ(data.dump(), c.data_kind) << c.args;
        }
    }
    // Deeper than the args object, the name means nothing special.
    auto nested = parse_page_message(R"({"id":2,"cmd":"x","args":{"x":{"data":[1,2]}}})");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->args["x"]["data"].is_array());
    auto twice = parse_page_message(R"({"id":3,"cmd":"x","args":{"data":[1],"data":[2]}})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().second.find("duplicate key"), std::string::npos);
    // What follows a broken byte array is still read whole, and still checked.
    auto after = parse_page_message(R"({"id":4,"cmd":"x","args":{"data":[1,"a"],"after":[2]}})");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->args["after"], json::array({2}));
    for (const char* bad : {R"({"id":5,"cmd":"x","args":{"data":[1,{"k":1,"k":2}]}})",
                            R"({"id":6,"cmd":"x","args":{"data":[1,[2,]]}})", R"({"id":8,"cmd":"x","args":{"data":[01]}})",
                            R"({"id":9,"cmd":"x","args":{"data":[1,]}})", R"({"id":10,"cmd":"x","args":{"data":[1 2]}})",
                            R"({"id":11,"cmd":"x","args":{"data":[1],}})", R"({"id":12,"cmd":"x","args":{"data":[1]}} x)",
                            R"({"id":13,"cmd":"x","args":{"data":[1]})"}) {
        auto m = parse_page_message(bad);
        EXPECT_FALSE(m) << bad;
    }
    auto deep_inside = parse_page_message(std::string(R"({"id":7,"cmd":"x","args":{"data":[1,)") + deep(300) + "]}}");
    ASSERT_FALSE(deep_inside);
    EXPECT_NE(deep_inside.error().second.find("nested deeper"), std::string::npos);
}

}  // namespace
}  // namespace tsr::platform
