/*
 * Carries out the page's cable commands. Flows that install, clean up, uninstall or open the
 * vendor's tool run their bodies through guarded, which first takes the installation lock and
 * looks for a running set-up program. A body weighs the evidence of what is installed against the
 * recovery marker left by earlier work, picks a step, and gets its status from
 * advance_vb_cable_recovery. The marker is the state the flows share: it holds the phase, the
 * saved default devices and the installer process, so defaults must be restored from it before it
 * is removed.
 */
#include "client/vb_cable/repair.hpp"

#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/guards.hpp"
#include "common/text.hpp"

namespace tsr::vb_cable {

namespace {

// With a poll every 400 ms this allows about 300 looks at the uninstaller.
constexpr std::uint64_t kUninstallWatchMs = 120000;
constexpr std::chrono::milliseconds kUninstallPoll{400};

// A failed listing becomes an empty list, so callers cannot tell it from a machine without inputs.
std::vector<AudioDevice> inputs_of(CableSystem& sys) {
    auto l = sys.list_inputs();
    return l ? std::move(*l) : std::vector<AudioDevice>{};
}

VbCableStatus advance(CableSystem& sys) {
    auto devices = inputs_of(sys);
    return advance_vb_cable_recovery(sys, devices);
}

// Runs `body` holding the installation lock, or reports why it cannot run.
template <class F>
Fallible<VbCableStatus> guarded(CableSystem& sys, F body) {
    // A named local, so the lock lasts until body has returned. A busy lock or a running set-up
    // program is not an error: body is skipped and the caller gets the present status.
    platform::InstallMutexAttempt lock = sys.acquire_mutex();
    if (const std::string* e = lock.error()) return std::unexpected(*e);
    if (lock.busy()) return advance(sys);
    auto running = TSR_TRY(sys.setup_running());
    if (running) return advance(sys);
    return body();
}

// Expects guarded's lock to be held. An operation already in the marker is continued, not started
// again; a driver installation starts only when the evidence says Absent.
Fallible<VbCableStatus> install_body(CableSystem& sys) {
    auto devices = inputs_of(sys);
    auto ev = detect_vb_cable(sys, devices, false);
    if (ev.usable && ev.listen_configured) {
        auto m = load_recovery_marker(sys);
        if (!m || marker_is_settled(*m)) {
            remove_recovery_marker(sys);
            return advance_vb_cable_recovery(sys, devices);
        }
    }
    const CableEvidenceClass cls = classify_cable_evidence(ev);
    // A marker without an operation leaves three ways on: residue or unknown evidence is left to
    // the recovery step, a present cable moves to configuring, and an absent one drops the stale
    // marker and falls through to a new installation.
    if (auto m = load_recovery_marker(sys)) {
        if (marker_has_operation(*m) || cls == CableEvidenceClass::Residue || cls == CableEvidenceClass::Unknown)
            return advance_vb_cable_recovery(sys, devices);
        if (cls == CableEvidenceClass::Ok) {
            set_recovery_phase(sys, *m, "configuring");
            TSR_TRY(write_recovery_marker(sys, *m));
            return advance_vb_cable_recovery(sys, devices);
        }
        TSR_TRY(restore_defaults_after_install(sys));
        remove_recovery_marker(sys);
    }
    switch (cls) {
        case CableEvidenceClass::Residue:
        case CableEvidenceClass::Unknown: return advance_vb_cable_recovery(sys, devices);
        case CableEvidenceClass::Absent: return start_vb_cable_driver_operation(sys, devices, 1);
        case CableEvidenceClass::Ok: break;
    }
    // The cable is there but has no marker, so one with index 0 is written for the recovery step
    // to work from; no driver operation is launched.
    RecoveryMarker m = new_recovery_marker(sys, 0, try_snapshot_default_devices(sys));
    TSR_TRY(write_recovery_marker(sys, m));
    return advance_vb_cable_recovery(sys, devices);
}

}  // namespace

// The order of the tests decides. A usable cable is Ok whatever its state says, and state
// "unknown" with driver_present set gives Unknown, not Residue, so a removal is not started on
// doubtful evidence.
CableEvidenceClass classify_cable_evidence(const VbCableEvidence& e) {
    if (e.usable || e.endpoints_configurable || e.state == "ready" || e.state == "configurable") return CableEvidenceClass::Ok;
    if (e.state == "unknown") return CableEvidenceClass::Unknown;
    if (e.driver_present || e.state == "residue") return CableEvidenceClass::Residue;
    return CableEvidenceClass::Absent;
}

VbCableStatus check_vb_cable_status(CableSystem& sys) { return advance(sys); }

Fallible<VbCableStatus> install_or_continue_vb_cable(CableSystem& sys) {
    return guarded(sys, [&] { return install_body(sys); });
}

Fallible<VbCableStatus> confirm_vb_cable_cleanup(CableSystem& sys) {
    return guarded(sys, [&]() -> Fallible<VbCableStatus> {
        auto devices = inputs_of(sys);
        auto ev = detect_vb_cable(sys, devices, false);
        if (auto m = load_recovery_marker(sys); m && marker_has_operation(*m))
            return advance_vb_cable_recovery(sys, devices);
        if (!ev.usable && !ev.endpoints_configurable) {
            if (ev.state == "unknown")
                return std::unexpected(std::string("当前无法可靠确认 VB-Cable 残留，请先重新检测。"));
            if (ev.state == "residue" || ev.driver_present) {
                // The saved defaults live in the marker and the removal below writes a new one, so
                // they are put back first; if that fails, the old marker stays and nothing is
                // launched.
                TSR_TRY(restore_defaults_after_install(sys));
                remove_recovery_marker(sys);
                return start_vb_cable_driver_operation(sys, devices, 2);
            }
        }
        TSR_TRY(restore_defaults_after_install(sys));
        remove_recovery_marker(sys);
        // Calls the body directly because guarded already holds the lock here.
        return install_body(sys);
    });
}

Fallible<VbCableStatus> uninstall_vb_cable_official(CableSystem& sys) {
    return guarded(sys, [&]() -> Fallible<VbCableStatus> {
        // A failed restore ends the command before the uninstaller starts, with the snapshot still
        // in the marker for another try.
        TSR_TRY(restore_defaults_after_install(sys));
        remove_recovery_marker(sys);
        unregister_recovery_run_once(sys);
        auto setup = find_bundled_vb_cable_file(sys, kSetupProgram);
        if (!setup) return std::unexpected(std::string("找不到 VB-CABLE 官方卸载程序，请重新安装本软件。"));
        auto pid = TSR_TRY_PREFIXED("启动 VB-CABLE 卸载程序失败：", run_bundled_setup(sys, *setup, "-u -h", false));
        const std::uint64_t started = sys.unix_ms();
        for (;;) {
            const std::uint64_t now = sys.unix_ms();
            // The first test keeps the unsigned subtraction from wrapping when the clock has
            // stepped back behind started.
            if (now >= started && now - started >= kUninstallWatchMs) break;
            auto poll = sys.poll(pid, started);
            // A poll error ends the watch just as an exit does. None of the ways out is reported
            // as a failure; the status read afterwards tells what is left.
            if (!poll || poll->kind != InstallerPoll::Kind::Running) break;
            sys.sleep(kUninstallPoll);
        }
        remove_recovery_marker(sys);
        return check_vb_cable_status(sys);
    });
}

Fallible<VbCableStatus> open_official_vb_cable_setup(CableSystem& sys) {
    return guarded(sys, [&]() -> Fallible<VbCableStatus> {
        auto setup = find_bundled_vb_cable_file(sys, kSetupProgram);
        if (!setup) return std::unexpected(std::string("找不到 VB-Cable 安装包，请重新安装本软件。"));
        RecoveryMarker m = load_recovery_marker(sys).value_or(RecoveryMarker{});
        if (m.phase.empty()) m = manual_setup_marker(sys);
        // A snapshot already in the marker is kept, since it may predate changes that a new one
        // would record as the user's choice.
        if (!m.defaults) {
            m.defaults = try_snapshot_default_devices(sys);
            m.snapshot_trusted = m.defaults.has_value();
        }
        m.phase = "manual_required";
        // Written before the launch so that the marker already tells of the tool when it starts; a
        // failed launch takes the flag back below.
        m.manual_setup_running = true;
        m.last_error.clear();
        TSR_TRY(write_recovery_marker(sys, m));
        auto pid = run_bundled_setup(sys, *setup, "", true);
        if (!pid) {
            m.manual_setup_running = false;
            m.last_error = "manual_launch_failed:" + pid.error();
            (void)write_recovery_marker(sys, m);
        }
        m.installer_pid = TSR_TRY_PREFIXED("打开官方 VB-Cable 安装工具失败：", pid);
        m.installer_started_unix_ms = sys.unix_ms();
        m.installer_boot_marker = sys.boot_marker();
        TSR_TRY(write_recovery_marker(sys, m));
        return check_vb_cable_status(sys);
    });
}

Fallible<VbCableStatus> start_vb_cable_driver_operation(CableSystem& sys, std::span<const AudioDevice> devices,
                                                        int phase_index) {
    auto snap = snapshot_default_devices(*sys.audio);
    std::optional<DefaultsSnapshot> snapshot = snap ? std::optional(*snap) : std::nullopt;
    // An installation needs a complete snapshot to undo changes to the defaults. Without one, a
    // marker with index 3 records the reason and nothing is launched; a removal goes on
    // regardless.
    if (phase_index == 1 && (!snapshot || !snapshot_is_complete(*snapshot))) {
        RecoveryMarker m = new_recovery_marker(sys, 3, std::nullopt);
        m.last_error = "default_snapshot_failed";
        TSR_TRY(write_recovery_marker(sys, m));
        return advance_vb_cable_recovery(sys, devices);
    }
    RecoveryMarker m = new_recovery_marker(sys, phase_index, std::move(snapshot));
    // The marker is saved before the launch and again with the process id after it, so an
    // interruption between the two still leaves a record of the operation.
    TSR_TRY(write_recovery_marker(sys, m));
    auto setup = find_bundled_vb_cable_file(sys, kSetupProgram);
    auto inf = find_bundled_vb_cable_file(sys, kDriverInf);
    auto pid = launch_vb_cable_operation(sys, setup, inf,
                                         phase_index == 1 ? DriverOperation::Install : DriverOperation::Uninstall);
    // The failure is stored in the marker first, because the macro below returns from the function
    // with the same error.
    if (!pid) {
        m.phase = "manual_required";
        m.last_error = "launch_failed:" + pid.error();
        (void)write_recovery_marker(sys, m);
    }
    m.installer_pid = TSR_TRY_PREFIXED("启动 VB-Cable 驱动操作失败：", pid);
    m.installer_started_unix_ms = sys.unix_ms();
    m.installer_boot_marker = sys.boot_marker();
    TSR_TRY(write_recovery_marker(sys, m));
    return advance_vb_cable_recovery(sys, devices);
}

// Success also covers having nothing to restore. When a device cannot be restored the snapshot
// stays in the marker for a retry; once restored it is cleared, so a later call does not override
// choices the user has made since.
Fallible<void> restore_defaults_after_install(CableSystem& sys) {
    auto m = load_recovery_marker(sys);
    if (!m || !m->defaults) return {};
    if (!restore_default_devices_ok(sys, *m->defaults))
        return std::unexpected(std::string("原来的默认耳机或麦克风尚未恢复，请连接原设备后重新检测。"));
    m->defaults.reset();
    return write_recovery_marker(sys, *m);
}

std::optional<DefaultsSnapshot> try_snapshot_default_devices(CableSystem& sys) {
    auto s = snapshot_default_devices(*sys.audio);
    return s ? std::optional(*s) : std::nullopt;
}

Fallible<VbCableStatus> repair_listen_target(CableSystem& sys, const std::string& device_id) {
    // Trimming serves only this test for a blank id; the id is passed on as given.
    if (trim_unicode_white_space(device_id).empty()) return std::unexpected(std::string("未选择播放设备"));
    TSR_TRY(set_listen_target(*sys.audio, device_id));
    return install_or_continue_vb_cable(sys);
}

}  // namespace tsr::vb_cable
