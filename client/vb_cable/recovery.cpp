/*
 * Moves an unfinished cable operation forward by one step per call and returns a status for the
 * player. A call tries for the install lock, detects the devices, loads the marker or creates one,
 * lets the step work on it, saves or removes it, detects again and builds the status. The marker
 * carries the state from one call to the next, so waiting is done by storing a due time or a
 * process id and returning. While another set-up runs or the lock is not held, the step does no
 * work and the answer is to wait.
 */
#include "client/vb_cable/recovery.hpp"

#include <algorithm>

#include "client/vb_cable/driver_ops.hpp"
#include "client/vb_cable/guards.hpp"
#include "client/vb_cable/status_fields.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tsr::vb_cable {

namespace {

// new_recovery_marker() picks by position, and callers pass 0, 1 and 3 as plain numbers, so the
// order must stay.
constexpr const char* kPhaseNames[] = {"configuring", "installing", "uninstalling", "manual_required"};
// Milliseconds, indexed by verification_attempt. A new phase waits 500, then failed checks wait
// 1000, 2000, 3000 and 3000; the fifth check, with the attempt at 4, is the last before recovery
// reports failure.
constexpr std::uint64_t kBackoffMs[] = {500, 1000, 2000, 3000, 3000};
constexpr std::uint64_t kInstallerTimeoutMs = 30000;

std::uint64_t later(CableSystem& sys, std::uint64_t delay) { return sys.unix_ms() + delay; }


// The state of one step besides the marker.
struct Step {
    CableSystem& sys;
    std::span<const AudioDevice> inputs;
    std::optional<std::filesystem::path> setup, inf;
    VbCableEvidence ev;
    bool installer_running = false;
    std::string message;

    VbCableEvidence detect(bool configure = false) { return detect_vb_cable(sys, inputs, configure); }

    // Steps 4.1 to 4.5; returning is going on to saving.
    void work(RecoveryMarker& m) {
        if (m.snapshot_trusted && m.defaults) {
            auto r = restore_default_devices(*sys.audio, *m.defaults);
            // While a process is recorded the snapshot is kept, so the devices are restored again
            // at the next step. An incomplete restore keeps it too.
            if (r && r->complete && !m.installer_pid) m.defaults.reset();
        }
        if (m.installer_pid) {
            installer_running = true;
            if (!watch(m)) return;
        }
        // watch() has moved the phase on if it saw the process end, so this is a marker that came
        // without a process id. With no start time either, it may have been saved just before a
        // launch: whether anything started is unknown, and the step stops instead of launching
        // again.
        if ((m.phase == "installing" || m.phase == "uninstalling") && !m.installer_pid) {
            installer_running = false;
            if (!m.installer_started_unix_ms) {
                m.phase = "manual_required";
                m.last_error = "installer_process_identity_missing";
                message = "驱动操作进程记录不完整，已停止自动修复。";
                return;
            }
            record_installer_exit(sys, m, m.last_exit_code);
        }
        if (m.phase == "waiting_reboot_after_uninstall") return after_reboot(m);
        if (m.phase == "manual_required" && !recheck_manual(m)) return;
        verify(m);
    }

