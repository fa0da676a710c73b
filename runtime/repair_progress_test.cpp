/*
 * Checks the display-free repair logic with made-up event lines and clock values, so no worker,
 * window or real waiting is needed. Event text is built by the same writer the worker uses, then
 * handed over as file content to the line reader, the install follower or the window model. The
 * model tests play the window's part: they pass growing content, a worker state and a time, and
 * compare the returned Ask with the view. Later calls on one model depend on earlier ones, so
 * their order and times are part of each scenario.
 */
#include "runtime/repair_progress.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// Goes through runtime_event_line so that the text has the real format, including the closing
// newline that makes a line count as complete.
std::string line(const char* phase, std::uint64_t bytes = 0, std::int64_t total = 0, std::int64_t code = 0) {
    return runtime_event_line(RuntimeEvent{phase, bytes, total, code});
}

TEST(RuntimeEvents, OnlyCompleteLinesCount) {
    EXPECT_EQ(complete_lines("").size(), 0u);
    EXPECT_EQ(complete_lines("{\"phase\":\"checking\"}").size(), 0u);
    // Kept in a named string because the returned lines view into it. The cut-off third piece has
    // no newline, so two lines remain.
    const std::string content = line("checking") + line("download", 5) + "{\"phase\":\"veri";
    auto lines = complete_lines(content);
    // Has to stop the test on failure, since lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse_runtime_event(lines[1])->bytes, 5u);
    EXPECT_FALSE(parse_runtime_event("not json"));
    // Wrong types do not reject the line. The number 3 as phase gives empty text, and -1, which an
    // unsigned count cannot hold, gives 0 rather than a huge value.
    auto odd = parse_runtime_event(R"({"phase":3,"bytes":-1,"total":"x"})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->phase, "");
    EXPECT_EQ(odd->bytes, 0u);
}

// The client's wait in mode "install": each case feeds the file's content at
// given seconds and says when the client stops waiting.
TEST(InstallFollower, StopsOnIdleOrBudget) {
    struct Step {
        double at;
        std::string content;
    };
    // Progress means a higher phase rank or more bytes while still downloading. In the verifying
    // case the rank rises at 10 s, so the 99 bytes reported at 20 s come too late to count and the
    // stop falls at 10 + 20 = 30. In the steady case no gap reaches 20 s, so the 60 s budget
    // decides.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double first_stop;  // the first whole second at which should_stop holds
    } cases[] = {
        {"nothing at all: 20 s idle", {}, 20},
        {"checking only is no progress", {{5, line("checking")}}, 20},
        {"steady download: 60 s budget",
         {{10, line("download", 1)}, {25, line("download", 2)}, {40, line("download", 3)}, {55, line("download", 4)}},
         60},
        {"download after verifying is no progress",
         {{5, line("download", 10)}, {10, line("download", 10) + line("verifying")},
          {20, line("download", 10) + line("verifying") + line("download", 99)}},
         30},
        {"unterminated last line is not read", {{5, line("download", 1)}, {15, line("download", 1) + line("installing").substr(0, 10)}},
         25},
        {"installing counts once", {{3, line("installing")}, {15, line("installing")}}, 23},
        {"bad line gives nothing", {{5, "garbage\n"}}, 20},
    };
    for (const auto& c : cases) {
        InstallFollower f;
        std::size_t next = 0;
        double stopped = -1;
        // Runs past 60 s so that a follower missing its budget shows up as a wrong value; one that
        // does not stop by 70 leaves -1.
        for (int t = 0; t <= 70 && stopped < 0; ++t) {
            // Content due at this second is observed before the question is asked, so progress
            // arriving exactly on a limit would still extend the wait.
            for (; next < c.steps.size() && c.steps[next].at <= t; ++next)
                f.observe(c.steps[next].content, c.steps[next].at);
            if (f.should_stop(t)) stopped = t;
        }
        EXPECT_EQ(stopped, c.first_stop) << c.name;
    }
}

