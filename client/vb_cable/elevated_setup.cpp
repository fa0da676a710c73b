/*
 * Installs the cable from a process that is already elevated, and keeps a recovery marker on disk
 * in step with how far it got. setup_vb_cable_elevated first rules out a running installer, a
 * pending operation and anything but a clean absence, then saves the default devices, writes the
 * marker and starts the program. watch_installer polls it to its end, and record_installer_end
 * checks the result and writes the final phase. One RecoveryMarker is passed by reference through
 * these steps, so each sees what the one before it changed.
 */
#include "client/vb_cable/elevated_setup.hpp"

#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/recovery.hpp"
#include "client/vb_cable/repair.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr::vb_cable {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kPoll{500};
constexpr seconds kTimeoutAfter{30};  // more than 29 whole seconds
// The vendor's program is watched no longer than the uninstaller is; the
// machine-wide lock is held all that time, and the client takes over from
// the marker once it is free.
constexpr seconds kWatchLimit{120};
// The waits add up to 9.5 s; two good passes at the start end the check after 1.5 s.
constexpr milliseconds kVerifyWaits[] = {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(3000),
                                         milliseconds(3000)};

std::string skipped_text(const VbCableEvidence& ev) {
    return "setup_skipped:" + ev.state + "; evidence=" + bracketed_list(ev.evidence) +
           "; probe_errors=" + bracketed_list(ev.probe_errors) + "; audio_error=" + ev.endpoint_error;
}

// Follows the installer until it ends, putting the defaults back meanwhile:
// its exit code, or none when it was gone without one.
Fallible<std::optional<std::uint32_t>> watch_installer(CableSystem& sys, RecoveryMarker& marker, std::uint32_t pid) {
    const auto started = sys.steady_now();
    std::optional<std::uint32_t> exit_code;
    for (;;) {
        // Repeated before every poll because the installer may change the default devices at any
        // moment while it runs. A failure is ignored here; record_installer_end tries again and
        // counts the result.
        if (marker.defaults) (void)restore_default_devices(*sys.audio, *marker.defaults);
        auto poll = sys.poll(pid, marker.installer_started_unix_ms);
        if (!poll) {
            // A failed poll does not count as the program's end: the loop goes on, and the time
            // limits below still apply.
            marker.last_error = "setup_poll_failed";
            (void)write_recovery_marker(sys, marker);
        } else if (poll->kind != InstallerPoll::Kind::Running) {
            // Any other end leaves exit_code empty, which later cannot count as success.
            if (poll->kind == InstallerPoll::Kind::Exited) exit_code = poll->exit_code;
            break;
        }
        const auto elapsed = sys.steady_now() - started;
        // The phase test lets this be written once, at the first pass from 30 s on. Watching
        // continues, so a program that ends at 45 s is still verified and its outcome replaces
        // this phase.
        if (elapsed >= kTimeoutAfter && marker.phase != "manual_required") {
            marker.phase = "manual_required";
            marker.last_error = "installer_timeout";
            (void)write_recovery_marker(sys, marker);
        }
        // The marker stays as it is (the program still recorded): the
        // client's recovery step goes on from it.
        if (elapsed >= kWatchLimit) return fail_text("installer_timeout");
        sys.sleep(kPoll);
    }
    return exit_code;
}

// Waits for the cable and the defaults to hold twice in a row, and records
// the outcome in the marker.
Fallible<void> record_installer_end(CableSystem& sys, RecoveryMarker& marker, std::optional<std::uint32_t> exit_code) {
    // The program has ended, so its id must not stay in the marker for a later reader to follow.
    // This reaches the disk with the write after the checks.
    marker.installer_pid.reset();
    marker.last_exit_code = exit_code;
    bool restored = false, usable = false;
    int streak = 0;
    for (auto wait : kVerifyWaits) {
        sys.sleep(wait);
        restored = marker.defaults && restore_default_devices_ok(sys, *marker.defaults);
        usable = detect_vb_cable(sys, {}, false).usable;
        // Any bad pass sets the count back to zero: good, bad, good, good gives 1, 0, 1, 2 and
        // stops after the fourth wait.
        streak = restored && usable ? streak + 1 : 0;
        if (streak == 2) break;
    }

    // An empty exit_code compares unequal to 0, so a program that vanished without a code ends in
    // manual_required even when the cable works.
    const bool success = restored && exit_code == 0u && usable;
    // Saved defaults are dropped once they are back in place; otherwise they stay in the marker,
    // so the choice is not lost.
    if (restored) marker.defaults.reset();
    marker.phase = success ? "configuring" : "manual_required";
    marker.last_error = success ? "" : "setup_incomplete";
    marker.configuration_failed = !restored;
    if (auto w = write_recovery_marker(sys, marker); !w) return fail_text(w.error());
    if (success) return {};
    return fail_text("setup_incomplete:exit=" + optional_number_text(exit_code) +
                     "; usable=" + (usable ? "true" : "false") + "; defaults_restored=" + (restored ? "true" : "false"));
}

}  // namespace