    // The watched process; false when the step goes straight to saving.
    bool watch(RecoveryMarker& m) {
        Fallible<InstallerPoll> poll = InstallerPoll{};
        // A process started in an earlier boot has ended, and its id may
        // belong to anything now: it is not asked about.
        if (!m.installer_boot_marker || same_boot(*m.installer_boot_marker, sys.boot_marker()))
            poll = sys.poll(*m.installer_pid, m.installer_started_unix_ms);
        if (!poll) {
            // Capped at 255, the most the byte can hold, instead of wrapping to 0. The third
            // failure in a row asks for manual work; a poll that answers sets the count back to 0.
            m.installer_poll_errors = static_cast<std::uint8_t>(std::min(255, m.installer_poll_errors + 1));
            m.last_error = "installer_poll_failed:" + poll.error();
            if (m.installer_poll_errors >= 3) {
                m.phase = "manual_required";
                message = "连续三次无法读取 VB-Cable 安装进程，已停止自动修复。";
            }
            return false;
        }
        m.installer_poll_errors = 0;
        if (poll->kind == InstallerPoll::Kind::Running) {
            const std::uint64_t now = sys.unix_ms();
            // The start must be known and the clock nonzero and past it; with an earlier clock the
            // subtraction would wrap. 30000 ms is still in time, 30001 is not. The id stays
            // recorded, so later steps go on watching the process.
            if (m.installer_started_unix_ms && now != 0 && now > *m.installer_started_unix_ms &&
                now - *m.installer_started_unix_ms > kInstallerTimeoutMs) {
                m.phase = "manual_required";
                m.last_error = "installer_timeout";
                message = "声音组件安装仍在运行，请等它结束后再手动安装；岚音桥本体已可正常打开。";
                return false;
            }
            // A working device is enough to begin verifying before the installer ends. The id
            // stays, and verify() does not complete the marker while it is set.
            if (ev.usable && m.phase == "installing") {
                set_recovery_phase(sys, m, "verifying_install");
                return true;
            }
            return false;
        }
        std::optional<std::uint32_t> code;
        if (poll->kind == InstallerPoll::Kind::Exited) code = poll->exit_code;
        record_installer_exit(sys, m, code);
        installer_running = false;
        return true;
    }

    void after_reboot(RecoveryMarker& m) {
        // Still the boot in which the uninstall ran, or no boot on record: keep waiting.
        if (!m.boot_marker || same_boot(*m.boot_marker, sys.boot_marker())) return;
        unregister_recovery_run_once(sys);
        ev = detect();
        if (ev.driver_present) {
            m.phase = "manual_required";
            m.last_error = "cleanup_incomplete:" + ev.state;
            message = "重启后仍检测到 VB-Cable 驱动残留，需要打开官方工具处理。";
            return;
        }
        // The marker becomes a new install. Old process fields must go, since a leftover id or
        // start time would be read as belonging to the launch below.
        m.phase = "installing";
        m.installer_pid.reset();
        m.boot_marker.reset();
        m.installer_started_unix_ms.reset();
        m.installer_boot_marker.reset();
        m.last_error.clear();
        auto fail = [&](const std::string& why) {
            m.phase = "manual_required";
            m.last_error = "install_launch_failed:" + why;
            message = "重启后自动续装 VB-Cable 失败。";
        };
        // Saved before the launch: if the client ends in between, work() finds an install without
        // id or start time and asks for manual work rather than starting a second installer.
        if (auto w = write_recovery_marker(sys, m); !w) return fail(w.error());
        auto pid = launch_vb_cable_operation(sys, setup, inf, DriverOperation::Install);
        if (!pid) return fail(pid.error());
        m.installer_pid = *pid;
        m.installer_started_unix_ms = sys.unix_ms();
        m.installer_boot_marker = sys.boot_marker();
        if (auto w = write_recovery_marker(sys, m); !w) return fail(w.error());
        message = "重启后正在自动续装 VB-Cable。";
        installer_running = true;
    }

    // False when the step goes straight to saving.
    bool recheck_manual(RecoveryMarker& m) {
        ev = detect();
        // After a failed clean-up the driver must be gone before anything else is tried; then the
        // error is cleared.
        if (m.last_error.starts_with("cleanup_")) {
            if (ev.driver_present) {
                m.last_error = "cleanup_incomplete:" + ev.state;
                return false;
            }
            m.last_error.clear();
        }
        if (ev.usable || ev.endpoints_configurable) {
            set_recovery_phase(sys, m, "configuring");
            return false;  // not due in this step
        }
        // Matches `install_not_detected` and the like, but not `installer_timeout`, whose eighth
        // character is `e`. A driver that has appeared since then gets a new round of checks.
        if (m.last_error.size() >= 8 && m.last_error.starts_with("install_") && ev.driver_present) {
            set_recovery_phase(sys, m, "verifying_install");
            return false;
        }
        return true;
    }

