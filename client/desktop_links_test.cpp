/*
 * Checks the clipboard and link commands with lambdas in place of the desktop. The lambdas record
 * what they were given, so the tests see both the returned result and whether the callback ran,
 * and with which text.
 */
#include "client/desktop_links.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

TEST(ClipboardText, TrimsRemovesNulsAndRefusesNothing) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  你好 \n", "你好"},
        {std::string("a\0b", 3), "ab"},
        {"\u3000全角空格\u3000", "全角空格"},
        {"", std::nullopt},
        {" \t\n\u00a0", std::nullopt},
        {std::string("\0", 1), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = clipboard_text(c.in);
        // A row without `out` expects the refusal, and its exact text is compared as well.
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), kNothingToCopy);
        }
    }
    // The writer records its argument and then fails: `written` shows that it got the trimmed "x",
    // and the result shows that its failure is passed on.
    std::string written;
    auto failing = copy_text_to_clipboard(" x ", [&](std::string_view t) -> tsr::Result<void> {
        written = t;
        return std::unexpected(std::string("无法写入剪贴板：没有可用的显示。"));
    });
    EXPECT_EQ(written, "x");
    EXPECT_FALSE(failing);
}

TEST(OpenUrl, OnlyLowerCaseWebAddressesReachTheShell) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.com/a?b=c", true}, {"http://127.0.0.1:9/", true}, {"", false},
        {"HTTPS://example.com", false},      {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"ftp://example.com", false},        {"https:/x", false},
    };
    for (const auto& c : cases) {
        // Stays empty unless the opener runs, so a refused address that still reached it would be
        // noticed.
        std::string seen;
        auto r = open_url_in_browser(c.url, [&](std::string_view target, std::string_view args) {
            seen = std::string(target) + "|" + std::string(args);
            return tsr::Result<void>{};
        });
        EXPECT_EQ(r.has_value(), c.opened) << c.url;
        // The bar parts target from arguments: an opened address must give "address|" with nothing
        // after it, which proves the arguments were empty.
        EXPECT_EQ(seen, c.opened ? std::string(c.url) + "|" : "") << c.url;
        if (!c.opened) {
            EXPECT_EQ(r.error(), kBadLink);
        }
    }
    // The opener's own error must come back whole, behind the link prefix.
    auto failed = open_url_in_browser("https://x", [](std::string_view, std::string_view) {
        return tsr::Result<void>(std::unexpected(std::string("xdg-open 失败：3")));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "打开链接失败：xdg-open 失败：3");
}

}  // namespace
}  // namespace tsr
