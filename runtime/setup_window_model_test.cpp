/*
 * Drives the window model without a display, playing the owner's part by calling its methods in
 * order and checking each answer and the resulting view. The install tests pass tick the whole
 * events text each time, as a growing file would give it, so they also cover the count of lines
 * already handled. Together they walk through a plain install, the failures with their retries,
 * and an update; two smaller tests cover the setup.json text and the folder rule.
 */
#include "runtime/setup_window_model.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace setup_window_model_test {

using Ask = SetupWindowModel::Ask;

// The values follow the member order of SetupInfoFile, so a reordered struct needs a change here.
// The folder already ends in the expected name, which makes it a fixed point of the folder rule.
SetupInfoFile info(bool update = false, bool running = false) {
    return {"tessarin-client", update, "/opt/tessarin-translator", running, "3.7.0"};
}

TEST(SetupJson, CompactInKeyOrder) {
    SetupInfoFile i = info();
    // Covers both kinds of special text: non-ASCII characters stay as they are, and quotes are
    // escaped.
    i.install_dir = "/opt/岚音桥 \"x\"";
    EXPECT_EQ(setup_json_text(i),
              "{\"appExe\":\"tessarin-client\",\"autoUpdate\":false,\"installDir\":\"/opt/岚音桥 \\\"x\\\"\","
              "\"running\":false,\"version\":\"3.7.0\"}");
    auto back = parse_setup_json(setup_json_text(i));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->install_dir, i.install_dir);
    // The string "true" is not a boolean and reads as false without failing the parse.
    EXPECT_FALSE(parse_setup_json("{\"autoUpdate\":\"true\"}")->auto_update);
    EXPECT_FALSE(parse_setup_json("[]"));
}

TEST(SetupWindowModel, FolderRule) {
    EXPECT_EQ(install_folder_for_pick("/srv/apps"), "/srv/apps/tessarin-translator");
    EXPECT_EQ(install_folder_for_pick("/srv/apps/Tessarin-Translator/"), "/srv/apps/Tessarin-Translator");
    SetupWindowModel m(info(), "");
    // A copy, since view() returns a reference to the view that folder_picked changes.
    const std::string note = m.view().note;
    m.folder_picked("/opt/tessarin-translator/");
    EXPECT_EQ(m.view().note, note) << "the recorded folder again";
    // Differs from the recorded folder by case alone, which is enough to count as a new place
    // though the folder rule accepts the name.
    m.folder_picked("/opt/Tessarin-Translator");
    EXPECT_EQ(m.view().note, "将安装到新位置；原位置的程序会移除，个人设置和登录信息保留。");
    m.folder_picked(std::nullopt);
    EXPECT_EQ(m.view().folder, "/opt/Tessarin-Translator");
    EXPECT_EQ(m.install_arguments(), (std::vector<std::string>{"--native-install", "/opt/Tessarin-Translator"}));
}

TEST(SetupWindowModel, InstallEndsOnTheResultLine) {
    SetupWindowModel m(info(), "");
    EXPECT_EQ(m.press_install(), Ask::StartInstall);
    EXPECT_EQ(m.view().heading, "正在安装岚音桥");
    EXPECT_FALSE(m.close_allowed());
    m.install_started(true);
    // Progress changes nothing; an unfinished line waits for its line feed.
    const std::string progress = "{\"event\":\"install-progress\",\"payload\":0.5}\n";
    // Handles the progress line and leaves the count at 1. The next tick passes the same first
    // line again, which is skipped, and goes on with the second.
    EXPECT_EQ(m.tick(false, progress + "{\"event\":\"install-done\",\"payl"), Ask::Nothing);
    EXPECT_TRUE(m.installing());
    EXPECT_EQ(m.view().note, "请保持窗口打开。");
    // A bad complete line does not hide the result after it; the child has
    // ended by now, yet the line it wrote is the answer.
    EXPECT_EQ(m.tick(true, progress + "not json\n{\"event\":\"install-done\",\"payload\":{\"code\":0,\"ok\":true}}\n"),
              Ask::RefreshRuntime);
    EXPECT_TRUE(m.completed());
    EXPECT_EQ(m.view().heading, "软件安装完成");
    EXPECT_EQ(m.view().install_text, "完成");
    // The note is replaced only because the install has completed and the target is met.
    m.runtime_status(true);
    EXPECT_EQ(m.view().note, "可从桌面打开岚音桥。");
    EXPECT_FALSE(m.view().repair_visible);
    EXPECT_EQ(m.press_install(), Ask::Close);
}

