// The virtual cable and the own driver as installed drivers, on a private
// PulseAudio with the registry, folders and start-up lines in temporary
// roots: the driver store's three places, and the client's cable flows
// running the vendor's set-up program (the stand-in laid out beside the
// client) to the end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/marker.hpp"
#include "client/vb_cable/repair.hpp"
#include "common/json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/driver_store.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/vendor_setup_lock.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using testing::PulseFixture;
using testing::wait_until;

class CableDriver : public PulseFixture {
  protected:
    testing::VendorSetupLock vendor_setup;
    void SetUp() override {
        PulseFixture::SetUp();
        for (auto [name, sub] : {std::pair{"TESSARIN_SYSCONFDIR", "etc"}, {"TESSARIN_REGISTRY_MACHINE", "hklm"},
                                 {"TESSARIN_REGISTRY_USER", "hkcu"}, {"TESSARIN_LOCALAPPDATA", "local"},
                                 {"TESSARIN_ROAMINGAPPDATA", "roaming"}})
            ::setenv(name, (dir() / sub).c_str(), 1);
        ::setenv("TESSARIN_TEST_ADMIN", "1", 1);
        registry = platform::make_system_registry();
        sys = vb_cable::machine_cable(*registry);
        const fs::path client_dir = fs::path(std::getenv("TSR_BUILD_DIR")) / "client";
        sys.program_path = client_dir / "tessarin-client";
        sys.resource_dir = client_dir;
    }
    void TearDown() override {
        for (auto name : {"TESSARIN_SYSCONFDIR", "TESSARIN_REGISTRY_MACHINE", "TESSARIN_REGISTRY_USER",
                          "TESSARIN_LOCALAPPDATA", "TESSARIN_ROAMINGAPPDATA", "TESSARIN_TEST_ADMIN"})
            ::unsetenv(name);
        PulseFixture::TearDown();
    }

    fs::path dropins() { return dir() / "etc" / "pulse" / "default.pa.d"; }
    // The server's sinks and sources by name, with their properties.
    json nodes() {
        json all = json::array();
        for (const char* what : {"sinks", "sources"})
            for (auto& n : json::parse(pactl(std::string("--format=json list ") + what))) all.push_back(n);
        return all;
    }
    int count(const std::string& name) {
        auto all = nodes();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const json& n) { return n["name"] == name; }));
    }
    std::string prop(const std::string& name, const std::string& key) {
        for (auto& n : nodes())
            if (n["name"] == name) return n["properties"].value(key, std::string("<none>"));
        return "<no node>";
    }
    // Each check is a round of the recovery steps, as the page's polling makes them.
    VbCableStatus until_settled(VbCableStatus st) {
        const bool settled = wait_until(
            [&] {
                if (st.next_action != "wait" && st.recovery_phase.empty()) return true;
                st = vb_cable::check_vb_cable_status(sys);
                return false;
            },
            std::chrono::minutes(3), std::chrono::milliseconds(300));
        EXPECT_TRUE(settled) << "still " << st.recovery_phase << ": " << st.message;
        return st;
    }

    std::unique_ptr<platform::Registry> registry;
    vb_cable::CableSystem sys;
};

TEST_F(CableDriver, TheOwnDriverLivesInTheTreeTheStartupLinesAndTheServer) {
    const fs::path inf = fs::path(TSR_SOURCE_DIR) / "resources" / "tessarin-audio" / "DerorodeVevaz.inf";
    auto first = pa::add_and_install_driver(*registry, inf);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->restart_needed);
    EXPECT_EQ(prop("tessarin_send_input", "tessarin.adapter_instance_id"), "ROOT\\MEDIA\\0000");
    EXPECT_EQ(prop("tessarin_receive_output", "tessarin.connected_device_id"), "ROOT\\MEDIA\\0000\\topologyreceivecapture");
    EXPECT_EQ(prop("tessarin_send_output", "tessarin.adapter_service"), "derorodevevaz");

    // Again: the same node, the pairs replaced rather than doubled.
    ASSERT_TRUE(pa::add_and_install_driver(*registry, inf));
    EXPECT_EQ(pa::find_device_nodes(*registry, "root\\derorodevevaz").value().size(), 1u);
    EXPECT_EQ(count("tessarin_send_input"), 1);
    EXPECT_EQ(count("tessarin_receive_output"), 1);

    // A new server start brings them back from the start-up lines alone.
    ASSERT_NO_FATAL_FAILURE(start_with_dropins(dropins()));
    EXPECT_EQ(count("tessarin_receive_input"), 1);
    EXPECT_EQ(prop("tessarin_receive_input", "tessarin.matching_device_id"), "ROOT\\DERORODEVEVAZ");

    // With no server the lines are written and the devices wait for the next start.
    stop();
    auto offline = pa::add_and_install_driver(*registry, inf);
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_TRUE(offline->restart_needed);
    ASSERT_NO_FATAL_FAILURE(start_with_dropins(dropins()));
    EXPECT_EQ(count("tessarin_send_output"), 1);

    ASSERT_TRUE(pa::remove_device_driver(*registry, "ROOT\\MEDIA\\0000"));
    EXPECT_EQ(count("tessarin_send_input"), 0);
    EXPECT_TRUE(fs::is_empty(dropins()));
    EXPECT_TRUE(pa::find_device_nodes(*registry, "ROOT\\DERORODEVEVAZ").value().empty());
}

