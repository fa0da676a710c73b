#include "client/vb_cable/recovery.hpp"

#include "client/vb_cable/repair.hpp"
#include "client/vb_cable/test_cable.hpp"
#include "common/json.hpp"

namespace tsr::vb_cable {
namespace {

using testing::FakeCableTest;
namespace fs = std::filesystem;
using Kind = InstallerPoll::Kind;

// Shared helpers for both kinds of case: those that call the step directly and those that enter
// through a repair flow. Markers are built in memory and count only once store() has written them,
// because the step reads the file.
class Recovery : public FakeCableTest {
  public:
    VbCableStatus step() { return advance_vb_cable_recovery(sys, inputs); }
    // Fields other than the phase and creation time keep their defaults. That includes the next
    // verification time, so a verifying marker built here is due at once.
    RecoveryMarker marker(const std::string& phase) {
        RecoveryMarker m;
        m.phase = phase;
        m.created_unix = now_ms / 1000;
        return m;
    }
    // The marker of an installer (pid 77) this boot started `ago_ms` ago.
    RecoveryMarker installer_marker(const std::string& phase, std::uint64_t ago_ms = 0) {
        // The boot marker has to match the current boot, or the step would drop the pid without
        // polling it. A case that wants an earlier boot changes the field afterwards.
        RecoveryMarker m = marker(phase);
        m.installer_pid = 77;
        m.installer_started_unix_ms = now_ms - ago_ms;
        m.installer_boot_marker = boot;
        return m;
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, so
    // the calling test runs on with the failure recorded.
    void store(const RecoveryMarker& m) { ASSERT_TRUE(write_recovery_marker(sys, m)); }
    // Reads the file afresh on each call, so it shows what the next step would see. A missing file
    // and an unparsable one both give nullopt; the read limit is 64 MiB.
    std::optional<RecoveryMarker> stored() {
        auto text = platform::read_whole_file(marker_file(), 64 << 20);
        if (!text) return std::nullopt;
        auto m = recovery_marker_from_text(*text);
        return m ? std::optional(*m) : std::nullopt;
    }
    // Needs cable-out in the fake already, so it comes after cable_world(). With the flag set, the
    // cable counts as fully configured and the step has nothing to write.
    void listen_on() { audio->find("cable-out")->prop(pa::keys::kListenEnabled, pa::PropVariant::of_bool(true)); }
};

TEST_F(Recovery, AConfiguredCableNeedsNoMarker) {
    cable_world();
    listen_on();
    auto s = step();
    EXPECT_EQ(s.next_action, "none");
    EXPECT_EQ(s.message, "VB-Cable 已安装，监听已自动配置。");
    EXPECT_EQ(s.install_state, "ready");
    EXPECT_EQ(s.recovery_phase, "");
    EXPECT_FALSE(fs::exists(marker_file()));
}

// Follows one marker from creation to deletion. The first step restores the defaults and sets a
// check for 500 ms later; the first due pass settles the listening and sets the next for 1000 ms
// later; the second due pass finishes.
TEST_F(Recovery, ConfiguringCompletesOnTheSecondDuePass) {
    cable_world();
    auto s = step();
    EXPECT_EQ(s.recovery_phase, "configuring");
    EXPECT_EQ(s.next_action, "wait");
    EXPECT_EQ(s.message, "正在恢复默认设备并配置 CABLE Output 监听。");
    auto m = stored();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->defaults, std::nullopt) << "the defaults were restored and the snapshot dropped";
    EXPECT_EQ(m->next_verification_unix_ms, now_ms + 500);

