/*
 * Checks the two helpers of the diagnostics upload that need neither network nor client state: the
 * details text and the id. The text cases run from one table whose lengths are derived from the
 * heading and the limit, so they follow a change to either.
 */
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

TEST(DiagnosticsDetails, KeepsTheHeadingAndTheFirstCharacters) {
    const std::string head = std::string(kDiagnosticsHeading) + "\n";
    // With the present heading this is 4,000 - 33 = 3,967, so the "BEGIN" case keeps 6 + 3,961
    // characters.
    const std::size_t room = kDiagnosticsDetailsChars - char_count(head);
    struct Case {
        const char* name;
        std::optional<std::string> tail;
        std::string expected;
    } cases[] = {
        {"short log whole", std::string("one\ntwo\n"), head + "one\ntwo\n"},
        {"exactly fits", repeat("a", room), head + repeat("a", room)},
        {"long log loses its end", "BEGIN\n" + repeat("x", 5000) + "END\n", head + "BEGIN\n" + repeat("x", room - 6)},
        // Three-byte characters: the cut falls between whole characters.
        {"multi-byte at the cut", repeat("字", room) + "b", head + repeat("字", room)},
        {"multi-byte partly kept", "z" + repeat("字", room + 5), head + "z" + repeat("字", room - 1)},
        // A tail cut inside a character starts with a replacement character.
        {"broken first character", std::string("\x97\xe5\xad\x97"), head + "\xef\xbf\xbd字"},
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
    // Ends the test on failure, since the lines below dereference both results.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    // Without hyphens the version digit sits at index 12 (8 + 4) and the variant digit at 16,
    // where the bits 10xx allow only 8, 9, a or b.
    EXPECT_EQ((*a)[12], '4');
    EXPECT_NE(std::string("89ab").find((*a)[16]), std::string::npos) << *a;
}

}  // namespace
}  // namespace tsr