TEST_F(CableDriver, InstallingFromAbsentRunsTheVendorsProgramToAFinishedCable) {
    plain_sink("speakers", "Speakers");
    pactl("load-module module-null-source source_name=mic description=Microphone");
    pactl("set-default-sink speakers");
    pactl("set-default-source mic");

    auto started = vb_cable::install_or_continue_vb_cable(sys);
    ASSERT_TRUE(started) << started.error();
    auto st = until_settled(*started);
    EXPECT_EQ(st.next_action, "none") << st.message << " / " << st.last_error;
    EXPECT_TRUE(st.usable);
    EXPECT_TRUE(st.listen_configured);
    EXPECT_FALSE(fs::exists(vb_cable::recovery_marker_path(sys).value()));
    EXPECT_EQ(prop("vb_cable_input", "tessarin.matching_device_id"), "VBAudioVACWDM");
    EXPECT_EQ(pactl("get-default-sink"), "speakers\n");
    EXPECT_EQ(pactl("get-default-source"), "mic\n");
    EXPECT_FALSE(check_16ch_hidden(pa::system_host()).value()) << "the 16-channel variant is hidden";
    EXPECT_NE(pactl("list sink-inputs").find("tessarin.listen_source = \"vb_cable_output\""), std::string::npos);

    // The driver outlasts the server.
    ASSERT_NO_FATAL_FAILURE(start_with_dropins(dropins()));
    EXPECT_EQ(count("vb_cable_output"), 1);
    EXPECT_EQ(count("vb_cable_in_16ch"), 1);

    auto removed = vb_cable::uninstall_vb_cable_official(sys);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->install_state, "absent");
    EXPECT_EQ(removed->identity_evidence, (std::vector<std::string>{"vendor_key:32", "vendor_key:64", "vendor_key:native"}));
    EXPECT_EQ(count("vb_cable_input"), 0);
}

TEST_F(CableDriver, OnlyTheInstallationsOwnFilesRunAndStagingFollowsNoLink) {
    // A set-up program planted in the working folder is never a candidate.
    const fs::path work = dir() / "work";
    fs::create_directories(work / "vendor" / "vbcable");
    fs::copy_file("/bin/true", work / "vendor" / "vbcable" / "VBCABLE_Setup_x64.exe");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    sys.resource_dir = dir() / "empty";
    sys.program_path = dir() / "empty" / "tessarin-client";
    EXPECT_FALSE(vb_cable::find_bundled_vb_cable_file(sys, vb_cable::kSetupProgram));
    fs::current_path(before);

    // A package under a non-ASCII path goes to the staging folder, made
    // anew: a link laid in its place is removed, not followed, and a link
    // inside the package is not followed either.
    const fs::path package = dir() / "客户端" / "vendor" / "vbcable";
    fs::create_directories(package);
    ASSERT_TRUE(platform::replace_file_atomically(package / "vbMmeCable64_win10.inf", "[Version]\n", "tmp"));
    fs::create_symlink("/etc/hostname", package / "linked.txt");
    const fs::path victim = dir() / "victim";
    fs::create_directories(victim);
    fs::create_directories(*sys.staging_root / "tessarin-translator");
    fs::create_directory_symlink(victim, *sys.staging_root / "tessarin-translator" / "vbcable");
    const fs::path staged = vb_cable::stage_driver_folder(sys, package);
    ASSERT_NE(staged, package);
    EXPECT_EQ(staged.parent_path(), *sys.staging_root / "tessarin-translator");
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(staged / "vbMmeCable64_win10.inf"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged / "linked.txt")));
    EXPECT_TRUE(fs::is_empty(victim));

    // A staging parent that is a link is not used at all.
    fs::remove_all(*sys.staging_root / "tessarin-translator");
    fs::create_directory_symlink(victim, *sys.staging_root / "tessarin-translator");
    EXPECT_EQ(vb_cable::stage_driver_folder(sys, package), package);
    EXPECT_TRUE(fs::is_empty(victim));
}

}  // namespace
}  // namespace tsr