    now_ms += 499;
    step();
    EXPECT_TRUE(stored()->listen_pending) << "no pass before 500 ms";
    now_ms += 1;
    step();
    m = stored();
    EXPECT_FALSE(m->listen_pending);
    EXPECT_TRUE(m->hide_16ch_pending);
    // One pass that finds no 16-channel endpoint is not enough: the hide stays pending with a
    // count of 1, and the marker goes only after the next due pass.
    EXPECT_EQ(m->hide_16ch_absent_checks, 1);
    EXPECT_EQ(m->verification_attempt, 1);
    EXPECT_EQ(m->next_verification_unix_ms, now_ms + 1000);
    now_ms += 1000;
    s = step();
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_EQ(s.next_action, "none");
    EXPECT_EQ(s.recovery_phase, "");
    EXPECT_EQ(s.last_error, "");
}

// The limit is exclusive: an age of exactly 30000 ms still waits, and 30001 ms gives up. Giving up
// ends the automatic repair but keeps the pid, so the status can still tell the user that the
// installer is running.
TEST_F(Recovery, AWatchedProcessTimesOutAfter30000ms) {
    cable_world(false);
    auto m = installer_marker("installing", 30000);
    store(m);
    auto s = step();
    EXPECT_EQ(s.next_action, "wait");
    EXPECT_TRUE(s.installer_running);
    EXPECT_EQ(stored()->phase, "installing");
    now_ms += 1;
    s = step();
    EXPECT_EQ(s.recovery_phase, "manual_required");
    EXPECT_EQ(s.last_error, "installer_timeout");
    EXPECT_EQ(s.message, "声音组件安装仍在运行，请等它结束后再手动安装；岚音桥本体已可正常打开。");
    EXPECT_EQ(stored()->installer_pid, 77u) << "the process stays watched";
    // Two entries for two steps: the process is polled on the timed-out step as well.
    EXPECT_EQ(polled, (std::vector<std::uint32_t>{77, 77}));

    // A start time in the future (the clock was set back) is no time-out.
    m.installer_started_unix_ms = now_ms + 60000;
    // Overwrites the manual_required marker, so this step starts from "installing" again.
    // Subtracting a later start from now in unsigned arithmetic would wrap to a huge age and look
    // like a time-out.
    store(m);
    EXPECT_EQ(step().recovery_phase, "installing");
}

TEST_F(Recovery, ThreeFailedPollsInARowStopTheRepair) {
    cable_world(false);
    store(installer_marker("installing"));
    // The good poll in third place resets the count. The errors run 1, 2, 0, 1, 2, 3, so five
    // steps keep installing and the sixth stops, although four polls had already failed by the
    // fifth step.
    polls = {std::unexpected(std::string("e1")), std::unexpected(std::string("e2")), InstallerPoll{Kind::Running, 0},
             std::unexpected(std::string("e3")), std::unexpected(std::string("e4")), std::unexpected(std::string("e5"))};
    for (int i = 0; i < 5; ++i) {
        auto s = step();
        EXPECT_EQ(s.recovery_phase, "installing") << i;
    }
    EXPECT_EQ(stored()->installer_poll_errors, 2);
    EXPECT_EQ(stored()->last_error, "installer_poll_failed:e4");
    auto s = step();
    EXPECT_EQ(s.recovery_phase, "manual_required");
    EXPECT_EQ(s.message, "连续三次无法读取 VB-Cable 安装进程，已停止自动修复。");
    EXPECT_TRUE(s.installer_running);
}

// Walks the whole chain: the uninstaller exits, a restart is awaited with a run-once entry
// registered, and the first step after the restart removes the entry and launches the installer.
TEST_F(Recovery, UninstallRebootReinstall) {
    bundle_setup();
    cable_world(false);
    store(installer_marker("uninstalling"));
    polls = {InstallerPoll{Kind::Exited, 0}};
    auto s = step();
    EXPECT_EQ(s.recovery_phase, "waiting_reboot_after_uninstall");
    EXPECT_EQ(s.next_action, "reboot_after_uninstall");
    EXPECT_EQ(s.message, "旧版 VB-Cable 已清理，请重启电脑；登录后客户端会自动续装。");
    EXPECT_TRUE(run_once_present());
    EXPECT_EQ(stored()->boot_marker, boot);
    EXPECT_EQ(stored()->last_exit_code, 0u);

    // Boots are compared with the value stored when the wait began, and waiting steps must not
    // refresh it. Otherwise the next increment would be a difference of 1 instead of 3, and the
    // restart would go unnoticed.
    boot += 2;  // the same boot
    EXPECT_EQ(step().recovery_phase, "waiting_reboot_after_uninstall");
    EXPECT_TRUE(launches.empty());
    boot += 1;  // three seconds: restarted
    s = step();
    EXPECT_FALSE(run_once_present());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].parameters, "-i -h");
    EXPECT_EQ(launches[0].program.filename(), "VBCABLE_Setup_x64.exe");
    EXPECT_EQ(s.recovery_phase, "installing");
    EXPECT_EQ(s.message, "重启后正在自动续装 VB-Cable。");
    EXPECT_EQ(s.next_action, "wait");
    EXPECT_EQ(stored()->installer_pid, next_pid);
    EXPECT_EQ(stored()->installer_boot_marker, boot);
}