std::string bracketed_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Turns a partial snapshot into none, so the caller has one test for both missing and incomplete
// defaults.
std::optional<DefaultsSnapshot> complete_snapshot(std::optional<DefaultsSnapshot> snapshot) {
    if (snapshot && snapshot_is_complete(*snapshot)) return snapshot;
    return std::nullopt;
}

Fallible<void> setup_vb_cable_elevated(CableSystem& sys, std::chrono::steady_clock::time_point deadline) {
    auto running = sys.setup_running();
    if (!running) return fail_text(running.error());
    if (*running) return fail_text("driver_installer_running");

    // A marker without an operation passes this test; it is left alone until the clean absence is
    // confirmed.
    if (auto pending = load_recovery_marker(sys); pending && marker_has_operation(*pending))
        return fail_text("driver_action_pending:" + pending->phase);

    const VbCableEvidence ev = detect_vb_cable(sys, {}, false);
    if (ev.usable) return {};

    RecoveryMarker fallback = new_recovery_marker(sys, 3, std::nullopt);
    // Both conditions are needed: an "absent" state with a driver still present is declined as
    // well.
    if (ev.state != "absent" || ev.driver_present) {
        fallback.last_error = "setup_skipped:" + ev.state;
        // A marker that already exists may hold more than this fallback does, so it is not
        // overwritten.
        if (!load_recovery_marker(sys))
            if (auto w = write_recovery_marker(sys, fallback); !w) return fail_text(w.error());
        return fail_text(skipped_text(ev));
    }

    // A failure returns before the old marker is removed below, and before a new snapshot is
    // taken.
    if (auto r = restore_defaults_after_install(sys); !r) return fail_text(r.error());
    remove_recovery_marker(sys);

    auto snapshot = complete_snapshot(try_snapshot_default_devices(sys));
    if (!snapshot) {
        fallback.last_error = "default_snapshot_failed";
        if (auto w = write_recovery_marker(sys, fallback); !w) return fail_text(w.error());
        return fail_text("default_snapshot_failed");
    }

    auto located = find_bundled_vb_cable_file(sys, kSetupProgram);
    if (!located) return fail_text("找不到声音组件安装文件");
    if (!located->has_parent_path()) return fail_text("声音组件安装目录无效");
    const std::filesystem::path folder = stage_driver_folder(sys, located->parent_path());
    const std::filesystem::path program = folder / kSetupProgram;

    RecoveryMarker marker = new_recovery_marker(sys, 1, snapshot);
    // Written before the launch, so the saved defaults are on disk should this process end while
    // the installer runs.
    if (auto w = write_recovery_marker(sys, marker); !w) return fail_text(w.error());

    // Hands back the result of the write, so that callers can report a marker that could not be
    // saved in place of the code itself.
    auto give_up = [&](const char* code) -> Fallible<void> {
        marker.phase = "manual_required";
        marker.last_error = code;
        return write_recovery_marker(sys, marker);
    };
    // The deadline is tested here, just before the launch; once the program runs, kWatchLimit and
    // kVerifyWaits bound the time instead.
    if (sys.steady_now() >= deadline) {
        if (auto w = give_up("setup_preparation_timeout"); !w) return fail_text(w.error());
        return fail_text("setup_preparation_timeout");
    }
    // Already elevated: the watcher starts the program directly and keeps its
    // exit code for whoever asks after this process has ended.
    auto pid = sys.run_elevated(program, "-i -h", folder, false);
    if (!pid) {
        if (auto w = give_up("setup_launch_failed"); !w) return fail_text(w.error());
        return fail_text("setup_launch_failed:" + pid.error());
    }
    // The start time is stored with the id because polling takes both. The program is already
    // running, so a failed write does not stop the watch.
    marker.installer_pid = *pid;
    marker.installer_started_unix_ms = sys.unix_ms();
    marker.installer_boot_marker = sys.boot_marker();
    (void)write_recovery_marker(sys, marker);
    auto exit_code = watch_installer(sys, marker, *pid);
    // Two layers: an outer failure means the watch gave up and the marker stays as it is, while an
    // empty inner value means an end without a code, which is still verified.
    if (!exit_code) return fail_text(exit_code.error());
    return record_installer_end(sys, marker, *exit_code);
}

}  // namespace tsr::vb_cable
