// The built client's two elevated audio set-up modes, run from a copy of the
// program in a folder of the test's own (the result file lies beside the
// program), on a private PulseAudio with the registry, folders and start-up
// lines in temporary roots.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/vb_cable/marker.hpp"
#include "client/vb_cable/repair.hpp"
#include "common/json.hpp"
#include "platform/driver_store.hpp"
#include "platform/install_mutex.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/vendor_setup_lock.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;

// Runs a copied client in its elevated audio set-up modes and checks four results: the exit code,
// the word left in audio-setup.status, the log and the devices that then exist. The fixture builds
// a program folder and points the registry and configuration roots at its temporary directory. A
// test starts the copy through run(), then reads PulseAudio back through prop_of_all(). The roots
// are set in the test's own environment, so its registry calls look where the client wrote, while
// home.env carries what a single case may change.
class AudioSetupProgram : public PulseFixture {
  protected:
    // A member rather than a local in SetUp, so it exists before SetUp runs and lasts until after
    // TearDown.
    testing::VendorSetupLock vendor_setup;
    void SetUp() override {
        PulseFixture::SetUp();
        // Set in this process and not in home.env, because the tests also call
        // make_system_registry() themselves and must reach the same roots as the client.
        for (auto [name, sub] : {std::pair{"TESSARIN_SYSCONFDIR", "etc"}, {"TESSARIN_REGISTRY_MACHINE", "hklm"},
                                 {"TESSARIN_REGISTRY_USER", "hkcu"}, {"TESSARIN_ROAMINGAPPDATA", "roaming"}})
            ::setenv(name, (dir() / sub).c_str(), 1);
        // The program with what the installation lays beside it, in a folder
        // of this test's own on the build's file system (a hard link).
        const fs::path built = fs::canonical(client_program()).parent_path();
        // mkdtemp rewrites the six X's in place, so it needs a writable string and a parent folder
        // that already exists.
        std::string t = (built.parent_path() / "tests" / "setup-mode-XXXXXX").string();
        fs::create_directories(built.parent_path() / "tests");
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        app = t;
        // Removing this name in TearDown leaves the built program in place. The vendor and
        // resource folders are real copies, so a change made in them does not reach the build.
        fs::create_hard_link(built / "tessarin-client", app / "tessarin-client");
        fs::copy(built / "vendor", app / "vendor", fs::copy_options::recursive);
        fs::create_directories(app / "resources");
        fs::copy(built / "resources" / "tessarin-audio", app / "resources" / "tessarin-audio", fs::copy_options::recursive);
        // The defaults describe an elevated client whose desktop user is the one running the test.
        // The refusal cases override one of these at a time.
        home.env["TESSARIN_TEST_ADMIN"] = "1";
        home.env["TESSARIN_TEST_SHELL_UID"] = std::to_string(::getuid());
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing, so the variables are still
        // unset and the base is still torn down.
        std::error_code ec;
        fs::remove_all(app, ec);
        for (auto name : {"TESSARIN_SYSCONFDIR", "TESSARIN_REGISTRY_MACHINE", "TESSARIN_REGISTRY_USER",
                          "TESSARIN_ROAMINGAPPDATA"})
            ::unsetenv(name);
        PulseFixture::TearDown();
    }

