/*
 * Runs the elevated set-up against a fake machine: a scripted installer, fake audio devices and
 * registry, and a clock held in now_ms. A test arranges the devices, queues poll answers, calls
 * run() and then compares the returned text, the recorded launches and the marker read back from
 * disk. The last two tests leave that machine aside and check the choice of mode from the
 * arguments and the order of refusals ahead of the flow.
 */
#include "client/vb_cable/elevated_setup.hpp"

#include <thread>

#include "client/installer_audio.hpp"
#include "client/vb_cable/recovery.hpp"
#include "client/vb_cable/test_cable.hpp"

namespace tsr::vb_cable {
namespace {

using testing::FakeCableTest;
namespace fs = std::filesystem;
using Kind = InstallerPoll::Kind;
using std::chrono::seconds;

// Installer behaviour is scripted through polls: each poll takes the front entry, and the first
// Exited answer makes both cable endpoints appear, whatever the exit code is.
class ElevatedSetup : public FakeCableTest {
  public:
    void SetUp() override {
        FakeCableTest::SetUp();
        bundle_setup();
        // The vendor's program brings the cable when it ends.
        sys.poll = [this](std::uint32_t, std::optional<std::uint64_t>) -> Fallible<InstallerPoll> {
            // An empty queue answers Running, so a test that queues nothing gets a program that
            // hangs.
            auto p = polls.empty() ? Fallible<InstallerPoll>(InstallerPoll{Kind::Running, 0}) : polls.front();
            if (!polls.empty()) polls.pop_front();
            // A queued entry may itself be a failure, hence the test of p before its kind is read.
            // cable_added keeps later exits from adding the endpoints twice.
            if (p && p->kind == Kind::Exited && !cable_added) {
                cable_added = true;
                std::lock_guard lock(audio->mu);
                audio->add(tsr::testing::cable("cable-in", pa::Flow::Render, "CABLE Input"));
                audio->add(tsr::testing::cable("cable-out", pa::Flow::Capture, "CABLE Output", std::nullopt));
            }
            return p;
        };
    }
    // The deadline is counted from the fake clock, so seconds(0) has already been reached when the
    // flow tests it.
    Fallible<void> run(seconds left = seconds(30)) {
        return setup_vb_cable_elevated(sys, std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)) + left);
    }
    // Reads the file itself and not a marker in memory, so a change that was not written does not
    // show. A missing or unreadable marker gives nothing.
    std::optional<RecoveryMarker> stored() {
        auto text = platform::read_whole_file(marker_file(), 64 << 20);
        if (!text) return std::nullopt;
        auto m = recovery_marker_from_text(*text);
        return m ? std::optional(*m) : std::nullopt;
    }
    // With 3 and 0 the queue is Running, Running, Running, Exited(0); the watcher sleeps between
    // polls, so each Running entry costs half a second.
    void exits_after(int running_polls, std::uint32_t code) {
        for (int i = 0; i < running_polls; ++i) polls.push_back(InstallerPoll{Kind::Running, 0});
        polls.push_back(InstallerPoll{Kind::Exited, code});
    }
    bool cable_added = false;
};