    void verify(RecoveryMarker& m) {
        if (m.phase != "configuring" && m.phase != "verifying_install") return;
        if (sys.unix_ms() < m.next_verification_unix_ms) return;
        // Endpoints that can be configured but are not both active are unhidden first, and the
        // evidence is read again because it may be stale after that.
        if (ev.endpoints_configurable && !(ev.render_active && ev.capture_active)) {
            (void)unhide_cable_endpoints(*sys.audio);
            ev = detect();
        }
        if (ev.usable) {
            // work() has already tried to restore the defaults in this step, so a snapshot still
            // here means that this failed, or that a process is recorded. In the first case the
            // failure is reported, and the next step tries again.
            if (m.defaults) {
                if (!m.installer_pid) {
                    m.configuration_failed = true;
                    m.last_error = "default_restore_failed";
                    message = "默认耳机或麦克风尚未恢复，请连接原设备后重新检测。";
                }
                return;
            }
            ev = detect(true);
            if (ev.listen_configured) m.listen_pending = false;
            if (m.hide_16ch_pending) {
                auto summary = hide_16ch_endpoints(*sys.audio);
                std::optional<Fallible<bool>> check;
                if (summary && summary->error_text.empty() && summary->failures == 0 && summary->targets == 0)
                    check = check_16ch_hidden(*sys.audio);
                apply_16ch_hide_result(m, summary, check);
            }
            // `complete` is a signal to the caller, which removes the marker; it is not a phase
            // that can be loaded from a file.
            if (!m.installer_pid && !m.defaults && !m.listen_pending && !m.hide_16ch_pending) {
                m.phase = "complete";
            } else if (m.verification_attempt <= 3) {
                schedule_next_verification(sys, m);
            } else {
                // The phase and the due time stay, so later steps keep trying while the status
                // shows what is unfinished.
                m.configuration_failed = true;
                m.last_error = configuration_failure_codes(m, ev.endpoint_error);
            }
            return;
        }
        if (m.verification_attempt <= 3) return schedule_next_verification(sys, m);
        m.phase = "manual_required";
        if (ev.driver_present) {
            m.last_error = "driver_unavailable:" + ev.state;
            message = "驱动已安装，但音频端点没有正常启用，请用官方工具手动安装一次。";
        } else if (ev.state != "unknown") {
            m.last_error = "install_not_detected:exit=" + optional_number_text(m.last_exit_code);
            message = "未检测到已安装的 VB-CABLE，可重新一键安装或用官方工具手动安装。";
        } else {
            m.last_error = "install_detection_failed";
            message = "无法确认 VB-CABLE 是否安装成功，请重新检测。";
        }
    }
};

// A running process decides first, then the marker's phase, then the device evidence. With a
// marker, whatever is not listed ends in `manual_setup`.
std::string next_action(const std::optional<RecoveryMarker>& m, const VbCableEvidence& ev, bool installer_running) {
    if (installer_running) return "wait";
    if (m) {
        const std::string& p = m->phase;
        if (p == "installing" || p == "uninstalling" || p == "verifying_install") return "wait";
        if (p == "configuring") {
            if (!m->configuration_failed) return "wait";
            return ev.listen_target_needs_selection ? "select_render" : "install";
        }
        if (p == "waiting_reboot_after_uninstall") return "reboot_after_uninstall";
        if (p == "manual_required") {
            if (ev.state == "ready" || ev.state == "configurable")
                return m->last_error.starts_with("cleanup_") ? "manual_setup" : "install";
            if (ev.state == "absent") return "install";
            if (ev.state == "unknown") return "retry_detection";
            if (ev.state == "residue") return m->last_error.starts_with("launch_failed") ? "confirm_cleanup" : "manual_setup";
        }
        return "manual_setup";
    }
    if (ev.usable && ev.listen_configured) return "none";
    if (ev.listen_target_needs_selection) return "select_render";
    if (ev.usable || ev.endpoints_configurable) return "install";
    if (ev.state == "unknown") return "retry_detection";
    if (ev.state == "residue" || ev.driver_present) return "confirm_cleanup";
    return "install";
}

std::string default_message(const std::optional<RecoveryMarker>& m, const VbCableEvidence& ev, bool installer_running) {
    if (installer_running) {
        if (m && m->phase == "uninstalling") return "正在自动清理旧版或损坏的 VB-Cable。";
        if (m && m->phase == "manual_required") return "官方 VB-Cable 安装工具正在运行。";
        return "VB-Cable 安装程序正在运行，请等待安装完成。";
    }
    if (!m) {
        if (ev.usable && ev.listen_configured) return "VB-Cable 已安装，监听已自动配置。";
        if (ev.usable) return "VB-Cable 已安装，正在配置 CABLE Output 监听。";
        if (ev.state == "residue") return "检测到 VB-Cable 驱动残留，确认后可自动清理并继续安装。";
        if (ev.state == "unknown") return "无法可靠确认 VB-Cable 驱动状态，请重新检测。";
        return "尚未安装可用的标准 VB-Cable。";
    }
    const std::string& p = m->phase;
    if (p == "configuring")
        return m->configuration_failed ? "驱动已安装，但自动声音配置没有通过验证；请修正默认播放设备后重试。"
                                       : "正在恢复默认设备并配置 CABLE Output 监听。";
    if (p == "verifying_install") return "正在验证 VB-Cable 的实际设备状态。";
    if (p == "waiting_reboot_after_uninstall") return "旧版 VB-Cable 已清理，请重启电脑；登录后客户端会自动续装。";
    if (p == "manual_required") return cable_detection_message(ev);
    return {};
}

}  // namespace