    struct Run {
        // Empty when the program could not be started or wait() gave no exit code.
        std::optional<int> code;
        std::string status;
    };
    // Deletes the status file before the start, so a word left by an earlier run cannot pass for
    // this one's. It uses EXPECT because gtest's ASSERT macros need a function returning void.
    Run run(std::vector<std::string> args) {
        fs::remove(app / "audio-setup.status");
        auto p = ClientProcess::start(home, std::move(args), "setup", app / "tessarin-client");
        EXPECT_TRUE(p) << p.error();
        if (!p) return {};
        Run r{p->wait(std::chrono::seconds(60)), {}};
        if (fs::exists(app / "audio-setup.status")) r.status = read_text(app / "audio-setup.status");
        EXPECT_EQ(p->out(), "");
        return r;
    }
    std::string log() { return fs::exists(home.log_file()) ? read_text(home.log_file()) : ""; }
    json nodes() {
        json all = json::array();
        for (const char* what : {"sinks", "sources"})
            for (auto& n : json::parse(pactl(std::string("--format=json list ") + what))) all.push_back(n);
        return all;
    }
    // Gives "node=value" for the sinks and sources that carry the key, sorted so that the order in
    // which the server lists them does not matter. Nodes without the key, such as the plain
    // speakers, drop out.
    std::vector<std::string> prop_of_all(const std::string& key) {
        std::vector<std::string> out;
        for (auto& n : nodes())
            if (n["properties"].contains(key)) out.push_back(n["name"].get<std::string>() + "=" + n["properties"][key].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Gives the server chosen defaults, so a later check can tell whether the set-up took them
    // over.
    void speakers_and_mic() {
        plain_sink("speakers", "Speakers");
        pactl("load-module module-null-source source_name=mic description=Microphone");
        pactl("set-default-sink speakers");
        pactl("set-default-source mic");
    }

    ClientHome home;
    fs::path app;
};

// The two modes refuse differently. Cable mode ends with 0 and "skipped", and its reason is looked
// for in the log; driver mode ends with 1 and puts the reason in the status word after "failed:".
TEST_F(AudioSetupProgram, RefusalsWriteTheirWordAndCode) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool hold_lock;
        int code;
        std::string status;
        // Empty means that the log is not checked for this case.
        std::string logged;
    };
    const Case cases[] = {
        {"cable mode, not elevated", {"--setup-vb-cable"}, {{"TESSARIN_TEST_ADMIN", "0"}}, false, 0, "skipped",
         "administrator_required"},
        {"driver mode, not elevated", {"--setup-tessarin-audio"}, {{"TESSARIN_TEST_ADMIN", "0"}}, false, 1,
         "failed:administrator_required", ""},
        {"no desktop session", {"--setup-vb-cable"}, {{"TESSARIN_TEST_SHELL_UID", "none"}}, false, 0, "skipped",
         "different_shell_user"},
        {"another desktop user", {"--setup-vb-cable"}, {{"TESSARIN_TEST_SHELL_UID", "4321"}}, false, 0, "skipped",
         "different_shell_user"},
        {"cable mode, lock held elsewhere", {"--setup-vb-cable"}, {}, true, 0, "skipped", "audio_operation_busy"},
        {"driver mode, lock held elsewhere", {"--setup-tessarin-audio"}, {}, true, 1, "failed:audio_operation_busy", ""},
        {"flag in second position", {"--webview2-status", "--setup-vb-cable"}, {}, false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto saved = home.env;
        for (const auto& [k, v] : c.env) home.env[k] = v;
        // Two neighbouring cases expect the same word, different_shell_user; with the old log
        // kept, the second could pass on the first one's line.
        fs::remove(home.log_file());
        // Another process holds the machine-wide lock.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = -1;
        if (c.hold_lock) {
            // The child takes the lock, reports over the pipe and then pauses, so its lock object
            // stays alive until the parent kills it.
            holder = ::fork();
            if (holder == 0) {
                auto held = platform::acquire_audio_install_mutex();
                char b = held.acquired() ? 'y' : 'n';
                (void)!::write(ready[1], &b, 1);
                ::pause();
                ::_exit(0);
            }
            char b = 0;
            // This read blocks until the child has tried for the lock. Without it the client could
            // start first and find the lock free.
            ASSERT_EQ(::read(ready[0], &b, 1), 1);
            ASSERT_EQ(b, 'y');
        }
        ::close(ready[0]);
        ::close(ready[1]);
        // This case bypasses run(), which demands an empty standard output, while the status flag
        // prints a line. Any status file at all becomes "written", which fails against the
        // expected empty word.
        auto r = c.args[0] == "--webview2-status" ? [&] {
            fs::remove(app / "audio-setup.status");
            auto p = ClientProcess::start(home, c.args, "status", app / "tessarin-client");
            return Run{p ? p->wait() : std::nullopt, fs::exists(app / "audio-setup.status") ? "written" : ""};
        }()
                                                   : run(c.args);
        // The holder is reaped before the next case, which may fork a holder of its own for the
        // same lock.
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.status, c.status);
        if (!c.logged.empty()) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
        home.env = saved;
    }
    // Checked once after the whole table: none of the refused runs may have registered a device.
    EXPECT_TRUE(pa::find_device_nodes(*platform::make_system_registry(), "ROOT\\DERORODEVEVAZ").value().empty());
}

