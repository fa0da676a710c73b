#include "client/reports.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tsr {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DiagnosticsDetails, KeepsTheHeadingAndTheNewestCharacters) {
    const std::string head = std::string(kDiagnosticsHeading) + "\n";
    const std::size_t room = kDiagnosticsDetailsChars - char_count(head);
    struct Case {
        const char* name;
        std::optional<std::string> tail;
        std::string expected;
    } cases[] = {
        {"short log whole", std::string("one\ntwo\n"), head + "one\ntwo\n"},
        {"exactly fits", repeat("a", room), head + repeat("a", room)},
        {"long log keeps its end", repeat("x", 5000) + "END\n", head + repeat("x", room - 4) + "END\n"},
        // Three-byte characters: the cut falls between whole characters.
        {"multi-byte at the cut", "b" + repeat("字", room), head + repeat("字", room)},
        {"multi-byte partly kept", repeat("字", room + 5) + "z", head + repeat("字", room - 1) + "z"},
        {"no log", std::nullopt, head + std::string(kDiagnosticsNoLog)},
    };
    for (const auto& c : cases) {
        std::string got = diagnostics_details(c.tail);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(got)) << c.name;
        EXPECT_LE(char_count(got), kDiagnosticsDetailsChars) << c.name;
    }
}

TEST(DiagnosticId, VersionFourHexWithoutHyphens) {
    auto a = new_diagnostic_id();
    auto b = new_diagnostic_id();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_EQ((*a)[12], '4');
    EXPECT_NE(std::string("89ab").find((*a)[16]), std::string::npos) << *a;
}

}  // namespace
}  // namespace tsr
