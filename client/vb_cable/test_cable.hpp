/*
 * Lets the cable flows run in tests without a real driver, sound server or elevated process. The
 * fixture fills a CableSystem with callbacks that read its public fields at call time, so a test
 * scripts a situation by changing fields even after SetUp. Starts and polls are recorded for later
 * checks. Time is one counter that moves only when a flow sleeps or a test changes it, so long
 * waits finish at once.
 */
#pragma once
// A cable system on fakes for the flows' tests: an in-memory registry, the
// fake endpoint world, temporary folders, a scripted clock and boot marker,
// a scripted installation lock, and recorded elevated starts with scripted
// polls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>

#include "client/test_audio_world.hpp"
#include "client/vb_cable/cable_system.hpp"
#include "platform/atomic_file.hpp"

namespace tsr::vb_cable::testing {

namespace fs = std::filesystem;
using tsr::testing::FakeAudio;

// One recorded elevated start; the working folder passed with it is not kept.
struct Launch {
    fs::path program;
    std::string parameters;
    bool show = false;
};

class FakeCableTest : public ::testing::Test {
  public:
    // A derived fixture must call this before it uses dir, registry, audio or sys.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string must be writable and
        // afterwards holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "tsr-cable-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The real lock, in a folder of this test's own.
        ::setenv("TESSARIN_PROGRAMDATA", (dir / "programdata").c_str(), 1);
        fs::create_directories(dir / "app");
        // Must come before any use of the registry or audio, since sys holds no pointers to them
        // until then.
        reset_world();
        sys.list_inputs = [this]() -> Fallible<std::vector<AudioDevice>> { return inputs; };
        sys.local_data = [this]() -> std::optional<fs::path> { return dir / "local" / "games.tessarin.client"; };
        sys.resource_dir = dir / "app";
        sys.program_path = dir / "app" / "tessarin-client";
        sys.staging_root = dir / "programdata";
        sys.autostart_dir = dir / "autostart";
        sys.app_identifier = "games.tessarin.client";
        sys.unix_ms = [this] { return now_ms; };
        sys.boot_marker = [this] { return boot; };
        sys.acquire_mutex = [this] {
            // Only the busy answer is scripted; otherwise the platform's lock is really taken.
            if (mutex_busy) return platform::InstallMutexAttempt{platform::InstallMutexBusy{}};
            return platform::acquire_audio_install_mutex();
        };
        sys.setup_running = [this]() -> Fallible<bool> { return setup_running; };
        sys.run_elevated = [this](const fs::path& p, const std::string& params, const fs::path&,
                                  bool show) -> Fallible<std::uint32_t> {
            // Recorded before the scripted error is looked at, so a failed start also appears in
            // launches.
            launches.push_back({p, params, show});
            if (launch_error) return std::unexpected(*launch_error);
            return next_pid;
        };
        sys.poll = [this](std::uint32_t pid, std::optional<std::uint64_t>) -> Fallible<InstallerPoll> {
            polled.push_back(pid);
            // With no script left the installer runs on for ever, so a flow that waits for it ends
            // only by its own time limit: a 120000 ms watch with 400 ms sleeps stops after 300 of
            // them.
            if (polls.empty()) return InstallerPoll{InstallerPoll::Kind::Running, 0};
            auto p = polls.front();
            polls.pop_front();
            return p;
        };
        sys.reboot = [this]() -> Fallible<void> {
            ++reboots;
            return {};
        };
        // Moves the scripted clock and returns at once; without this step a waiting loop would
        // never reach its limit.
        sys.sleep = [this](std::chrono::milliseconds d) { now_ms += static_cast<std::uint64_t>(d.count()); };
        // Derived from the same counter, so steady and wall time advance together.
        sys.steady_now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); };
    }
    // An empty registry and no endpoints.
    void reset_world() {
        // These assignments free the previous fakes, so the raw pointers in sys have to be set
        // again right after them. A test that kept its own pointer into the old world must fetch
        // it anew.
        registry = std::make_unique<platform::FakeRegistry>();
        audio = std::make_unique<FakeAudio>();
        sys.registry = registry.get();
        sys.audio = audio.get();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir, ec);
        ::unsetenv("TESSARIN_PROGRAMDATA");
    }

    // Lies in the folder that sys.local_data returns, so the two paths must change together.
    fs::path marker_file() const { return dir / "local" / "games.tessarin.client" / "audio-install.pending.json"; }
    // Answers from the registry value, but also fails the test when the autostart entry disagrees
    // with it.
    bool run_once_present() {
        auto v = registry->get_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64,
                                    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                    "!DerorodeVevazRecovery-games.tessarin.client");
        const bool desktop = fs::exists(dir / "autostart" / "games.tessarin.client-recovery.desktop");
        EXPECT_EQ(v.has_value(), desktop) << "the RunOnce value and the autostart entry go together";
        return v.has_value();
    }
    // The content is a placeholder: run_elevated here only records the path, so the file has to
    // exist but is not run.
    void bundle_setup() {
        fs::create_directories(dir / "app" / "vendor" / "vbcable");
        (void)platform::replace_file_atomically(dir / "app" / "vendor" / "vbcable" / "VBCABLE_Setup_x64.exe", "x", "tmp");
    }

    // Speakers (default), a microphone and the cable's two sides.
    void cable_world(bool with_cable = true, bool with_16ch = false) {
        // The endpoint world is guarded by its own mutex, held until the whole set and its
        // defaults are in place.
        std::lock_guard lock(audio->mu);
        audio->add(tsr::testing::physical("speakers", pa::Flow::Render, "Speakers"));
        audio->add(tsr::testing::physical("mic", pa::Flow::Capture, "Microphone"));
        if (with_cable) {
            audio->add(tsr::testing::cable("cable-in", pa::Flow::Render, "CABLE Input"));
            audio->add(tsr::testing::cable("cable-out", pa::Flow::Capture, "CABLE Output", std::nullopt));
        }
        if (with_16ch)
            audio->add(tsr::testing::cable("cable-16", pa::Flow::Render, "CABLE In 16ch", pa::kLineConnectorSubtype));
        // The physical devices are the defaults even when the cable is present, so a flow that
        // leaves the cable as default can be noticed.
        audio->set_default(pa::Flow::Render, "speakers");
        audio->set_default(pa::Flow::Capture, "mic");
    }
    void remove_endpoint(std::string_view id) {
        std::lock_guard lock(audio->mu);
        std::erase_if(audio->endpoints, [&](const pa::FakeEndpoint& e) { return e.id == id; });
    }

    fs::path dir;
    std::unique_ptr<platform::FakeRegistry> registry;
    std::unique_ptr<FakeAudio> audio;
    std::vector<AudioDevice> inputs;
    CableSystem sys;
    std::uint64_t now_ms = 1'800'000'000'000;
    std::uint64_t boot = 1'799'990'000;
    bool mutex_busy = false;
    bool setup_running = false;
    std::optional<std::string> launch_error;
    // Returned for each successful start without being counted up, so tests that need different
    // ids must change it between starts.
    std::uint32_t next_pid = 4242;
    std::vector<Launch> launches;
    // Taken from the front, one for each poll; an entry may also be an error.
    std::deque<Fallible<InstallerPoll>> polls;
    std::vector<std::uint32_t> polled;
    int reboots = 0;
};

}  // namespace tsr::vb_cable::testing
