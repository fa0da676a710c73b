/*
 * Runs detect_vb_cable against a fake registry and fake audio endpoints and checks the state, the
 * evidence and the errors it reports. A table of cases covers the five states, each starting from
 * a reset world that its setup function then fills. A separate test makes the audio side fail, to
 * show how far the input list can stand in for it.
 */
#include "client/vb_cable/detection.hpp"

#include <functional>

#include "client/vb_cable/test_cable.hpp"

namespace tsr::vb_cable {
namespace {

using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;
using platform::RegistryView;
using testing::FakeCableTest;
namespace fs = std::filesystem;

// Written out here on their own, so a changed key path in the detection makes these cases fail.
constexpr const char* kMedia = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\MEDIA";
constexpr const char* kService = "SYSTEM\\CurrentControlSet\\Services\\VBAudioVACMME";
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

using Strings = std::vector<std::string>;

class Detection : public FakeCableTest {
  public:
    // A failed ASSERT returns only from this helper; the calling test goes on but is marked as
    // failed.
    void set(RegistryView view, const std::string& key, const char* name, RegistryValue v) {
        ASSERT_TRUE(registry->set_value(RegistryRoot::LocalMachine, view, key, name, v));
    }
    // The display name's odd case and outer spaces, and the upper-case command, match only if the
    // detection trims and ignores case. Both views are filled, so all three labels appear.
    void vendor_leftovers() {
        for (auto view : {RegistryView::View64, RegistryView::View32}) {
            set(view, "SOFTWARE\\VB-Audio\\Cable", "Version", RegistryValue::string("3.3.1.7"));
            set(view, std::string(kUninstall) + "\\{A}", "DisplayName", RegistryValue::string("  vbcable, the virtual audio CABLE "));
            set(view, std::string(kUninstall) + "\\{A}", "UninstallString", RegistryValue::string("C:\\VBCABLE_SETUP_X64.EXE -u"));
        }
    }
};

TEST_F(Detection, StatesFollowTheEndpointsAndTheTraces) {
    struct Case {
        const char* what;
        std::function<void(Detection&)> setup;
        std::string state;
        Strings evidence;
        Strings errors;
        bool driver_present;
    };
    // The expected lists are in sorted order and compared exactly, so an extra finding fails a
    // case just as a missing one does.
    const std::vector<Case> cases{
        {"nothing at all", [](Detection&) {}, "absent", {}, {}, false},
        {"both sides active, a probe failing too",
         [](Detection& t) {
             t.cable_world();
             // Refusing one key with code 5 yields an error entry, yet two active endpoints still
             // give "ready".
             t.registry->fail_key(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\VB-Cable", 5);
         },
         "ready", {"endpoint:CABLE Input", "endpoint:CABLE Output"}, {"config_key:VB-Cable:5"}, true},
        {"both sides disabled, a probe failing",
         [](Detection& t) {
             t.cable_world();
             // Disabled endpoints are still present, so the pair is configurable but not usable.
             t.audio->find("cable-in")->state = pa::kStateDisabled;
             t.audio->find("cable-out")->state = pa::kStateDisabled;
             t.registry->fail_key(RegistryRoot::LocalMachine, kMedia, 5);
         },
         "configurable", {"endpoint:CABLE Input", "endpoint:CABLE Output"}, {"pnp_root:5"}, true},
        {"only the render side",
         [](Detection& t) {
             t.cable_world();
             // One endpoint makes the driver present but not configurable, and with no errors that
             // leaves "residue".
             t.remove_endpoint("cable-out");
         },
         "residue", {"endpoint:CABLE Input"}, {}, true},
        {"only the vendor's keys and uninstall entry", [](Detection& t) { t.vendor_leftovers(); }, "absent",
         {"uninstall_entry:32", "uninstall_entry:64", "uninstall_entry:native", "vendor_key:32", "vendor_key:64",
          "vendor_key:native"},
         {}, false},
        {"uninstall root refused",
         [](Detection& t) { t.registry->fail_key(RegistryRoot::LocalMachine, kUninstall, 5); }, "unknown", {},
         {"uninstall_root:32:5", "uninstall_root:64:5", "uninstall_root:native:5"}, false},
        {"a registered device without endpoints",
         [](Detection& t) {
             // The spaces and lower case test the trimmed comparison. The hardware name sits
             // second in its list, so every string has to be looked at.
             t.set(RegistryView::View64, std::string(kMedia) + "\\0003", "Service", RegistryValue::string(" vbaudiovacmme "));
             t.set(RegistryView::View64, std::string(kMedia) + "\\0003", "HardwareID",
                   RegistryValue{RegistryType::MultiString, Strings{"other", "VBAudioVACWDM"}});
         },
         "residue", {"pnp_hardware_id:VBAudioVACWDM", "pnp_service:VBAudioVACMME"}, {}, true},
        {"a kernel driver service with the cable's image",
         [](Detection& t) {
             // A complete driver service is reported as evidence, but without a device or an
             // endpoint the state stays "absent".
             t.set(RegistryView::View64, kService, "Type", RegistryValue::dword(1));
             t.set(RegistryView::View64, kService, "ImagePath",
                   RegistryValue::string("\\SystemRoot\\System32\\drivers\\VBAudioVACMME64.SYS"));
         },
         "absent", {"service:VBAudioVACMME", "service_metadata:VBAudioVACMME"}, {}, false},
        {"a service type of four bytes of another kind",
         [](Detection& t) {
             // These bytes are a little-endian 1 and fit the four-byte query, so only the value's
             // kind keeps "service:" out. The image below matches, which rules it out as the
             // cause.
             t.set(RegistryView::View64, kService, "Type",
                   RegistryValue{RegistryType::Binary, std::vector<std::uint8_t>{1, 0, 0, 0}});
             t.set(RegistryView::View64, kService, "ImagePath", RegistryValue::string("vbaudiovacmme.sys"));
         },
         "absent", {"service_metadata:VBAudioVACMME"}, {}, false},
        {"a service type of eight bytes",
         [](Detection& t) { t.set(RegistryView::View64, kService, "Type", RegistryValue{RegistryType::Qword, std::uint64_t{1}}); },
         "unknown", {"service_metadata:VBAudioVACMME"}, {"service:VBAudioVACMME:234"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left in the registry and the endpoints, which would
        // otherwise show up in this one's lists.
        reset_world();
        c.setup(*this);
        // The input list is empty, so each outcome rests on the endpoints and the registry alone.
        auto e = detect_vb_cable(sys, {}, false);
        EXPECT_EQ(e.state, c.state);
        EXPECT_EQ(e.evidence, c.evidence);
        EXPECT_EQ(e.probe_errors, c.errors);
        EXPECT_EQ(e.driver_present, c.driver_present);
    }
}

TEST_F(Detection, CoreAudioFailingLeansOnTheInputList) {
    // Opening the audio host fails, so nothing is learnt from the endpoints and the device list
    // below is the only source.
    audio->open_error = pa::make_error(pa::kServiceNotRunning, "no server");
    AudioDevice cable;
    cable.name = "CABLE Output";
    cable.is_vb_cable = true;
    std::vector<AudioDevice> devices{cable};
    auto e = detect_vb_cable(sys, devices, false);
    EXPECT_TRUE(e.wasapi_capture_available && e.capture_present && e.capture_active && e.driver_present);
    // The list says nothing about the render side, so the cable is not usable even though its
    // capture side counts as active.
    EXPECT_FALSE(e.usable);
    EXPECT_EQ(e.state, "unknown");
    EXPECT_EQ(e.evidence, Strings{"endpoint:CABLE Output"});
    // The empty registry adds no errors of its own, so the endpoint failure is the only entry and
    // alone causes "unknown".
    ASSERT_EQ(e.probe_errors.size(), 1u);
    EXPECT_EQ(e.probe_errors[0], e.endpoint_error);
    // The message has to carry the failure's code in hexadecimal, not just its text.
    EXPECT_NE(e.endpoint_error.find("0x88890010"), std::string::npos);
}

}  // namespace
}  // namespace tsr::vb_cable