TEST_F(Recovery, AProcessOfAnEarlierBootIsNotAskedAbout) {
    cable_world(false);
    auto m = installer_marker("installing", 10000);
    // Three apart is the smallest difference that counts as another boot. The start is only 10
    // seconds old, so the time-out plays no part in the result.
    m.installer_boot_marker = boot - 3;
    m.last_exit_code = 5;
    store(m);
    step();
    EXPECT_TRUE(polled.empty());
    auto after = stored();
    EXPECT_EQ(after->phase, "verifying_install");
    EXPECT_EQ(after->installer_pid, std::nullopt);
    EXPECT_EQ(after->last_exit_code, 5u) << "an id that may be reused lends no exit code";
}

TEST_F(Recovery, TheFifthPassWithoutACableGivesUp) {
    cable_world(false);
    // Exit code 0 and no exit code end the same way, since only a detected cable counts as
    // success. The code merely changes the error text.
    for (std::optional<std::uint32_t> code : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
        auto m = marker("verifying_install");
        m.verification_attempt = 4;
        m.last_exit_code = code;
        store(m);
        auto s = step();
        EXPECT_EQ(s.recovery_phase, "manual_required");
        EXPECT_EQ(s.last_error, code ? "install_not_detected:exit=Some(0)" : "install_not_detected:exit=None");
        EXPECT_EQ(s.message, "未检测到已安装的 VB-CABLE，可重新一键安装或用官方工具手动安装。");
        EXPECT_EQ(s.next_action, "install");
    }
    // Attempt 3 only schedules the fifth.
    auto m = marker("verifying_install");
    m.verification_attempt = 3;
    store(m);
    step();
    EXPECT_EQ(stored()->verification_attempt, 4);
    EXPECT_EQ(stored()->next_verification_unix_ms, now_ms + 3000);
}

// While the lock is taken or a setup program runs, the step reports waiting without touching the
// marker. Comparing the file's whole text catches any rewrite, even of a single field.
TEST_F(Recovery, ABusyLockOnlyReports) {
    cable_world();
    auto m = marker("configuring");
    store(m);
    const std::string before = platform::read_whole_file(marker_file(), 64 << 20).value();
    mutex_busy = true;
    auto s = step();
    EXPECT_TRUE(s.installer_running);
    EXPECT_EQ(s.next_action, "wait");
    EXPECT_EQ(platform::read_whole_file(marker_file(), 64 << 20).value(), before);

    mutex_busy = false;
    setup_running = true;
    EXPECT_EQ(step().next_action, "wait");
    EXPECT_EQ(platform::read_whole_file(marker_file(), 64 << 20).value(), before);
}

TEST_F(Recovery, ThePackagesResultFileWithoutACableAsksForAction) {
    cable_world(false);
    // There is no marker here, so the word in this file is the only source of the "setup_skipped"
    // error.
    ASSERT_TRUE(platform::replace_file_atomically(dir / "app" / "audio-setup.status", "skipped", "tmp"));
    auto s = step();
    EXPECT_EQ(s.recovery_phase, "manual_required");
    EXPECT_EQ(s.last_error, "setup_skipped");
    EXPECT_EQ(s.next_action, "install");
    EXPECT_EQ(s.message, "未检测到 VB-Cable，可重新一键安装或打开官方安装工具。");
    EXPECT_FALSE(s.installer_bundled);
    EXPECT_EQ(s.installer_path, "");
}