// The limits are inclusive: 19.9 s idle still waits and 20 s does not. Outside mode "install"
// idleness matters just while downloading, so "repair" waits through 500 s of silent installing
// but gives up on a download after 20 s.
TEST(RuntimeWaitDecision, Table) {
    struct Case {
        const char* mode;
        const char* phase;
        double elapsed, idle;
        WaitDecision want;
    } cases[] = {
        {"install", "checking", 19.9, 19.9, WaitDecision::Wait},
        {"install", "checking", 20, 20, WaitDecision::Idle},
        {"install", "download", 60, 1, WaitDecision::Budget},
        {"repair", "checking", 300, 300, WaitDecision::Wait},
        {"repair", "download", 300, 20, WaitDecision::Idle},
        {"repair", "installing", 599, 500, WaitDecision::Wait},
        {"startup", "installing", 600, 0, WaitDecision::Budget},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime_wait_decision(c.mode, c.phase, c.elapsed, c.idle), c.want)
            << c.mode << " " << c.phase << " " << c.elapsed;
}

using Ask = RepairWindowModel::Ask;

// Follows one model from the offer to the host's start. The attempt begins with the button press
// at second 1, not when the window was shown.
TEST(RepairWindowModel, StartupOffersThenRepairsAndStartsTheHost) {
    RepairWindowModel m("startup");
    EXPECT_EQ(m.shown(0), Ask::Nothing);
    EXPECT_EQ(m.view().heading, "修复运行环境");
    EXPECT_EQ(m.view().secondary, "稍后再说");
    EXPECT_TRUE(m.view().result_layout);

    EXPECT_EQ(m.press_action(false, 1), Ask::StartWorker);
    EXPECT_TRUE(m.running());
    EXPECT_EQ(m.view().action, "停止等待");
    EXPECT_FALSE(m.view().secondary_visible);
    EXPECT_FALSE(m.view().result_layout);

    // 1048576 of 4194304 bytes is 1.0 of 4.0 MB, a fraction of 0.25. A tick handles both new
    // lines, and the view shows the later one.
    std::string events = line("checking") + line("download", 1048576, 4194304);
    EXPECT_EQ(m.tick(events, true, 2), Ask::Nothing);
    EXPECT_EQ(m.view().phase, "正在下载");
    EXPECT_EQ(m.view().detail, "已下载 1.0 MB / 4.0 MB · 25%");
    ASSERT_TRUE(m.view().fraction);
    EXPECT_DOUBLE_EQ(*m.view().fraction, 0.25);

    // Appended, not replaced: the model receives the whole file at every tick, earlier lines
    // included.
    events += line("verifying") + line("installing");
    EXPECT_EQ(m.tick(events, true, 3), Ask::Nothing);
    EXPECT_EQ(m.view().phase, "正在安装");
    // Installing reports no measurable share, so the fraction is unknown and the detail counts
    // seconds instead: 3 - 1 = 2.
    EXPECT_FALSE(m.view().fraction);
    EXPECT_EQ(m.view().detail, "已等待 2 秒");

    events += line("finished", 0, 0, 0);
    // A "finished" line alone does not mean success; the model first asks for the host's own
    // status, and that answer settles the result.
    EXPECT_EQ(m.tick(events, false, 4), Ask::RunHostStatus);
    EXPECT_EQ(m.host_status(true), Ask::Nothing);
    EXPECT_EQ(m.result(), RepairResult::Ready);
    EXPECT_EQ(m.view().heading, "修复完成");
    EXPECT_EQ(m.view().description, "运行环境已准备好。");
    EXPECT_EQ(m.view().action, "打开岚音桥");
    EXPECT_EQ(m.view().note, "重启软件后生效。");
    EXPECT_FALSE(m.view().manual_visible);
    EXPECT_EQ(m.press_action(false, 5), Ask::StartHost);
    EXPECT_TRUE(m.closing());
}

