// The X windows of the started client keep their declared sizes: the main
// window is 1180 × 760 and can be neither enlarged nor shrunk (its size hints
// hold a minimum and a maximum of that size even after the client has set its
// own minimum), and the history band is exactly 500 × 40.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/client_process.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> window_named(pid_t pid, const std::string& title, bool visible_only) {
    std::vector<std::string> args{"xdotool", "search", "--all"};
    if (visible_only) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--pid", std::to_string(pid), "--name", "^" + title + "$"});
    auto out = command_output(args);
    if (!out || out->empty()) return std::nullopt;
    return out->substr(0, out->find('\n'));
}

struct Geometry {
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min, max;
};

std::optional<Geometry> geometry_of(const std::string& id) {
    auto info = command_output({"xwininfo", "-id", id});
    auto hints = command_output({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    if (!info || !hints) return std::nullopt;
    Geometry g;
    std::smatch m;
    if (std::regex_search(*info, m, std::regex(R"(Width: (\d+))"))) g.width = std::stoi(m[1]);
    if (std::regex_search(*info, m, std::regex(R"(Height: (\d+))"))) g.height = std::stoi(m[1]);
    if (std::regex_search(*hints, m, std::regex(R"(minimum size: (\d+) by (\d+))")))
        g.min = std::pair{std::stoi(m[1]), std::stoi(m[2])};
    if (std::regex_search(*hints, m, std::regex(R"(maximum size: (\d+) by (\d+))")))
        g.max = std::pair{std::stoi(m[1]), std::stoi(m[2])};
    return g;
}

TEST(ClientWindows, MainAndHistoryWindowsHaveTheirDeclaredGeometry) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !command_output({"sh", "-c", "command -v xdotool && command -v xwininfo && command -v xprop"}))
        GTEST_SKIP() << "no display, or xdotool, xwininfo or xprop missing";
    ClientHome home;
    auto p = ClientProcess::start(home, {});
    ASSERT_TRUE(p) << p.error();

    // The main window is shown once set up; by then the minimum-size hook
    // has set the window's minimum at least once.
    std::optional<std::string> main_id;
    ASSERT_TRUE(wait_until([&] { return (main_id = window_named(p->pid(), "岚音桥", true)).has_value(); }))
        << p->err();
    decltype(geometry_of(*main_id)) main;
    (void)wait_until([&] {
        main_id = window_named(p->pid(), "岚音桥", true);
        return main_id && (main = geometry_of(*main_id)) && main->min == std::pair{1180, 760};
    });
    ASSERT_TRUE(main_id);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 1180);
    EXPECT_EQ(main->height, 760);
    EXPECT_EQ(main->min, (std::pair{1180, 760}));
    EXPECT_EQ(main->max, (std::pair{1180, 760}));

    auto history_id = window_named(p->pid(), "岚音桥队友历史", false);
    ASSERT_TRUE(history_id);
    auto history = geometry_of(*history_id);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->width, 500);
    EXPECT_EQ(history->height, 40);
    p->kill_now();
}

}  // namespace
}  // namespace tsr::testing
