/*
 * Checks the pure pieces of the backend on data built in memory, so no real process or window is
 * involved. One test feeds stat lines to the parser and converts clock ticks to file times. The
 * other packs images into a flat array with add_image, then reads the size back from the PNG
 * header with png_size, so that size shows which image was picked.
 */
#include "platform/app_audio.hpp"

#include <gtest/gtest.h>

#include "platform/app_audio_linux.hpp"

namespace tsr::platform::app_audio {
namespace {

TEST(ProcStat, FieldsAfterTheLastParenthesis) {
    struct Case {
        std::string text;
        // Refused texts want nullopt: too few fields, no parenthesis, a start time beyond 64 bits,
        // and a negative parent.
        std::optional<StatFields> want;
    } cases[] = {
        {"42 (game) S 7 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 1000 10 18446744073709551615\n",
         StatFields{'S', 7, 12345}},
        // A name holding ") Z 1 " cannot shift the fields.
        {"43 (evil) Z 1 (x) R 9 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0 0", StatFields{'R', 9, 777}},
        {"44 (short) S 1 2 3", std::nullopt},
        {"45 no parenthesis S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0", std::nullopt},
        {"46 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999999 0", std::nullopt},
        {"47 (x) S -1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_proc_stat(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->state, c.want->state);
        EXPECT_EQ(got->parent, c.want->parent);
        EXPECT_EQ(got->start_ticks, c.want->start_ticks);
    }
    // Boot at the Unix epoch, 1.5 s after it: 15,000,000 units past 1970-01-01.
    EXPECT_EQ(creation_file_time(0, 150, 100), 116444736000000000ULL + 15'000'000ULL);
    // Seconds of boot time count alone too: 1 s is 10,000,000 units of 100 ns, added to the
    // distance from 1601 to 1970.
    EXPECT_EQ(creation_file_time(1, 0, 100), 116444736000000000ULL + 10'000'000ULL);
}

// A PNG opens with an 8-byte signature, a 4-byte length and "IHDR", so width and height sit
// big-endian at 16 and 20. Needs at least 24 bytes.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
    auto be = [&](std::size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
               png[at + 3];
    };
    return {be(16), be(20)};
}

// Appends one image as width, height, then w * h pixels; 16 by 16 takes 258 items.
void add_image(std::vector<unsigned long>& items, unsigned long w, unsigned long h) {
    items.push_back(w);
    items.push_back(h);
    items.insert(items.end(), w * h, 0xFF336699UL);
}

// Distances from 32 are 16, 16, 2 and 96, so the 30-pixel image wins although it is neither first
// nor largest.
TEST(WindowIcon, NearestTo32PixelsAndNothingPastTheData) {
    std::vector<unsigned long> items;
    add_image(items, 16, 16);
    add_image(items, 48, 48);
    add_image(items, 30, 30);
    add_image(items, 128, 128);
    auto png = icon_png_from_items(items.data(), items.size());
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(png_size(png), (std::pair<std::uint32_t, std::uint32_t>{30, 30}));

    // An image claiming more values than are left ends the scan; what came before counts.
    std::vector<unsigned long> cut;
    add_image(cut, 16, 16);
    cut.push_back(32);
    cut.push_back(32);
    // 32 by 32 needs 1024 values and only 100 follow, so even an exact size match loses to the
    // whole 16-pixel image.
    cut.insert(cut.end(), 100, 0);
    EXPECT_EQ(png_size(icon_png_from_items(cut.data(), cut.size())), (std::pair<std::uint32_t, std::uint32_t>{16, 16}));

    std::vector<unsigned long> lies = {0xFFFFFFFFUL, 0xFFFFFFFFUL, 1, 2, 3};
    EXPECT_TRUE(icon_png_from_items(lies.data(), lies.size()).empty());
    std::vector<unsigned long> lone = {32};
    EXPECT_TRUE(icon_png_from_items(lone.data(), lone.size()).empty());
    EXPECT_TRUE(icon_png_from_items(nullptr, 0).empty());
}

}  // namespace
}  // namespace tsr::platform::app_audio