// Each case sets up one state of the machine and expects that nothing is launched, whether the run
// succeeds or declines.
TEST_F(ElevatedSetup, DeclinesEverythingButACleanAbsence) {
    struct Case {
        const char* what;
        std::function<void(ElevatedSetup&)> world;
        std::string result;  // empty: success
        std::string marker_error;  // "-": no marker
    };
    const Case cases[] = {
        {"ready at once", [](ElevatedSetup& t) { t.cable_world(); }, "", "-"},
        {"configurable",
         [](ElevatedSetup& t) {
             // Both endpoints exist but are disabled, so the cable is present without being
             // usable.
             t.cable_world();
             t.audio->find("cable-in")->state = pa::kStateDisabled;
             t.audio->find("cable-out")->state = pa::kStateDisabled;
         },
         "setup_skipped:configurable; evidence=[\"endpoint:CABLE Input\", \"endpoint:CABLE Output\"]; probe_errors=[]; "
         "audio_error=",
         "setup_skipped:configurable"},
        {"residue",
         [](ElevatedSetup& t) {
             t.cable_world();
             t.remove_endpoint("cable-out");
         },
         "setup_skipped:residue; evidence=[\"endpoint:CABLE Input\"]; probe_errors=[]; audio_error=",
         "setup_skipped:residue"},
        {"unreadable registry",
         [](ElevatedSetup& t) {
             // The failed key has to make the state unknown and not absent, or an install would
             // start on a machine that could not be examined. Its error 5 comes back in
             // "pnp_root:5".
             t.cable_world(false);
             t.registry->fail_key(platform::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\MEDIA", 5);
         },
         "setup_skipped:unknown; evidence=[]; probe_errors=[\"pnp_root:5\"]; audio_error=",
         "setup_skipped:unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_world();
        // The flow keeps a marker it finds, so one left by the previous case would hide the one
        // this case should write.
        fs::remove(marker_file());
        c.world(*this);
        auto r = run();
        EXPECT_EQ(r ? std::string() : r.error(), c.result);
        EXPECT_TRUE(launches.empty());
        auto m = stored();
        EXPECT_EQ(m ? m->last_error : std::string("-"), c.marker_error);
        if (m) {
            EXPECT_EQ(m->phase, "manual_required");
        }
    }

    // A marker that is there already is left as it is.
    reset_world();
    cable_world();
    remove_endpoint("cable-out");
    // This marker counts as no pending operation, so the run gets as far as the residue check. Its
    // phase would read manual_required had the fallback replaced it.
    RecoveryMarker earlier = new_recovery_marker(sys, 0, std::nullopt);
    ASSERT_TRUE(write_recovery_marker(sys, earlier));
    EXPECT_FALSE(run());
    EXPECT_EQ(stored()->phase, "configuring");

    // A pending operation stops the flow before it looks at anything.
    earlier.phase = "installing";
    ASSERT_TRUE(write_recovery_marker(sys, earlier));
    EXPECT_EQ(run().error(), "driver_action_pending:installing");
    // The installing marker is still on disk, so the changed answer shows that a running installer
    // is reported ahead of a pending operation.
    setup_running = true;
    EXPECT_EQ(run().error(), "driver_installer_running");
}

TEST_F(ElevatedSetup, LeftoversOnlyInstallAndVerify) {
    cable_world(false);
    // A vendor key in the registry without endpoints must still count as a clean absence, or a
    // machine with such leftovers could not get the cable.
    ASSERT_TRUE(registry->set_value(platform::RegistryRoot::LocalMachine, platform::RegistryView::View64,
                                    "SOFTWARE\\VB-Audio\\Cable", "Version", platform::RegistryValue::string("3")));
    exits_after(3, 0);
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].parameters, "-i -h");
    EXPECT_EQ(launches[0].program, dir / "app" / "vendor" / "vbcable" / "VBCABLE_Setup_x64.exe");
    auto m = stored();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phase, "configuring");
    EXPECT_EQ(m->last_error, "");
    EXPECT_EQ(m->last_exit_code, 0u);
    EXPECT_FALSE(m->installer_pid);
    EXPECT_FALSE(m->defaults) << "restored defaults are forgotten";
    EXPECT_FALSE(m->configuration_failed);
}