// The two values may differ by up to 2 either way: 100 and 102 are one boot, 100 and 103 are not.
// The smaller is taken from the larger because unsigned subtraction would wrap.
bool same_boot(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 2; }

RecoveryMarker new_recovery_marker(CableSystem& sys, int phase_index, std::optional<DefaultsSnapshot> snapshot) {
    RecoveryMarker m;
    m.version = 3;
    m.phase = kPhaseNames[std::clamp(phase_index, 0, 3)];
    const std::uint64_t now = sys.unix_ms();
    m.created_unix = now / 1000;
    // Copied here because the snapshot is moved away two lines below.
    if (snapshot) m.render_ids_before = snapshot->render_ids_before;
    m.snapshot_trusted = snapshot.has_value();
    m.defaults = std::move(snapshot);
    m.repair_attempted = m.phase == "uninstalling";
    m.next_verification_unix_ms = now + 500;
    return m;
}

// Starts a phase afresh: first attempt, due in 500 ms, no error. The process id, snapshot and exit
// code are kept. As last_error is cleared, a caller that wants one must set it afterwards.
void set_recovery_phase(CableSystem& sys, RecoveryMarker& m, std::string phase) {
    if (phase == "configuring") m.listen_pending = true;
    m.phase = std::move(phase);
    m.boot_marker.reset();
    m.verification_attempt = 0;
    m.next_verification_unix_ms = later(sys, kBackoffMs[0]);
    m.configuration_failed = false;
    m.last_error.clear();
}

void schedule_next_verification(CableSystem& sys, RecoveryMarker& m) {
    m.verification_attempt = static_cast<std::uint8_t>(std::min(4, m.verification_attempt + 1));
    m.next_verification_unix_ms = later(sys, kBackoffMs[m.verification_attempt]);
}

void record_installer_exit(CableSystem& sys, RecoveryMarker& m, std::optional<std::uint32_t> exit_code) {
    m.installer_pid.reset();
    if (exit_code) m.last_exit_code = exit_code;
    m.installer_poll_errors = 0;
    // A manual set-up leads to verification whatever the phase was, so the flag is tested before
    // the phase.
    if (m.manual_setup_running) {
        m.manual_setup_running = false;
        set_recovery_phase(sys, m, "verifying_install");
    } else if (m.phase == "uninstalling") {
        m.phase = "waiting_reboot_after_uninstall";
        // The boot in which the uninstaller started is what after_reboot() must compare with, so
        // it is copied before the field is cleared. A failed registration leaves the phase in
        // place and is noted in last_error.
        if (m.installer_boot_marker) m.boot_marker = m.installer_boot_marker;
        else if (!m.boot_marker) m.boot_marker = sys.boot_marker();
        m.installer_started_unix_ms.reset();
        m.installer_boot_marker.reset();
        if (auto r = register_recovery_run_once(sys); !r) m.last_error = "runonce_registration_failed:" + r.error();
    } else {
        set_recovery_phase(sys, m, "verifying_install");
    }
}

