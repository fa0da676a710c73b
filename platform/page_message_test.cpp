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

}  // namespace
}  // namespace tsr::platform
