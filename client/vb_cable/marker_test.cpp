/*
 * Checks the marker file and the log-on entries against the fake system that the fixture provides.
 * The cases cover the exact written text, a round trip of the members, files that must be
 * discarded, the values filled in on reading, and the two start entries. Loading cases put a text
 * in the marker's place, load it, and look at the returned record and at what is left on disk.
 */
#include "client/vb_cable/marker.hpp"

#include <sys/stat.h>

#include "client/vb_cable/test_cable.hpp"
#include "common/json.hpp"

namespace tsr::vb_cable {
namespace {

using testing::FakeCableTest;
namespace fs = std::filesystem;

class Marker : public FakeCableTest {
  protected:
    void put(const std::string& text) {
        fs::create_directories(marker_file().parent_path());
        ASSERT_TRUE(platform::replace_file_atomically(marker_file(), text, "json.tmp"));
    }
    // A minimal valid file with `extra` members added after the required ones.
    std::string file(const std::string& extra = "", const std::string& phase = "installing",
                     const std::string& created = "1799999000") {
        // Plain text is pasted together, so `extra` brings its own leading comma and can also hold
        // what a JSON writer would not produce, such as a comment or a repeated key.
        return R"({"version":3,"phase":")" + phase + R"(","created_unix":)" + created + extra + "}";
    }
};

TEST_F(Marker, WrittenFileHasEveryKeyInOrder) {
    RecoveryMarker m;
    m.phase = "configuring";
    m.created_unix = 1799999000;
    // The roles are given with render first and expected with capture first: the file has them in
    // name order.
    m.defaults = DefaultsSnapshot{{{"render_console", "spk"}, {"capture_console", "mic"}}, {"a", "b"}};
    m.render_ids_before = {"a", "b"};
    m.snapshot_trusted = true;
    // Appears as 2147942405 in the text: a code above the signed 32-bit range must stay positive.
    m.last_exit_code = 0x80070005u;
    ASSERT_TRUE(write_recovery_marker(sys, m));
    const std::string expected = R"({
  "version": 3,
  "phase": "configuring",
  "installer_pid": null,
  "created_unix": 1799999000,
  "boot_marker": null,
  "defaults": {
    "by_role": {
      "capture_console": "mic",
      "render_console": "spk"
    },
    "render_ids_before": [
      "a",
      "b"
    ]
  },
  "render_ids_before": [
    "a",
    "b"
  ],
  "snapshot_trusted": true,
  "repair_attempted": false,
  "last_exit_code": 2147942405,
  "last_error": "",
  "installer_started_unix_ms": null,
  "installer_boot_marker": null,
  "installer_poll_errors": 0,
  "verification_attempt": 0,
  "next_verification_unix_ms": 0,
  "listen_pending": true,
  "hide_16ch_pending": true,
  "hide_16ch_absent_checks": 0,
  "configuration_failed": false,
  "manual_setup_running": false
})";
    EXPECT_EQ(platform::read_whole_file(marker_file(), 64 << 20).value(), expected);
    // Equality holds because this record is already in normal form: version 3, a trusted snapshot
    // and a filled outer list.
    EXPECT_EQ(load_recovery_marker(sys), m);
}

TEST_F(Marker, EveryFieldSurvivesTheFile) {
    // Every member away from its default, so a key read into or written from
    // the wrong member shows.
    RecoveryMarker m;
    // Loading would raise this to 3, which is why the test uses the two text functions and not the
    // file.
    m.version = 2;
    m.phase = "verifying_install";
    m.installer_pid = 4321;
    m.created_unix = 1799999000;
    m.boot_marker = 77;
    m.defaults = DefaultsSnapshot{{{"render_console", "spk"}}, {"c"}};
    // Differs from the snapshot's list, so the two keys of the same name cannot be mixed up
    // unseen.
    m.render_ids_before = {"d", "e"};
    m.snapshot_trusted = true;
    m.repair_attempted = true;
    m.last_exit_code = 3010;
    m.last_error = "安装程序退出";
    m.installer_started_unix_ms = 1799999000123;
    m.installer_boot_marker = 78;
    m.installer_poll_errors = 4;
    m.verification_attempt = 5;
    m.next_verification_unix_ms = 1799999999000;
    m.listen_pending = false;
    m.hide_16ch_pending = false;
    m.hide_16ch_absent_checks = 6;
    m.configuration_failed = true;
    m.manual_setup_running = true;
    const std::string text = recovery_marker_to_text(m);
    EXPECT_EQ(recovery_marker_from_text(text), m) << text;
}