// Each case ends on its first tick although the worker is reported as running, so the event line
// decides the ending and not the worker's exit.
TEST(RepairWindowModel, EndingsPerMode) {
    struct Case {
        const char* name;
        const char* mode;
        std::string events;
        std::optional<bool> host;  // for a "finished" line
        std::string heading, description;
        bool closing;
    } cases[] = {
        {"busy", "repair", line("busy"), {}, "更新正在进行", "请稍后再试。", false},
        {"busy closes install", "install", line("busy"), {}, "", "", true},
        {"signature", "repair", line("checking") + line("signature_failed"), {}, "暂时没更新好",
         "下载文件未通过检查，请重试。", false},
        {"failed", "repair", line("failed"), {}, "暂时没更新好", "请稍后再试，或手动下载。", false},
        {"target not met", "repair", line("finished", 0, 0, 1), false, "暂时没更新好", "还没检测到更新，请稍后再试。",
         false},
        {"host check failed", "repair", line("finished"), std::nullopt, "暂时没更新好", "暂时无法检查，请稍后再试。",
         false},
        {"repaired", "repair", line("finished"), true, "修复完成", "运行环境已准备好。", false},
        {"bad line", "repair", "{oops\n", {}, "暂时没更新好", "暂时无法检查，请稍后再试。", false},
    };
    for (const auto& c : cases) {
        RepairWindowModel m(c.mode);
        EXPECT_EQ(m.shown(0), Ask::StartWorker) << c.name;
        Ask a = m.tick(c.events, true, 1);
        // The host answer is used just when the model asks for it; for the other endings the case
        // leaves it empty.
        if (a == Ask::RunHostStatus) m.host_status(c.host);
        EXPECT_FALSE(m.running()) << c.name;
        EXPECT_EQ(m.closing(), c.closing) << c.name;
        // A closing window shows no result, so the empty texts of that case are not compared.
        if (c.closing) continue;
        EXPECT_EQ(m.view().heading, c.heading) << c.name;
        EXPECT_EQ(m.view().description, c.description) << c.name;
        EXPECT_TRUE(m.view().result_layout) << c.name;
    }
}

// Three separate models cover a stalled download, an install with no events and a worker that
// exits without a final line.
TEST(RepairWindowModel, WaitingTooLongDetachesAndAWorkerGoneQuietEnds) {
    RepairWindowModel m("repair");
    m.shown(100);
    EXPECT_EQ(m.tick(line("download", 10, 100), true, 101), Ask::Nothing);
    // The same 10 bytes again are no progress, so idleness runs from 101: 19 s here, 20 s at the
    // next tick.
    EXPECT_EQ(m.tick(line("download", 10, 100), true, 120), Ask::Nothing);
    EXPECT_EQ(m.tick(line("download", 10, 100), true, 121), Ask::Detach);
    EXPECT_FALSE(m.view().action_visible);
    EXPECT_EQ(m.view().description, "等待时间较长，请稍后再试。");
    EXPECT_EQ(m.view().note, "系统更新可能仍在继续。");

    RepairWindowModel install("install");
    install.shown(0);
    EXPECT_EQ(install.view().action, "跳过更新");
    EXPECT_EQ(install.view().note, "等待过久会自动跳过。");
    // With no events file at all, idleness counts from the start. Mode "install" closes as well as
    // detaching, where "repair" stays open with a message.
    EXPECT_EQ(install.tick(std::nullopt, true, 20), Ask::Detach);
    EXPECT_TRUE(install.closing());

    RepairWindowModel quiet("repair");
    quiet.shown(0);
    // A worker seen gone does not end the attempt at once; it is still running at 0.5 s and over
    // by 1.6 s.
    EXPECT_EQ(quiet.tick(line("checking"), false, 0.5), Ask::Nothing);
    EXPECT_TRUE(quiet.running());
    quiet.tick(line("checking"), false, 1.6);
    EXPECT_FALSE(quiet.running());
    EXPECT_EQ(quiet.view().description, "请稍后再试。");
    // Retrying waits for no worker and starts a fresh attempt.
    EXPECT_EQ(quiet.view().action, "重试");
    // While the old worker is alive a retry does nothing, so two workers do not share one events
    // file.
    EXPECT_EQ(quiet.press_action(true, 2), Ask::Nothing);
    EXPECT_EQ(quiet.press_action(false, 2), Ask::StartWorker);
}

}  // namespace
}  // namespace tsr
