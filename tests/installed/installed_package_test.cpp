// The built installation package as a new user meets it: installed silently
// into private roots under a non-ASCII folder, on a private sound server;
// the installed client then removes and makes the virtual cable again from
// what the package carried, and the uninstaller takes those files away.
// Nothing private to one run is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/json.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/pulse_fixture.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installs the built package, drives the installed client through its loopback page and uninstalls
// again, as separate programs that are all started with the same home. SetUp gives the sound
// server default devices and fills home.env with redirected folders. run() waits for an exit code,
// settled() repeats a cable query until the client reports a final state, and nodes_named() and
// leftovers() check the outcome from outside, on the sound server and on disk. The steps of the
// test build on each other, so their order matters.
class InstalledPackage : public PulseFixture {
  protected:
    void SetUp() override {
        // The base fixture comes first: the devices made below need its sound server.
        PulseFixture::SetUp();
        // A machine with speakers and a microphone of its own.
        plain_sink("speakers", "Speakers");
        pactl("load-module module-null-source source_name=mic description=Microphone");
        pactl("set-default-sink speakers");
        pactl("set-default-source mic");
        const fs::path r = home.root();
        for (const char* d : {"opt", "apps", "desktop", "userdesk", "tmp", "roaming", "reg-m", "reg-u", "etc"})
            fs::create_directories(r / d);
        ::chmod((r / "tmp").c_str(), 0755);
        // Every folder the programs are pointed at lies in this test's own directories, so the
        // machine's real folders and registry files stay out of the run.
        const std::map<std::string, std::string> roots{
                    {"TESSARIN_PROGRAMFILES", (r / "opt").string()},
                    {"TESSARIN_PROGRAMDATA", programdata().string()},
                    {"TESSARIN_APPLICATIONS", (r / "apps").string()},
                    {"TESSARIN_PUBLIC_DESKTOP", (r / "desktop").string()},
                    {"TESSARIN_DESKTOP", (r / "userdesk").string()},
                    {"TESSARIN_TEMP", (r / "tmp").string()},
                    {"TESSARIN_LOCALAPPDATA", home.local_data().string()},
                    {"TESSARIN_ROAMINGAPPDATA", (r / "roaming").string()},
                    {"TESSARIN_REGISTRY_MACHINE", (r / "reg-m").string()},
                    {"TESSARIN_REGISTRY_USER", (r / "reg-u").string()},
                    {"TESSARIN_SYSCONFDIR", (r / "etc").string()},
                    {"TESSARIN_TEST_ADMIN", "1"},
                    {"TESSARIN_TEST_SHELL_UID", std::to_string(::getuid())},
                    {"TESSARIN_TEST_WEB_RUNTIME", "160.0.0.0"}};
        for (const auto& [k, v] : roots) home.env[k] = v;
    }

    fs::path programdata() const { return dir() / "programdata"; }
    // The first component is deliberately non-ASCII, so each path handed to the package, the
    // client and the uninstaller carries it. SetUp does not create this folder.
    fs::path install_dir() const { return home.root() / "程序" / "tessarin-translator"; }

    // Gives the exit code, or nothing when the program did not start or was still running after
    // 240 seconds. Nothing never equals 0, so the callers' ASSERT_EQ stops the test in both cases.
    std::optional<int> run(const fs::path& program, std::vector<std::string> args, const std::string& name) {
        auto p = ClientProcess::start(home, std::move(args), name, program);
        EXPECT_TRUE(p) << p.error();
        if (!p) return std::nullopt;
        auto code = p->wait(240s);
        EXPECT_TRUE(code) << name << " did not end: " << p->err();
        return code;
    }
    // Counts sinks and sources together, so a cable end that was made twice shows up as 2 instead
    // of passing as present.
    int nodes_named(const std::string& name) {
        int n = 0;
        for (const char* what : {"sinks", "sources"})
            for (auto& node : json::parse(pactl(std::string("--format=json list ") + what)))
                if (node["name"] == name) ++n;
        return n;
    }
    // Asks the client again while it says to wait.
    json settled(LoopbackPage& page, const std::string& command) {
        json st;
        // The command itself goes out once, in round 0; later rounds only ask for the state, so an
        // install or uninstall is not started again. The pauses alone allow 200 × 300 ms = 60
        // seconds.
        for (int i = 0; i < 200; ++i) {
            auto reply = page.reply(page.send(i == 0 ? command : "check_vb_cable"), 60s);
            // A missing reply gives a null value, and a reply without "ok" is handed back whole so
            // that its error appears in the caller's failure text.
            if (!reply || !reply->contains("ok")) return reply ? json(*reply) : json();
            st = json((*reply)["ok"]);
            // Both signs of unfinished work must be gone: a state with nextAction "none" but a
            // recoveryPhase still set is asked for again. An absent field counts as finished.
            if (st.value("nextAction", "") != "wait" && st.value("recoveryPhase", "").empty()) return st;
            std::this_thread::sleep_for(300ms);
        }
        // Still unsettled after the last round: the caller's own expectations judge the last state
        // seen.
        return st;
    }
    // Looks only at direct entries of the two folders and matches them by name prefix. A folder
    // that does not exist holds no leftovers.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const fs::path& d : {home.root() / "tmp", programdata() / "tessarin-translator"}) {
            if (!fs::exists(d)) continue;
            for (const auto& e : fs::directory_iterator(d)) {
                const std::string name = e.path().filename().string();
                if (name.starts_with("tessarin-install-") || name.starts_with("vbcable-") ||
                    name.starts_with("tessarin-runtime-"))
                    out.push_back(e.path().string());
            }
        }
        return out;
    }

    ClientHome home;
};