TEST_F(AudioSetupProgram, DriverModeInstallsTheOwnDevicesOnceAndWaitsForTheServerWhenNoneRuns) {
    speakers_and_mic();
    auto first = run({"--setup-tessarin-audio"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.status, "done");
    // Four audio nodes share one instance id, so a single device stands behind both pairs.
    EXPECT_EQ(prop_of_all("tessarin.adapter_instance_id"),
              (std::vector<std::string>{"tessarin_receive_input=ROOT\\MEDIA\\0000", "tessarin_receive_output=ROOT\\MEDIA\\0000",
                                        "tessarin_send_input=ROOT\\MEDIA\\0000", "tessarin_send_output=ROOT\\MEDIA\\0000"}));
    auto reg = platform::make_system_registry();
    auto node = pa::read_device_node(*reg, "ROOT\\MEDIA\\0000");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->hardware_ids, std::vector<std::string>{"ROOT\\DERORODEVEVAZ"});
    EXPECT_EQ(node->service, "derorodevevaz");
    EXPECT_EQ(pactl("get-default-sink"), "speakers\n");
    EXPECT_EQ(pactl("get-default-source"), "mic\n");

    // Repeating the set-up must succeed and still leave one device node and four audio nodes, not
    // a second set.
    auto second = run({"--setup-tessarin-audio"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(pa::find_device_nodes(*reg, "ROOT\\DERORODEVEVAZ").value().size(), 1u);
    EXPECT_EQ(prop_of_all("tessarin.adapter_instance_id").size(), 4u);

    stop();
    auto offline = run({"--setup-tessarin-audio"});
    // 3010 is 11 × 256 + 194, so the parent sees 194; the status word tells the outcome in full.
    EXPECT_EQ(offline.code, 3010 % 256) << "3010 as an exit status keeps its low byte";
    EXPECT_EQ(offline.status, "reboot_required");
    // The start-up lines lie under the "etc" root given in SetUp. A server started with them must
    // show the four nodes that the offline run could not load. The macro is needed because a fatal
    // failure inside a helper ends only the helper.
    ASSERT_NO_FATAL_FAILURE(start_with_dropins(dir() / "etc" / "pulse" / "default.pa.d"));
    EXPECT_EQ(prop_of_all("tessarin.adapter_service").size(), 4u);
}

TEST_F(AudioSetupProgram, CableModeInstallsAndTheClientFinishes) {
    speakers_and_mic();
    auto r = run({"--setup-vb-cable"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.status, "done") << log();
    EXPECT_NE(log().find("vbcable_setup"), std::string::npos);
    // In this sorted list in_16ch comes before input, because '_' sorts before 'p'.
    EXPECT_EQ(prop_of_all("tessarin.matching_device_id"),
              (std::vector<std::string>{"vb_cable_in_16ch=VBAudioVACWDM", "vb_cable_input=VBAudioVACWDM",
                                        "vb_cable_output=VBAudioVACWDM"}));

    // The client, started next in the same folders, takes over from the marker.
    ::setenv("TESSARIN_LOCALAPPDATA", home.local_data().c_str(), 1);
    auto reg = platform::make_system_registry();
    vb_cable::CableSystem sys = vb_cable::machine_cable(*reg);
    // The test calls the cable code in its own process, so the paths are pointed at the copied
    // program and its folder.
    sys.program_path = app / "tessarin-client";
    sys.resource_dir = app;
    auto marker = vb_cable::load_recovery_marker(sys);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->phase, "configuring");
    // The first answer is taken before the loop. Each poll then tests the last answer before
    // asking again, so st holds the final one, and the checks below judge it whether or not the
    // wait ran out.
    VbCableStatus st = vb_cable::check_vb_cable_status(sys);
    (void)wait_until(
        [&] {
            if (st.next_action == "none") return true;
            st = vb_cable::check_vb_cable_status(sys);
            return false;
        },
        std::chrono::minutes(3), std::chrono::milliseconds(300));
    ::unsetenv("TESSARIN_LOCALAPPDATA");
    EXPECT_EQ(st.next_action, "none") << st.message << " / " << st.last_error;
    // An empty phase shows that the recovery begun by the marker has ended as well.
    EXPECT_EQ(st.recovery_phase, "");
    EXPECT_EQ(pactl("get-default-sink"), "speakers\n");
}

}  // namespace
}  // namespace tsr::testing
