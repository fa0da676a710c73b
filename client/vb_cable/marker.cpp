/*
 * Keeps the record of an unfinished cable operation on disk, together with the entries that start
 * the client at the next log-on. One field table drives both directions: writing walks it to build
 * ordered JSON, reading walks it to fill a fresh record. Loading goes from a bounded read to the
 * form check, the value parse and the validation, and a file that fails on the way is removed with
 * its start entries. Saving writes the record as given, so one that breaks the validation rules is
 * lost at the next load.
 */
#include "client/vb_cable/marker.hpp"


#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <type_traits>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"

namespace tsr::vb_cable {

namespace fs = std::filesystem;

namespace {

// Open objects and arrays both count, the outermost one included: 128 may be open at once, and the
// 129th makes the file bad.
constexpr std::size_t kMaxDepth = 128;

// A file that could not be written: the player reads the system error in
// words, standard error keeps the step and the system's own text.
std::string shown_and_noted(const Error& e) {
    std::fprintf(stderr, "[vb-cable] %s\n", e.text.c_str());
    return e.shown();
}
constexpr std::uint64_t kMaxAgeSeconds = 604800;
// The phases a file may hold. A phase missing here can be written but not loaded again, so a new
// one must be added here as well. `complete` is absent because recovery removes the marker at that
// point instead of saving it.
constexpr const char* kStoredPhases[] = {"installing", "configuring", "uninstalling",
                                         "manual_required", "verifying_install", "waiting_reboot_after_uninstall"};

// Depth and repeated keys, before any value is built. A role named twice in
// the snapshot keeps its later value; any other repeat makes the file bad.
class FormCheck : public nlohmann::json_sax<json> {
  public:
    std::string error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Level& l = levels_.back();
        // The latest key is kept for the levels opened under it, which is how in_roles() knows the
        // path it is in.
        l.key = k;
        if (!l.keys.insert(k).second && !in_roles()) return fail("duplicate key `" + k + "`");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

