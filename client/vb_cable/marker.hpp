#pragma once
// The persisted state of an unfinished cable operation,
// audio-install.pending.json in the application's local data folder, and the
// RunOnce entry that starts the client again after a restart (a value under
// the user's RunOnce key and an autostart entry, written and removed
// together).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/vb_cable/cable_system.hpp"

namespace tsr::vb_cable {

struct RecoveryMarker {
    std::uint8_t version = 3;
    std::string phase;
    std::optional<std::uint32_t> installer_pid;
    std::uint64_t created_unix = 0;
    std::optional<std::uint64_t> boot_marker;
    std::optional<DefaultsSnapshot> defaults;
    std::vector<std::string> render_ids_before;  // ascending, unique
    bool snapshot_trusted = false;
    bool repair_attempted = false;
    std::optional<std::uint32_t> last_exit_code;
    std::string last_error;
    std::optional<std::uint64_t> installer_started_unix_ms;
    std::optional<std::uint64_t> installer_boot_marker;
    std::uint8_t installer_poll_errors = 0;
    std::uint8_t verification_attempt = 0;
    std::uint64_t next_verification_unix_ms = 0;
    bool listen_pending = true;
    bool hide_16ch_pending = true;
    std::uint8_t hide_16ch_absent_checks = 0;
    bool configuration_failed = false;
    bool manual_setup_running = false;
    bool operator==(const RecoveryMarker&) const = default;
};

// The file's text: every key in order, pretty-printed, no final line break.
std::string recovery_marker_to_text(const RecoveryMarker& marker);

// The record as the file holds it, or why it cannot be read (the form only:
// the checks and normalising are `validate_recovery_marker`'s).
Fallible<RecoveryMarker> recovery_marker_from_text(std::string_view text);

// Checks, normalises and ages the record read from a file; nullopt when it
// is to be discarded. `now_unix_s` none: the clock is before 1970.
std::optional<RecoveryMarker> validate_recovery_marker(RecoveryMarker marker, std::optional<std::uint64_t> now_unix_s);

Fallible<std::filesystem::path> recovery_marker_path(const CableSystem& sys);
std::optional<RecoveryMarker> load_recovery_marker(CableSystem& sys);
Fallible<void> write_recovery_marker(CableSystem& sys, const RecoveryMarker& marker);
void remove_recovery_marker(CableSystem& sys);
Fallible<void> register_recovery_run_once(CableSystem& sys);
void unregister_recovery_run_once(CableSystem& sys);

inline constexpr const char* kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
std::string run_once_value_name(const CableSystem& sys);
std::filesystem::path run_once_desktop_file(const CableSystem& sys);

}  // namespace tsr::vb_cable
