/*
 * Checks the plain functions that choose a monitor for a window and work out a program's name,
 * none of which needs a display.
 */
#include "platform/game_window.hpp"

#include <gtest/gtest.h>

namespace tsr::platform {
namespace {

TEST(GameWindowMonitor, MostOverlapElseNearest) {
    // Rectangles are left, top, right, bottom, with the last two exclusive. The third monitor has
    // negative coordinates.
    const std::vector<PixelRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 4480, 1440}, {-1080, -400, 0, 1520}};
    struct Case {
        const char* name;
        PixelRect window;
        std::size_t monitor;
    };
    const Case cases[] = {
        {"exactly the second monitor", {1920, 0, 4480, 1440}, 1},
        {"mostly on the first", {1000, 100, 2100, 900}, 0},
        {"mostly on the second", {1800, 100, 3000, 900}, 1},
        {"on the portrait monitor left of the first", {-1080, -400, 0, 1520}, 2},
        {"below every monitor, closest to the second", {3000, 1600, 3400, 1900}, 1},
        {"far left", {-5000, 0, -4000, 500}, 2},
    };
    // The window from 1800 to 3000 has 120 columns on the first monitor and 1080 on the second, so
    // the second wins. The far left one touches none and goes to the nearest.
    for (const auto& c : cases) EXPECT_EQ(monitor_for_rect(monitors, c.window), c.monitor) << c.name;
    EXPECT_EQ(monitor_for_rect({}, {0, 0, 10, 10}), std::nullopt);
}

TEST(GameWindowImage, LoaderNamesAndPathParts) {
    for (auto name : {"wine", "wine64", "wine-preloader", "wine64-preloader"}) EXPECT_TRUE(is_windows_loader_name(name));
    // The match is exact and minds case, so a shared prefix is not enough.
    for (auto name : {"wineserver", "Wine", "VALORANT-Win64-Shipping.exe", ""}) EXPECT_FALSE(is_windows_loader_name(name));
    EXPECT_EQ(last_path_part("C:\\Riot Games\\VALORANT\\VALORANT-Win64-Shipping.exe"), "VALORANT-Win64-Shipping.exe");
    EXPECT_EQ(last_path_part("/opt/game/bin/game"), "game");
    EXPECT_EQ(last_path_part("Z:\\opt/mixed\\name.exe"), "name.exe");
    EXPECT_EQ(last_path_part("plain.exe"), "plain.exe");
}

}  // namespace
}  // namespace tsr::platform