TEST_F(Marker, BadFilesAreDiscardedWithTheRunOnceEntry) {
    std::string deep;
    // 128 arrays inside the root object make 129 levels, one too many.
    for (int i = 0; i < 128; ++i) deep += "[";
    std::string deep_end(128, ']');
    // The cases reach the form check, the field readers and the validation. The repeated `by_role`
    // is refused although a repeated role inside it would not be: it stands one level too high for
    // the exception.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"not JSON", "{"},
        {"a comment", file(" /* note */")},
        {"an array", "[]"},
        {"version 0", R"({"version":0,"phase":"installing","created_unix":5})"},
        {"version 4", R"({"version":4,"phase":"installing","created_unix":5})"},
        {"phase complete", file("", "complete")},
        {"phase unknown", file("", "sleeping")},
        {"created 0", file("", "installing", "0")},
        {"no created", R"({"version":3,"phase":"installing"})"},
        {"pid 0", file(R"(,"installer_pid":0)")},
        {"negative", file(R"(,"boot_marker":-1)")},
        {"fraction", file(R"(,"boot_marker":1.5)")},
        {"exponent", file(R"(,"boot_marker":1e3)")},
        {"u8 overflow", file(R"(,"verification_attempt":256)")},
        {"null counter", file(R"(,"installer_poll_errors":null)")},
        {"duplicate key", file(R"(,"phase":"installing")")},
        {"duplicate inside the snapshot", file(R"(,"defaults":{"by_role":{},"render_ids_before":[],"by_role":{}})")},
        {"blank role id", file(R"(,"defaults":{"by_role":{"render_console":" \u3000"},"render_ids_before":[]})")},
        {"blank id before", file(R"(,"render_ids_before":[""])")},
        {"snapshot without its list", file(R"(,"defaults":{"by_role":{}})")},
        {"text after the object", file() + " x"},
        {"too old", file("", "installing", std::to_string(now_ms / 1000 - 604801))},
        {"depth 129", file(R"(,"x":)" + deep + deep_end)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        put(text);
        // Registered anew for each case, since the discard before has removed the entry and the
        // last check would otherwise prove nothing.
        ASSERT_TRUE(register_recovery_run_once(sys));
        EXPECT_EQ(load_recovery_marker(sys), std::nullopt);
        EXPECT_FALSE(fs::exists(marker_file()));
        EXPECT_FALSE(run_once_present());
    }
}

TEST_F(Marker, ReadingFillsDefaultsAndNormalises) {
    std::string deep;
    for (int i = 0; i < 127; ++i) deep += "[";
    // 127 arrays and the root make 128 levels, and the age is exactly 604800 seconds: both are the
    // last accepted values. The unknown keys `x` and `unknown` are ignored.
    put(file(R"(,"x":)" + deep + std::string(127, ']') + R"(,"unknown":1)", "waiting_reboot",
             std::to_string(now_ms / 1000 - 604800)));
    auto m = load_recovery_marker(sys);
    ASSERT_TRUE(m) << "128 levels and exactly seven days are still accepted";
    EXPECT_EQ(m->phase, "waiting_reboot_after_uninstall");
    EXPECT_TRUE(m->repair_attempted);
    EXPECT_TRUE(m->listen_pending && m->hide_16ch_pending);
    EXPECT_EQ(m->last_error, "");
    EXPECT_EQ(m->installer_poll_errors, 0);

    // The outer device list is left out, so it is filled from the snapshot, sorted as y, z. The
    // snapshot also overrides the stored `false` for trust, and of the two console ids the later
    // one, b, stays.
    put(R"({"version":1,"phase":"configuring","created_unix":)" + std::to_string(now_ms / 1000 + 999) +
        R"(,"installer_pid":null,"snapshot_trusted":false,"defaults":{"by_role":{"render_console":"a","render_console":"b"},"render_ids_before":["z","y"],"extra":1}})");
    m = load_recovery_marker(sys);
    ASSERT_TRUE(m) << "a future creation time counts as age 0";
    EXPECT_EQ(m->version, 3);
    EXPECT_TRUE(m->snapshot_trusted);
    EXPECT_EQ(m->defaults->by_role.at("render_console"), "b");
    EXPECT_EQ(m->render_ids_before, (std::vector<std::string>{"y", "z"}));
    EXPECT_NE(platform::read_whole_file(marker_file(), 64 << 20).value().find("\"version\":1"), std::string::npos)
        << "loading does not rewrite the file";
}

TEST_F(Marker, AFileThatExistsButCannotBeReadIsDiscarded) {
    // A folder in the file's place is there but cannot be read: it goes, and
    // the RunOnce entry with it.
    fs::create_directories(marker_file());
    ASSERT_TRUE(register_recovery_run_once(sys));
    EXPECT_EQ(load_recovery_marker(sys), std::nullopt);
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_FALSE(run_once_present());

    // No marker at all, or no folder for it, touches nothing.
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "no file" : "no folder");
        // The first pass still has the folder, as the discard above took the marker's path and not
        // its parent.
        if (!folder) fs::remove_all(marker_file().parent_path());
        ASSERT_TRUE(register_recovery_run_once(sys));
        EXPECT_EQ(load_recovery_marker(sys), std::nullopt);
        EXPECT_TRUE(run_once_present());
    }
}

TEST_F(Marker, RunOnceEntryNamesTheQuotedProgram) {
    ASSERT_TRUE(register_recovery_run_once(sys));
    // The name is spelled out instead of taken from run_once_value_name(), so a change to it shows
    // here; entries under the old name would no longer be found for removal.
    auto v = registry->get_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64, kRunOnceKey,
                                 "!DerorodeVevazRecovery-games.tessarin.client");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text(), "\"" + (dir / "app" / "tessarin-client").string() + "\"");
    auto entry = platform::read_whole_file(dir / "autostart" / "games.tessarin.client-recovery.desktop", 64 << 20).value();
    // The line break is part of the search, so nothing may follow the closing quote.
    EXPECT_NE(entry.find("Exec=\"" + (dir / "app" / "tessarin-client").string() + "\"\n"), std::string::npos);
    put(file());
    remove_recovery_marker(sys);
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_FALSE(run_once_present());

    // With no data folder the write stops before a file is touched.
    sys.local_data = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(write_recovery_marker(sys, RecoveryMarker{}).error(), "无法定位安装恢复记录目录");
}

}  // namespace
}  // namespace tsr::vb_cable