// Joins the open points with commas, such as `listen_not_configured,hide_16ch_not_verified`.
std::string configuration_failure_codes(const RecoveryMarker& m, const std::string& endpoint_error) {
    std::string out;
    auto add = [&out](const char* code) {
        if (!out.empty()) out += ",";
        out += code;
    };
    if (m.defaults) add("default_restore_failed");
    if (m.listen_pending) add("listen_not_configured");
    if (m.hide_16ch_pending) add("hide_16ch_not_verified");
    if (!endpoint_error.empty()) add("audio_inspection_failed");
    return out;
}

// Found endpoints are settled when the disabled count equals the target count, 2 of 2 for
// instance. Finding none must happen twice in a row: the first time sets the count to 1, the
// second clears the pending flag, and a failure in between starts over at 0.
void apply_16ch_hide_result(RecoveryMarker& m, const Fallible<Hide16chReport>& summary,
                            const std::optional<Fallible<bool>>& check) {
    if (!summary || !summary->error_text.empty() || summary->failures > 0) {
        m.hide_16ch_absent_checks = 0;
    } else if (summary->targets > 0) {
        m.hide_16ch_absent_checks = 0;
        if (summary->targets == summary->disabled) m.hide_16ch_pending = false;
    } else if (check && *check && !**check) {
        if (m.hide_16ch_absent_checks == 1) {
            m.hide_16ch_pending = false;
            m.hide_16ch_absent_checks = 0;
        } else {
            m.hide_16ch_absent_checks = 1;
        }
    } else {
        m.hide_16ch_absent_checks = 0;
    }
}

std::string cable_detection_message(const VbCableEvidence& ev) {
    if (ev.state == "unknown") return "无法可靠确认 VB-Cable 状态，请重新检测。";
    if (ev.driver_present) return "VB-Cable 仍未通过设备验证，请打开官方安装工具检查。";
    return "未检测到 VB-Cable，可重新一键安装或打开官方安装工具。";
}

bool marker_has_operation(const RecoveryMarker& m) {
    return m.installer_pid || m.phase == "installing" || m.phase == "uninstalling" ||
           m.phase == "waiting_reboot_after_uninstall";
}

bool marker_is_settled(const RecoveryMarker& m) {
    return !m.installer_pid && !m.defaults && !m.listen_pending && !m.hide_16ch_pending;
}

// Builds the marker but does not save it. A failed device list counts as empty and a failed
// snapshot as none, so the marker is then untrusted.
RecoveryMarker manual_setup_marker(CableSystem& sys) {
    auto inputs = sys.list_inputs();
    std::vector<AudioDevice> devices = inputs ? std::move(*inputs) : std::vector<AudioDevice>{};
    auto ev = detect_vb_cable(sys, devices, false);
    auto snap = snapshot_default_devices(*sys.audio);
    return new_recovery_marker(sys, ev.usable || ev.endpoints_configurable ? 0 : 1,
                               snap ? std::optional(*snap) : std::nullopt);
}

bool restore_default_devices_ok(CableSystem& sys, const DefaultsSnapshot& snapshot) {
    auto r = restore_default_devices(*sys.audio, snapshot);
    return r && r->complete;
}