  private:
    struct Level {
        bool object = false;
        std::set<std::string> keys;
        std::string key;
    };
    bool open(bool object) {
        if (levels_.size() >= kMaxDepth) return fail("nesting deeper than 128 levels");
        levels_.push_back({object, {}, {}});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }
    // Level 0 is the root, level 1 the snapshot and level 2 the role table. In
    // `{"defaults":{"by_role":{"a":"x","a":"y"}}}` the second `a` is met with three levels open
    // and passes; a second `by_role` is met with two open and is refused.
    bool in_roles() const {
        return levels_.size() == 3 && levels_[0].key == "defaults" && levels_[1].key == "by_role";
    }
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    std::vector<Level> levels_;
};

Fallible<std::uint8_t> u8_of(const json& v) {
    auto n = json_u64(v);
    // The range is tested before the cast: 256 is refused, where a bare cast would turn it into 0.
    if (!n || *n > 255) return std::unexpected(std::string("expected an integer 0..255"));
    return static_cast<std::uint8_t>(*n);
}
Fallible<std::uint32_t> u32_of(const json& v) {
    auto n = json_u32(v);
    if (!n) return std::unexpected(std::string("expected an unsigned 32-bit integer"));
    return *n;
}
Fallible<std::uint64_t> u64_of(const json& v) {
    auto n = json_u64(v);
    if (!n) return std::unexpected(std::string("expected an unsigned 64-bit integer"));
    return *n;
}
Fallible<bool> bool_of(const json& v) {
    if (!v.is_boolean()) return std::unexpected(std::string("expected a boolean"));
    return v.get<bool>();
}
Fallible<std::string> string_of(const json& v) {
    if (!v.is_string()) return std::unexpected(std::string("expected a string"));
    return v.get<std::string>();
}
Fallible<std::vector<std::string>> id_set_of(const json& v) {
    if (!v.is_array()) return std::unexpected(std::string("expected an array"));
    // The set sorts and removes repeats, which gives the ascending, unique order the record
    // promises: ["z","y","z"] becomes y, z. One entry that is not a string refuses the whole list.
    std::set<std::string> ids;
    for (const auto& s : v) {
        if (!s.is_string()) return std::unexpected(std::string("expected an array of strings"));
        ids.insert(s.get<std::string>());
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}
Fallible<DefaultsSnapshot> snapshot_of(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("expected an object"));
    if (!v.contains("by_role") || !v.contains("render_ids_before"))
        return std::unexpected(std::string("missing `by_role` or `render_ids_before`"));
    const json& roles = v.at("by_role");
    if (!roles.is_object()) return std::unexpected(std::string("`by_role` must be an object"));
    DefaultsSnapshot s;
    for (const auto& [role, id] : roles.items()) {
        if (!id.is_string()) return std::unexpected("`by_role." + role + "` must be a string");
        s.by_role[role] = id.get<std::string>();
    }
    auto ids = TSR_TRY(id_set_of(v.at("render_ids_before")));
    s.render_ids_before = std::move(ids);
    return s;
}

// The file's keys in file order. A required key must be present; an
// optional member is also read from null; any other missing key keeps the
// record's default.
using FieldRef =
    std::variant<std::uint8_t RecoveryMarker::*, std::uint64_t RecoveryMarker::*, bool RecoveryMarker::*,
                 std::string RecoveryMarker::*, std::vector<std::string> RecoveryMarker::*,
                 std::optional<std::uint32_t> RecoveryMarker::*, std::optional<std::uint64_t> RecoveryMarker::*,
                 std::optional<DefaultsSnapshot> RecoveryMarker::*>;

// Ties a JSON key to a record member. The member's type, held in the variant, picks the reader and
// the writer, so an entry needs no code of its own.
struct Field {
    const char* key;
    FieldRef ref;
    bool required = false;
};

constexpr bool kRequired = true;

// The order here is the order of the keys in the file and the order in which reading meets errors.
// A new member needs an entry and a higher array size; without an entry it is neither written nor
// read and comes back with its default.
const std::array<Field, 21> kFields{{
    {"version", &RecoveryMarker::version, kRequired},
    {"phase", &RecoveryMarker::phase, kRequired},
    {"installer_pid", &RecoveryMarker::installer_pid},
    {"created_unix", &RecoveryMarker::created_unix, kRequired},
    {"boot_marker", &RecoveryMarker::boot_marker},
    {"defaults", &RecoveryMarker::defaults},
    {"render_ids_before", &RecoveryMarker::render_ids_before},
    {"snapshot_trusted", &RecoveryMarker::snapshot_trusted},
    {"repair_attempted", &RecoveryMarker::repair_attempted},
    {"last_exit_code", &RecoveryMarker::last_exit_code},
    {"last_error", &RecoveryMarker::last_error},
    {"installer_started_unix_ms", &RecoveryMarker::installer_started_unix_ms},
    {"installer_boot_marker", &RecoveryMarker::installer_boot_marker},
    {"installer_poll_errors", &RecoveryMarker::installer_poll_errors},
    {"verification_attempt", &RecoveryMarker::verification_attempt},
    {"next_verification_unix_ms", &RecoveryMarker::next_verification_unix_ms},
    {"listen_pending", &RecoveryMarker::listen_pending},
    {"hide_16ch_pending", &RecoveryMarker::hide_16ch_pending},
    {"hide_16ch_absent_checks", &RecoveryMarker::hide_16ch_absent_checks},
    {"configuration_failed", &RecoveryMarker::configuration_failed},
    {"manual_setup_running", &RecoveryMarker::manual_setup_running},
}};

// One member's value as the file holds it.
template <class T>
Fallible<T> value_of(const json& v) {
    // What remains after the listed types is the snapshot, so a new member type needs its own
    // branch above the last one.
    if constexpr (std::is_same_v<T, std::uint8_t>) return u8_of(v);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return u32_of(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return u64_of(v);
    else if constexpr (std::is_same_v<T, bool>) return bool_of(v);
    else if constexpr (std::is_same_v<T, std::string>) return string_of(v);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return id_set_of(v);
    else return snapshot_of(v);
}

ordered_json json_of(const DefaultsSnapshot& d) {
    ordered_json roles = ordered_json::object();
    for (const auto& [role, id] : d.by_role) roles[role] = id;
    ordered_json out = ordered_json::object();
    out["by_role"] = std::move(roles);
    out["render_ids_before"] = d.render_ids_before;
    return out;
}
template <class T>
ordered_json json_of(const T& v) {
    return ordered_json(v);
}
// An empty optional becomes null instead of a missing key, so a written file has all the keys. The
// inner value goes through overload resolution again, which sends a snapshot to its own function
// above.
template <class T>
ordered_json json_of(const std::optional<T>& v) {
    return v ? json_of(*v) : ordered_json(nullptr);
}

// A member's type as stored, and whether null stands for "none".
template <class T>
struct Stored {
    using type = T;
    static constexpr bool nullable = false;
};
template <class T>
struct Stored<std::optional<T>> {
    using type = T;
    static constexpr bool nullable = true;
};

// Reads one field into `m`; the error names the key.
tsr::Result<void> read_field(const json& obj, const Field& f, RecoveryMarker& m) {
    return std::visit(
        [&](auto member) -> tsr::Result<void> {
            using S = Stored<std::remove_cvref_t<decltype(m.*member)>>;
            auto it = obj.find(f.key);
            if (it == obj.end()) {
                if (f.required) return std::unexpected(std::string("missing field `") + f.key + "`");
                return {};
            }
            // Null leaves an optional member empty, as it was in the fresh record. For a plain
            // member null goes on to value_of() and is refused, so `"installer_poll_errors": null`
            // makes the file bad.
            if (S::nullable && it->is_null()) return {};
            m.*member = TSR_TRY_PREFIXED(std::string("`") + f.key + "`: ", value_of<typename S::type>(*it));
            return {};
        },
        f.ref);
}

bool blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

}  // namespace

std::string recovery_marker_to_text(const RecoveryMarker& m) {
    ordered_json j = ordered_json::object();
    for (const Field& f : kFields) std::visit([&](auto member) { j[f.key] = json_of(m.*member); }, f.ref);
    // Two spaces of indent, and text outside ASCII is kept as it is. Bytes that are not valid
    // UTF-8, should a message in last_error hold them, are replaced; with the default handler
    // dump() would throw.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Fallible<RecoveryMarker> recovery_marker_from_text(std::string_view text) {
    if (auto pre = json_text_precheck(text)) return std::unexpected(pre->describe());
    FormCheck check;
    // The first pass builds no values: it checks form, depth and repeats. The two flags ask for
    // nothing after the value and for comments to count as errors.
    const bool ok = json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, true, false);
    if (!ok || !check.error.empty()) return std::unexpected(check.error.empty() ? "not JSON" : check.error);
    JsonReadOptions options;
    // The form check has already refused other repeats, so this setting decides just for roles
    // named twice: the later id wins.
    options.duplicates = DuplicateKeys::KeepLater;
    auto parsed = read_json(text, options);
    if (!parsed) return std::unexpected(parsed.error().describe());
    const json& j = *parsed;
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    RecoveryMarker m;
    for (const Field& f : kFields)
        TSR_TRY(read_field(j, f, m));
    return m;
}

// Works on its own copy: refuses bad values first, then brings older forms to the current one,
// then tests phase and age. The order matters, because an old phase name must be renamed before it
// is looked up in kStoredPhases.
std::optional<RecoveryMarker> validate_recovery_marker(RecoveryMarker m, std::optional<std::uint64_t> now_unix_s) {
    if (m.version < 1 || m.version > 3 || m.created_unix == 0) return std::nullopt;
    if (m.installer_pid && *m.installer_pid == 0) return std::nullopt;
    if (m.defaults) {
        for (const auto& [role, id] : m.defaults->by_role)
            if (blank(role) || blank(id)) return std::nullopt;
        for (const auto& id : m.defaults->render_ids_before)
            if (blank(id)) return std::nullopt;
    }
    for (const auto& id : m.render_ids_before)
        if (blank(id)) return std::nullopt;

    m.version = 3;
    if (m.phase == "waiting_reboot") m.phase = "waiting_reboot_after_uninstall";
    if (m.phase == "uninstalling" || m.phase == "waiting_reboot_after_uninstall") m.repair_attempted = true;
    if (m.defaults) {
        // A snapshot counts as trusted by being there and passing the checks above. Its device
        // list fills the outer one when that is empty; a filled outer list is kept.
        m.snapshot_trusted = true;
        if (m.render_ids_before.empty()) m.render_ids_before = m.defaults->render_ids_before;
    }
    bool stored = false;
    for (const char* p : kStoredPhases) stored = stored || m.phase == p;
    if (!stored) return std::nullopt;
    if (now_unix_s) {
        // A creation time ahead of the clock counts as age 0; plain unsigned subtraction would
        // wrap to a huge age. An age of 604800 seconds, seven days, passes and 604801 does not.
        const std::uint64_t age = *now_unix_s > m.created_unix ? *now_unix_s - m.created_unix : 0;
        if (age > kMaxAgeSeconds) return std::nullopt;
    }
    return m;
}

Fallible<fs::path> recovery_marker_path(const CableSystem& sys) {
    auto dir = sys.local_data ? sys.local_data() : std::nullopt;
    if (!dir) return std::unexpected(std::string("unknown path"));
    return *dir / "audio-install.pending.json";
}

std::optional<RecoveryMarker> load_recovery_marker(CableSystem& sys) {
    auto path = recovery_marker_path(sys);
    if (!path) return std::nullopt;
    auto discard = [&]() -> std::optional<RecoveryMarker> {
        // A folder in the marker's place makes the removal fail with EISDIR and is removed as a
        // folder. Failures are ignored, and the start entries go in either case.
        if (auto gone = platform::remove_file(*path); !gone && gone.error().code == EISDIR)
            (void)platform::remove_folder(*path);
        unregister_recovery_run_once(sys);
        return std::nullopt;
    };
    // A marker is 21 small fields and two lists of endpoint ids.
    constexpr std::uint64_t kMarkerFileMax = 1u << 20;
    // A pipe, a link or an oversized file there is refused unread, and then
    // discarded like a bad marker.
    auto text = platform::read_file(*path, kMarkerFileMax);
    if (!text) {
        // Only a marker that is not there leaves the RunOnce entry alone; one
        // that is there but cannot be read is discarded like a bad one.
        if (!platform::file_exists(*path)) return std::nullopt;
        return discard();
    }
    auto read = recovery_marker_from_text(*text);
    if (!read) return discard();
    const std::uint64_t now_ms = sys.unix_ms();
    // A clock reading of 0 means no usable time, so the age test is left out rather than run
    // against 1970. Otherwise milliseconds become seconds: 1799999000123 gives 1799999000.
    auto valid = validate_recovery_marker(std::move(*read), now_ms == 0 ? std::nullopt : std::optional(now_ms / 1000));
    if (!valid) return discard();
    return valid;
}

Fallible<void> write_recovery_marker(CableSystem& sys, const RecoveryMarker& marker) {
    auto path = recovery_marker_path(sys);
    if (!path) return std::unexpected(std::string("无法定位安装恢复记录目录"));
    if (!path->has_parent_path()) return std::unexpected(std::string("安装恢复记录路径无效"));
    auto written = platform::replace_file_atomically(*path, recovery_marker_to_text(marker), "json.tmp");
    if (!written) return std::unexpected(shown_and_noted(written.error()));
    return {};
}

// The start entries are removed even when the folder of the marker is unknown.
void remove_recovery_marker(CableSystem& sys) {
    if (auto path = recovery_marker_path(sys)) (void)platform::remove_file(*path);
    unregister_recovery_run_once(sys);
}

// The leading `!` makes Windows delete the value after the command has run instead of before it.
// The identifier keeps clients with different identifiers apart.
std::string run_once_value_name(const CableSystem& sys) { return "!DerorodeVevazRecovery-" + sys.app_identifier; }

fs::path run_once_desktop_file(const CableSystem& sys) {
    return sys.autostart_dir.value_or(fs::path()) / (sys.app_identifier + "-recovery.desktop");
}

Fallible<void> register_recovery_run_once(CableSystem& sys) {
    if (!sys.program_path) return std::unexpected(std::string("无法读取客户端程序路径"));
    // The quotes keep a path with spaces together as one program name, in the registry value and
    // in the Exec line.
    const std::string quoted = "\"" + sys.program_path->string() + "\"";
    auto set = sys.registry->set_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64, kRunOnceKey,
                                       run_once_value_name(sys), platform::RegistryValue::string(quoted));
    if (!set) return std::unexpected("RegSetValueExW failed: " + std::to_string(set.error().code));
    if (sys.autostart_dir) {
        // The desktop's own way to start a program at the next log-on.
        const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessarin recovery\nExec=" + quoted +
                                  "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
        // The registry value is already set here. If this file cannot be written the value is
        // taken back, so that a failed registration does not leave half of the pair.
        auto written = platform::replace_file_atomically(run_once_desktop_file(sys), entry, "desktop.tmp");
        if (!written) {
            (void)sys.registry->delete_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64,
                                             kRunOnceKey, run_once_value_name(sys));
            return std::unexpected(shown_and_noted(written.error()));
        }
    }
    return {};
}

void unregister_recovery_run_once(CableSystem& sys) {
    (void)sys.registry->delete_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64, kRunOnceKey,
                                     run_once_value_name(sys));
    if (sys.autostart_dir) (void)platform::remove_file(run_once_desktop_file(sys));
}

}  // namespace tsr::vb_cable