// Compares the entire dump, so a renamed, moved or added key fails, as does any added whitespace.
TEST_F(Recovery, StatusJsonHasTheTwentyFourKeys) {
    bundle_setup();
    cable_world(false);
    auto j = vb_cable_status_to_json(step());
    EXPECT_EQ(j.dump(),
              R"({"installed":false,"driverPresent":false,"endpointsConfigurable":false,"renderPresent":false,)"
              R"("renderActive":false,"capturePresent":false,"captureActive":false,"wasapiCaptureAvailable":false,)"
              R"("usable":false,"listenConfigured":false,"listenTargetSafe":false,"safeRenderEndpoints":[],)"
              R"("installerBundled":true,"installerPath":")" +
                  (dir / "app" / "vendor" / "vbcable" / "VBCABLE_Setup_x64.exe").string() +
                  R"(","recoveryPhase":"","installerRunning":false,"installState":"absent","nextAction":"install",)"
                  R"("identityEvidence":[],"identityProbeErrors":[],"repairAttempted":false,"configurationFailed":false,)"
                  R"("lastError":"","message":"尚未安装可用的标准 VB-Cable。"})");
}

// Fills the status by hand to reach lists that are empty in the case above. The quote inside a
// name checks the escaping, and matching on into installerBundled fixes where the list ends.
TEST(CableStatusJson, ListsKeepTheirOrderAndEndpointsTheirTwoKeys) {
    VbCableStatus s;
    s.safe_render_endpoints = {{"{0.0.0}.{a}", "Speakers"}, {"{0.0.0}.{b}", "Head\"phones"}};
    s.identity_evidence = {"hardware_id", "service"};
    s.identity_probe_errors = {"registry: 5"};
    const std::string j = vb_cable_status_to_json(s).dump();
    EXPECT_NE(j.find(R"("safeRenderEndpoints":[{"deviceId":"{0.0.0}.{a}","friendlyName":"Speakers"},)"
                     R"({"deviceId":"{0.0.0}.{b}","friendlyName":"Head\"phones"}],"installerBundled":false,)"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find(R"("identityEvidence":["hardware_id","service"],"identityProbeErrors":["registry: 5"],)"),
              std::string::npos)
        << j;
}

// ---- repair flows ------------------------------------------------------------

TEST_F(Recovery, CleanupRefusesAnUnsureState) {
    // The failed registry read leaves the residue unknown. The flow then returns an error and
    // launches nothing, rather than uninstalling on a guess.
    registry->fail_key(platform::RegistryRoot::LocalMachine, "SOFTWARE\\VB-Audio\\Cable", 5);
    EXPECT_EQ(confirm_vb_cable_cleanup(sys).error(), "当前无法可靠确认 VB-Cable 残留，请先重新检测。");
    EXPECT_TRUE(launches.empty());
}

TEST_F(Recovery, InstallFromAbsentStartsTheSetupProgramWatched) {
    bundle_setup();
    cable_world(false);
    auto s = install_or_continue_vb_cable(sys);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].parameters, "-i -h");
    EXPECT_FALSE(launches[0].show);
    EXPECT_EQ(s->next_action, "wait");
    EXPECT_EQ(s->recovery_phase, "installing");
    EXPECT_EQ(s->message, "VB-Cable 安装程序正在运行，请等待安装完成。");
    EXPECT_EQ(stored()->installer_pid, next_pid);

    // Without a complete snapshot of the defaults nothing is started.
    fs::remove(marker_file());
    launches.clear();
    // One missing default, the communications role for capture, makes the snapshot incomplete. The
    // flow then stops before the launch, as the installation could change defaults that nobody
    // could put back.
    audio->defaults.erase({pa::Flow::Capture, pa::Role::Communications});
    s = install_or_continue_vb_cable(sys);
    ASSERT_TRUE(s);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(s->last_error, "default_snapshot_failed");
    EXPECT_EQ(s->recovery_phase, "manual_required");
}