VbCableStatus advance_vb_cable_recovery(CableSystem& sys, std::span<const AudioDevice> inputs) {
    platform::InstallMutexAttempt lock = sys.acquire_mutex();
    Step step{sys, inputs, find_bundled_vb_cable_file(sys, kSetupProgram), find_bundled_vb_cable_file(sys, kDriverInf),
              {}, false, {}};
    const bool bundled = step.setup || step.inf;
    step.ev = step.detect();
    std::optional<RecoveryMarker> marker = load_recovery_marker(sys);
    bool setup_running = false;
    // A recorded process is watched through the marker. Asking here as well could report our own
    // installer as a foreign one and keep the step from working on it. A failed query counts as
    // running.
    if (!marker || !marker->installer_pid) {
        auto running = sys.setup_running();
        setup_running = !running || *running;
    }
    const bool busy = !lock.acquired() || setup_running;
    auto variant = check_16ch_hidden(*sys.audio);
    // True is read as an endpoint still active; a failed check counts as none.
    const bool active_16ch = variant && *variant;

    if (!marker && !busy) {
        const VbCableEvidence& ev = step.ev;
        // There is something to configure when an active 16-channel endpoint is left or when the
        // cable is not both usable and listening. With neither, no marker is made.
        if ((ev.usable || ev.endpoints_configurable) && (active_16ch || !(ev.usable && ev.listen_configured))) {
            auto snap = snapshot_default_devices(*sys.audio);
            RecoveryMarker m = new_recovery_marker(sys, 0, snap ? std::optional(*snap) : std::nullopt);
            if (auto w = write_recovery_marker(sys, m); w)
                marker = std::move(m);
            else
                step.message = "无法保存 VB-Cable 自动配置状态：" + w.error();
        }
        if (!marker && !ev.usable && audio_setup_status_exists(sys)) {
            RecoveryMarker m = new_recovery_marker(sys, 3, std::nullopt);
            m.last_error = "setup_skipped";
            if (write_recovery_marker(sys, m)) marker = std::move(m);
        }
    }

    if (busy) {
        step.installer_running = true;
    } else if (marker) {
        // Compared after the step so that an unchanged marker is not written again.
        const RecoveryMarker before = *marker;
        step.work(*marker);
        if (marker->phase == "complete") {
            remove_recovery_marker(sys);
            marker.reset();
        } else if (*marker != before) {
            if (auto w = write_recovery_marker(sys, *marker); !w) {
                // These fields reach the status but not the file, since the save has just failed.
                marker->phase = "manual_required";
                marker->last_error = "pending_write_failed:" + w.error();
                step.message = "无法保存 VB-Cable 恢复状态，自动修复已停止。";
            }
        }
    }

    VbCableEvidence ev = step.detect();
    // A marker with nothing left to do goes as soon as the cable works, without waiting for the
    // next due check.
    if (marker && marker->phase != "manual_required" && marker_is_settled(*marker) && !busy && ev.usable &&
        ev.listen_configured) {
        remove_recovery_marker(sys);
        marker.reset();
    }

    VbCableStatus s;
    static_cast<VbCableEndpoints&>(s) = ev;
    s.installed = ev.driver_present;
    s.installer_bundled = bundled;
    if (auto p = find_bundled_vb_cable_file(sys, kSetupProgram)) s.installer_path = p->string();
    else if (auto q = find_bundled_vb_cable_file(sys, kDriverInf)) s.installer_path = q->string();
    s.recovery_phase = marker ? marker->phase : std::string();
    s.installer_running = step.installer_running;
    s.install_state = ev.state;
    s.next_action = next_action(marker, ev, step.installer_running);
    if (s.next_action == "select_render")
        if (auto safe = list_safe_render_endpoints(*sys.audio)) s.safe_render_endpoints = std::move(*safe);
    s.identity_evidence = ev.evidence;
    s.identity_probe_errors = ev.probe_errors;
    if (marker) {
        s.repair_attempted = marker->repair_attempted;
        s.configuration_failed = marker->configuration_failed;
        s.last_error = marker->last_error;
    }
    s.message = step.message.empty() ? default_message(marker, ev, step.installer_running) : step.message;
    return s;
}

VbCableStatus advance_vb_cable_recovery(std::span<const AudioDevice> inputs) {
    return advance_vb_cable_recovery(system_cable(), inputs);
}

ordered_json vb_cable_status_to_json(const VbCableStatus& status) {
    return json_record_value(status);
}

}  // namespace tsr::vb_cable