// One model goes through all the failures in a row, so each step relies on the state the one
// before left behind.
TEST(SetupWindowModel, FailuresAndRetry) {
    SetupWindowModel m(info(false, true), "");
    EXPECT_EQ(m.press_install(), Ask::ConfirmClose);
    EXPECT_EQ(m.confirmed(false), Ask::Nothing);
    EXPECT_EQ(m.press_install(), Ask::ConfirmClose);
    EXPECT_EQ(m.close_result(1), Ask::Nothing);
    EXPECT_EQ(m.view().note, "没能关闭岚音桥，请手动退出后重试。");
    // The failed close left the client marked as running, hence the question again.
    EXPECT_EQ(m.press_install(), Ask::ConfirmClose);
    EXPECT_EQ(m.close_result(0), Ask::StartInstall);
    // The start failed, so the model must accept a new press; the client was closed before and
    // stays marked so.
    m.install_started(false);
    EXPECT_EQ(m.view().note, "无法启动安装程序，请重试。");
    EXPECT_EQ(m.press_install(), Ask::StartInstall) << "no second question once closed";
    m.install_started(true);
    // The code is a number here and a string in the next run; both must appear in the note without
    // quotes.
    EXPECT_EQ(m.tick(true, "{\"event\":\"install-done\",\"payload\":{\"code\":3,\"ok\":false}}\n"), Ask::Nothing);
    EXPECT_EQ(m.view().note, "请重试安装。错误代码：3");
    EXPECT_EQ(m.view().install_text, "重试安装");
    EXPECT_EQ(m.press_install(), Ask::StartInstall);
    // A retry reads the recreated file from its first line.
    EXPECT_EQ(m.tick(false, "{\"event\":\"install-done\",\"payload\":{\"code\":\"岚音桥正在运行，请关闭软件后继续安装。\",\"ok\":false}}\n"),
              Ask::Nothing);
    EXPECT_EQ(m.view().note, "请重试安装。错误代码：岚音桥正在运行，请关闭软件后继续安装。");
    EXPECT_EQ(m.press_install(), Ask::StartInstall);
    // The child has ended and left no line at all, so the result is unknown and counts as a
    // failure.
    EXPECT_EQ(m.tick(true, ""), Ask::Nothing);
    EXPECT_EQ(m.view().note, "未能确认安装完成，请重试。");
    m.runtime_status(std::nullopt);
    EXPECT_TRUE(m.view().repair_visible);
}

// The client is marked as running on purpose, to show that update mode does not ask about it.
TEST(SetupWindowModel, UpdateModeRunsAtOnceAndCloses) {
    SetupWindowModel m(info(true, true), "/UPDATE /R /ARGS \"a b\"");
    EXPECT_FALSE(m.view().change_visible);
    EXPECT_EQ(m.press_install(), Ask::StartInstall) << "the client is not asked about";
    EXPECT_EQ(m.view().heading, "正在更新岚音桥");
    EXPECT_EQ(m.install_arguments(), (std::vector<std::string>{"--native-install", "/opt/tessarin-translator",
                                                                "/UPDATE", "/R", "/ARGS", "a b"}));
    m.install_started(true);
    EXPECT_EQ(m.tick(false, "{\"event\":\"install-audio-step\",\"payload\":true}\n"), Ask::Nothing);
    EXPECT_EQ(m.view().description, "正在安装声音驱动，请稍候。");
    // The repeated first line is skipped and the result alone ends the run, though the child has
    // not ended yet.
    EXPECT_EQ(m.tick(false, "{\"event\":\"install-audio-step\",\"payload\":true}\n"
                            "{\"event\":\"install-done\",\"payload\":{\"code\":0,\"ok\":true}}\n"),
              Ask::Close);
}

}  // namespace
}  // namespace tsr