TEST_F(ElevatedSetup, FailuresBeforeAndAfterTheProgram) {
    // The defaults cannot all be read.
    cable_world(false);
    // One missing default out of the set is enough to make the snapshot incomplete.
    audio->defaults.erase({pa::Flow::Capture, pa::Role::Communications});
    EXPECT_EQ(run().error(), "default_snapshot_failed");
    EXPECT_EQ(stored()->last_error, "default_snapshot_failed");

    // The deadline passed during detection and snapshot.
    reset_world();
    cable_world(false);
    // Leaves a manual_required marker behind. The next run starts with it and still reaches the
    // launch, so that phase does not block another attempt.
    EXPECT_EQ(run(seconds(0)).error(), "setup_preparation_timeout");
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(stored()->phase, "manual_required");

    // The program could not be started.
    launch_error = "Permission denied";
    EXPECT_EQ(run().error(), "setup_launch_failed:Permission denied");
    EXPECT_EQ(stored()->last_error, "setup_launch_failed");
    launch_error.reset();

    // It ended with a failure code, yet the cable works and the defaults are back.
    exits_after(0, 1);
    // The cable and the defaults are both fine here, so exit code 1 alone turns the run into a
    // failure. The defaults are forgotten all the same, because they were restored.
    EXPECT_EQ(run().error(), "setup_incomplete:exit=Some(1); usable=true; defaults_restored=true");
    auto m = stored();
    EXPECT_EQ(m->phase, "manual_required");
    EXPECT_EQ(m->last_error, "setup_incomplete");
    EXPECT_FALSE(m->defaults);
}

TEST_F(ElevatedSetup, ASlowProgramIsMarkedTimedOutYetFinishes) {
    cable_world(false);
    // 90 polls of 500 ms lie between the 30 s mark, where the marker is changed, and the 120 s
    // limit, where watching stops.
    exits_after(90, 0);  // 45 s
    std::vector<std::string> seen;
    // The fixture's poll is kept before being replaced, and the wrapper still calls it. Sampling
    // the marker on each poll catches the timeout phase, which the final write replaces.
    auto poll = sys.poll;
    sys.poll = [&](std::uint32_t pid, std::optional<std::uint64_t> s) {
        if (auto m = stored()) seen.push_back(m->phase + "/" + m->last_error);
        return poll(pid, s);
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(seen.front(), "installing/");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "manual_required/installer_timeout"), seen.end());
    EXPECT_EQ(stored()->phase, "configuring");
}

TEST_F(ElevatedSetup, AStreakBrokenByABadPassStartsAgain) {
    cable_world(false);
    exits_after(0, 0);
    // The cable drops out during the second pass's wait and is back for the third.
    int sleeps_after_exit = 0;
    auto sleep = sys.sleep;
    sys.sleep = [&](std::chrono::milliseconds d) {
        sleep(d);
        // The program ends at the first poll, so there is no sleep while watching, and the sleeps
        // counted here are those of the verification passes.
        if (!cable_added) return;
        ++sleeps_after_exit;
        // Done after the wait and before the check, so the second pass finds the cable incomplete
        // and the streak falls from 1 to 0.
        if (sleeps_after_exit == 2) remove_endpoint("cable-out");
        if (sleeps_after_exit == 3) {
            std::lock_guard lock(audio->mu);
            audio->add(tsr::testing::cable("cable-out", pa::Flow::Capture, "CABLE Output", std::nullopt));
        }
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(sleeps_after_exit, 4) << "good, bad, good, good";
}

TEST_F(ElevatedSetup, AHungProgramFreesTheLockAfter120sForTheClient) {
    cable_world(false);
    CableSetupMode mode;
    mode.is_admin = [] { return true; };
    mode.shell_user = [] { return platform::ShellUserCheck{platform::ShellUserCheck::Kind::Same, {}}; };
    // Uses the platform's own lock and not a fake, so that its release can be tested below.
    mode.acquire_mutex = [] { return platform::acquire_audio_install_mutex(); };
    mode.make_cable = [this] { return sys; };
    const std::uint64_t start = now_ms;
    auto r = run_vb_cable_setup(mode, std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)) + seconds(30));
    EXPECT_EQ(r.error(), "installer_timeout");
    EXPECT_GE(now_ms - start, 120000u);
    // The limit is checked once per half-second poll, so the run may go slightly past 120 s but
    // must stay within one more second.
    EXPECT_LT(now_ms - start, 121000u);
    auto m = stored();
    EXPECT_EQ(m->phase, "manual_required");
    EXPECT_EQ(m->last_error, "installer_timeout");
    // The id must survive the timeout, since the client's recovery needs it to go on following the
    // program.
    EXPECT_EQ(m->installer_pid, next_pid);
    bool free_for_others = false;
    // Tried from a second thread, so that the answer does not come from the one that ran the
    // set-up; join makes the result ready before it is read.
    std::thread([&] { free_for_others = platform::acquire_audio_install_mutex().acquired(); }).join();
    EXPECT_TRUE(free_for_others);
    // The client's step goes on from the marker: the program has ended meanwhile.
    polls.push_back(InstallerPoll{Kind::Gone, 0});
    auto status = advance_vb_cable_recovery(sys, inputs);
    EXPECT_FALSE(status.installer_running);
    EXPECT_FALSE(stored()->installer_pid);
}