TEST_F(InstalledPackage, InstalledClientMakesTheCableFromWhatThePackageCarried) {
    const fs::path package = fs::path(std::getenv("TSR_BUILD_DIR")) / "setup" / "package" / "tessarin-translator-setup-3.7.0";
    // Fatal on failure, since everything after this works on the installed files.
    ASSERT_EQ(run(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + install_dir().string()}, "package"), 0);
    const fs::path dir = install_dir();
    for (const char* f : {"_up_/vendor/vbcable/VBCABLE_Setup_x64.exe", "_up_/vendor/vbcable/vbMmeCable64_win10.inf",
                          "pnputil", "tessarin-client"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_FALSE(fs::exists(dir / "resources" / "tessarin-audio")) << "no own driver is carried";
    // The install's own audio step made the cable.
    EXPECT_EQ(read_text(dir / "audio-setup.status"), "done");
    EXPECT_EQ(nodes_named("vb_cable_input"), 1);

    {
        // Set only after the package has run, so the client is the one program that gets it; it is
        // erased again before the uninstaller starts.
        home.env["TESSARIN_LOOPBACK_INFO"] = (home.root() / "loopback.json").string();
        auto client = ClientProcess::start(home, {}, "client", dir / "tessarin-client");
        ASSERT_TRUE(client) << client.error();
        auto info = wait_loopback_info(home.root() / "loopback.json", 30s);
        ASSERT_TRUE(info) << info.error() << client->err();
        auto page = LoopbackPage::connect(*info, "main");
        ASSERT_TRUE(page) << page.error();

        // Confirms the installer's cable is usable before it is removed, so the later checks start
        // from a known state.
        json st = settled(**page, "check_vb_cable");
        EXPECT_EQ(st.value("usable", false), true) << st.dump();

        st = settled(**page, "uninstall_vb_cable");
        EXPECT_EQ(st.value("installState", ""), "absent") << st.dump();
        // The client's word is not enough: the sound server itself must have lost the node.
        EXPECT_EQ(nodes_named("vb_cable_input"), 0);

        st = settled(**page, "install_vb_cable");
        EXPECT_EQ(st.value("nextAction", ""), "none") << st.dump();
        EXPECT_EQ(st.value("usable", false), true) << st.dump();
        EXPECT_EQ(nodes_named("vb_cable_input"), 1);
        EXPECT_EQ(nodes_named("vb_cable_output"), 1);
        // Asks afresh, so the result does not rest on the install command's own last answer.
        EXPECT_EQ(settled(**page, "check_vb_cable").value("usable", false), true);
        // The client runs from the folder the uninstaller is about to empty, so it has to end
        // first.
        client->kill_now();
        home.env.erase("TESSARIN_LOOPBACK_INFO");
    }

    ASSERT_EQ(run(dir / "uninstall", {"/S"}, "uninstall"), 0);
    for (const char* f : {"_up_/vendor/vbcable/VBCABLE_Setup_x64.exe", "_up_/vendor/vbcable/vbMmeCable64_win10.inf",
                          "_up_/vendor/vbcable/vbaudio_cable64_win10.sys", "pnputil", "tessarin-client"})
        EXPECT_FALSE(fs::exists(dir / f)) << f;
    EXPECT_FALSE(fs::exists(dir / "_up_" / "vendor")) << "emptied folders go too";
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // paths that stayed behind.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tsr::testing