TEST_F(Recovery, InstallOverAResidueOffersTheCleanUp) {
    cable_world();
    // Removing one endpoint leaves a partial cable. Installing over it only asks for confirmation,
    // and the uninstaller starts in the separate confirm call.
    remove_endpoint("cable-out");
    auto s = install_or_continue_vb_cable(sys);
    ASSERT_TRUE(s);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(s->next_action, "confirm_cleanup");

    bundle_setup();
    s = confirm_vb_cable_cleanup(sys);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].parameters, "-u -h");
    EXPECT_EQ(s->recovery_phase, "uninstalling");
    EXPECT_TRUE(s->repair_attempted);
    EXPECT_EQ(s->message, "正在自动清理旧版或损坏的 VB-Cable。");
}

TEST_F(Recovery, InstallReArmsAFailedConfiguration) {
    cable_world();
    auto m = marker("configuring");
    m.configuration_failed = true;
    m.last_error = "listen_not_configured";
    // Four is the count at which a verifying marker gives up on its next pass. The reset to 0
    // gives the configuration its full run of attempts, starting with the 500 ms delay.
    m.verification_attempt = 4;
    store(m);
    auto s = install_or_continue_vb_cable(sys);
    ASSERT_TRUE(s);
    // A lock still held by the flow would make its own step report a busy machine, with
    // installer_running true.
    EXPECT_FALSE(s->installer_running) << "the flow's own step takes the lock again";
    EXPECT_FALSE(s->configuration_failed);
    EXPECT_EQ(s->last_error, "");
    EXPECT_EQ(stored()->verification_attempt, 0);
    EXPECT_EQ(stored()->next_verification_unix_ms, now_ms + 500);
}

TEST_F(Recovery, UninstallAndManualSetupFailures) {
    cable_world(false);
    store(marker("installing"));
    ASSERT_TRUE(register_recovery_run_once(sys));
    // The marker and the run-once entry are gone even though the uninstaller is missing, so an
    // abandoned installation does not resume at the next login.
    EXPECT_EQ(uninstall_vb_cable_official(sys).error(), "找不到 VB-CABLE 官方卸载程序，请重新安装本软件。");
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_FALSE(run_once_present());

    EXPECT_EQ(open_official_vb_cable_setup(sys).error(), "找不到 VB-Cable 安装包，请重新安装本软件。");
    bundle_setup();
    launch_error = "Request refused by the user";
    EXPECT_EQ(open_official_vb_cable_setup(sys).error(), "打开官方 VB-Cable 安装工具失败：Request refused by the user");
    // The manual tool opens visibly and without switches because the user operates it, unlike the
    // hidden "-i -h" launch.
    EXPECT_TRUE(launches.back().show);
    EXPECT_EQ(launches.back().parameters, "");
    auto after = stored();
    EXPECT_EQ(after->phase, "manual_required");
    EXPECT_FALSE(after->manual_setup_running);
    EXPECT_EQ(after->last_error, "manual_launch_failed:Request refused by the user");
    // A refused launch leaves no process to watch, so the marker keeps the error but no pid.
    EXPECT_EQ(after->installer_pid, std::nullopt);

    // A target made only of whitespace counts as no choice, which is a different error from a name
    // that matches no device.
    EXPECT_EQ(repair_listen_target(sys, " \t").error(), "未选择播放设备");
    EXPECT_EQ(repair_listen_target(sys, "nothing").error(), "目标不是唯一的活动播放设备");
}

TEST_F(Recovery, TheOfficialUninstallerIsWatchedUntilItEnds) {
    bundle_setup();
    cable_world(false);
    // The flow polls until the exit and waits between polls: three polls, two waits, 800 ms on the
    // fake clock. It returns only once the marker is gone.
    polls = {InstallerPoll{Kind::Running, 0}, InstallerPoll{Kind::Running, 0}, InstallerPoll{Kind::Exited, 0}};
    const std::uint64_t start = now_ms;
    auto s = uninstall_vb_cable_official(sys);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(polled.size(), 3u);
    EXPECT_EQ(now_ms - start, 800u);
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_EQ(s->next_action, "install");
}

}  // namespace
}  // namespace tsr::vb_cable