// The flag counts in the first place after the program name and must match exactly: a flag before
// it, capitals or a trailing space give None. When both set-up flags are present, the first
// decides.
TEST(SetupModeChecks, OnlyTheFirstArgumentAsWrittenIsAMode) {
    struct Case {
        std::vector<std::string> args;
        AudioSetupMode mode;
    };
    const Case cases[] = {
        {{"client", "--setup-vb-cable"}, AudioSetupMode::Cable},
        {{"client", "--setup-tessarin-audio", "--setup-vb-cable"}, AudioSetupMode::OwnDriver},
        {{"client", "--minimized", "--setup-vb-cable"}, AudioSetupMode::None},
        {{"client", "--SETUP-VB-CABLE"}, AudioSetupMode::None},
        {{"client", "--setup-vb-cable "}, AudioSetupMode::None},
        {{"client"}, AudioSetupMode::None},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_setup_mode_of(c.args), c.mode) << ::testing::PrintToString(c.args);
}

// Each case passes the checks that come before its own refusal, so the rows together fix the
// order: administrator, shell user, lock.
TEST(SetupModeChecks, RefusalsComeInOrder) {
    using K = platform::ShellUserCheck::Kind;
    struct Case {
        bool admin;
        platform::ShellUserCheck shell;
        bool busy;
        std::string result;
    };
    const Case cases[] = {
        {false, {K::Same, {}}, false, "administrator_required"},
        {true, {K::Different, {}}, false, "different_shell_user"},
        {true, {K::Failed, "Permission denied"}, false, "shell_user_check_failed:Permission denied"},
        {true, {K::Same, {}}, true, "audio_operation_busy"},
    };
    for (const auto& c : cases) {
        CableSetupMode mode;
        mode.is_admin = [&] { return c.admin; };
        mode.shell_user = [&] { return c.shell; };
        mode.acquire_mutex = [&] {
            if (c.busy) return platform::InstallMutexAttempt{platform::InstallMutexBusy{}};
            // This text matches none of the expected results, so a flow that took the lock before
            // an earlier refusal and reported its error would fail the comparison.
            return platform::InstallMutexAttempt{std::string("the lock was asked for")};
        };
        mode.make_cable = []() -> CableSystem {
            // Building the cable system at all fails the test, since every case must be refused
            // before that point.
            ADD_FAILURE() << "no flow after a refusal";
            return {};
        };
        auto r = run_vb_cable_setup(mode, std::chrono::steady_clock::now());
        EXPECT_EQ(r ? std::string() : r.error(), c.result);
    }
    // The quote in a"b and the backslash in c\d each gain one backslash; the remaining ones in the
    // expected text belong to the C++ literal.
    EXPECT_EQ(bracketed_list({"a\"b", "c\\d"}), "[\"a\\\"b\", \"c\\\\d\"]");
    EXPECT_EQ(bracketed_list({}), "[]");
}

}  // namespace
}  // namespace tsr::vb_cable
