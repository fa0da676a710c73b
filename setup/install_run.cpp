/*
 * Runs one installation from lock to final event. run_install takes the process-wide lock, checks
 * that no client runs, has the package written into a private folder, removes an installation
 * found elsewhere, then starts the package and polls it while turning time and installed bytes
 * into progress events. Once the lock is held, its returns go through `finish`, which removes the
 * folder, frees the lock and sends the install-done event; a new early exit must do the same.
 */
#include "setup/install_run.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error_text.hpp"
#include "platform/process.hpp"
#include "setup/install_dir.hpp"

namespace tsr::setup {

namespace fs = std::filesystem;

namespace {

using platform::os_error_text;

// Both result payloads use the key "code": a number here, a message for the user in `failure`.
json done(int code, bool ok) { return json{{"code", code}, {"ok", ok}}; }
json failure(std::string message) { return json{{"code", std::move(message)}, {"ok", false}}; }

// A program ended by a signal gets the shell's form: signal 9 gives 137, so it cannot pass for
// success.
int exit_code_of(const platform::ExitStatus& s) { return s.code ? *s.code : 128 + s.signal.value_or(0); }

}  // namespace

std::string install_event_line(std::string_view event, const json& payload) {
    json line{{"event", std::string(event)}, {"payload", payload}};
    return line.dump() + "\n";
}

void emit_json_line(std::string_view event, const json& payload) {
    const std::string line = install_event_line(event, payload);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output to a pipe is normally fully buffered, so without the flush a reader would
    // get the events late and in bursts.
    std::fflush(stdout);
}

double install_progress(double t, double size_fraction, bool audio_step) {
    // Rises ever more slowly towards 0.92: 0 s gives 0, 9 s gives 0.46, 900 s about 0.911. The
    // size may push the value ahead of the time but not past 0.85, which leaves room for the audio
    // step's jump to at least 0.88.
    const double w = t / (t + 9.0) * 0.92;
    if (audio_step) return std::min(0.96, std::max(0.88, w));
    const double x = std::isnan(size_fraction) ? w : size_fraction;
    return std::min(0.85, std::max(w, x));
}

std::uint64_t parse_expected_size(std::string_view text) {
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 120000000;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// A folder that cannot be listed counts as 0, so a target not yet created is simply no progress.
// Files that vanish during the walk are skipped.
std::uint64_t installed_bytes(const fs::path& dir) {
    std::uint64_t sum = 0;
    auto entries = platform::list_folder(dir);
    if (!entries) return 0;
    for (const auto& e : *entries) {
        if (e.type == platform::FileType::Folder) {
            sum += installed_bytes(dir / e.name);
        } else if (auto info = platform::file_info(dir / e.name)) {
            // A link counts with its own size, as the package made it.
            sum += info->size;
        }
    }
    return sum;
}

int uninstall_previous(const fs::path& previous) {
    platform::SpawnOptions o;
    o.argv = {(previous / kUninstallerName).string(), "/S", "_?=" + previous.string()};
    auto child = platform::spawn(o);
    if (!child) return -3;
    auto status = child->wait();
    if (!status) return -3;
    const int code = exit_code_of(*status);
    if (code != 0) return code;
    // Exit code 0 is not enough: with a client still in place the old installation is not gone,
    // and the caller must not go on.
    if (platform::file_info(previous / kClientName, true)) return -3;
    // Run in place, the uninstaller cannot remove itself: that is left here.
    (void)platform::remove_file(previous / kUninstallerName);
    if (auto left = platform::list_folder(previous); left && left->empty()) (void)platform::remove_folder(previous);
    return 0;
}

std::atomic<bool>& install_lock() {
    static std::atomic<bool> lock{false};
    return lock;
}

bool run_install(const fs::path& target, const InstallEventSink& sink, const InstallEnvironment& env) {
    auto emit = [&](std::string_view event, const json& payload) {
        if (sink) sink(event, payload);
    };
    bool expected = false;
    // Leaves without `finish`, which would free a lock that belongs to the other run.
    if (!install_lock().compare_exchange_strong(expected, true)) {
        emit("install-done", failure("安装正在进行中，请勿重复启动。"));
        return false;
    }
    const platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
    auto sleep = env.sleep ? env.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    platform::Registry& reg = *env.registry;
    fs::path private_dir;
    auto finish = [&](const json& result, bool ok) {
        if (!private_dir.empty()) (void)platform::remove_tree(private_dir);
        // Freed before the event goes out, so a sink that starts the next run on install-done
        // finds the lock open.
        install_lock().store(false);
        emit("install-done", result);
        return ok;
    };
    auto client_running = [&] {
        auto r = env.processes_running(find_install_dir(reg));
        return !r || *r;
    };

    if (!env.flags.update) {
        if (client_running()) return finish(failure("岚音桥正在运行，请关闭软件后继续安装。"), false);
        // The target can differ from the recorded folder, so it gets its own check, and a failed
        // search here is reported with its own message.
        auto here = env.processes_running(target);
        if (!here) return finish(failure(here.error()), false);
        if (*here) return finish(failure("岚音桥正在运行，请关闭软件后继续安装。"), false);
    } else {
        if (!same_install_path(target, find_install_dir_to_change(reg)) || !platform::is_file(target / kClientName))
            return finish(failure("未找到原安装位置，请手动运行安装包。"), false);
        // An update waits for the client to close instead of refusing at once: with the defaults
        // it looks every 200 ms for up to 15 s.
        const auto deadline = clock.steady_now() + env.update_wait;
        while (client_running()) {
            if (clock.steady_now() >= deadline) return finish(failure("岚音桥尚未退出，请关闭软件后重试更新。"), false);
            sleep(env.poll);
        }
    }

    auto made = make_private_folder(kInstallDirPrefix);
    if (!made) return finish(failure("无法准备安装目录：" + made.error()), false);
    private_dir = *made;
    const fs::path setup = private_dir / kPackageFile;
    if (auto w = env.write_package(setup); !w) return finish(failure("无法准备安装文件：" + w.error()), false);

    const fs::path previous = find_install_dir_to_change(reg);
    const bool previous_holds = platform::file_info(previous / kClientName, true).has_value();
    const bool elsewhere = previous_holds && !same_install_path(previous, target);
    // False only when the client already lies in the target itself; a first install and a move
    // both name the folder with /D=.
    const bool pass_target = !previous_holds || elsewhere;
    if (elsewhere) {
        emit("install-progress", 0.03);
        if (int code = uninstall_previous(previous); code != 0) {
            (void)platform::remove_file(setup);
            return finish(done(code, false), false);
        }
    }
    (void)platform::remove_file(target / kAudioStatusFile);

    platform::SpawnOptions o;
    o.argv = {setup.string(), "/S", "/WEBVIEWATTEMPTED"};
    if (env.flags.update)
        for (auto& a : split_command_line(build_update_args(env.flags))) o.argv.push_back(std::move(a));
    if (pass_target) o.argv.push_back("/D=" + target.string());
    o.in = platform::Stdio::inherit();
    auto package = platform::spawn(o);
    if (!package) return finish(done(-2, false), false);

    // An existing client means the folder is already filled, so its size says nothing about this
    // run and the progress follows time alone.
    const bool fresh = !platform::file_info(target / kClientName, true);
    const double expected_size = static_cast<double>(parse_expected_size(env.expected_size_text));
    const auto start = clock.steady_now();
    bool audio_step = false;
    int code = 0;
    while (true) {
        auto ended = package->try_wait();
        if (!ended) {
            // A failed poll is not yet a failed install; a blocking wait gets one more chance to
            // fetch the exit status.
            auto waited = package->wait();
            if (!waited) return finish(failure("无法确认安装结果：" + os_error_text(waited.error().code)), false);
            code = exit_code_of(*waited);
            break;
        }
        if (*ended) {
            code = exit_code_of(**ended);
            break;
        }
        const auto elapsed = clock.steady_now() - start;
        if (elapsed > env.waiting_after) {
            // After this single notice the loop ends in a blocking wait, so no progress follows
            // it.
            emit("install-waiting", true);
            auto waited = package->wait();
            if (!waited) return finish(failure("无法确认安装结果：" + os_error_text(waited.error().code)), false);
            code = exit_code_of(*waited);
            break;
        }
        if (!audio_step && platform::is_file(target / kAudioStatusFile)) {
            audio_step = true;
            emit("install-audio-step", true);
        }
        const double t = std::chrono::duration<double>(elapsed).count();
        // Half of the expected bytes gives 0.475.
        const double x = fresh ? static_cast<double>(installed_bytes(target)) / expected_size * 0.95 : 0.0;
        emit("install-progress", install_progress(t, x, audio_step));
        sleep(env.poll);
    }

    // Up to ten tries, 300 ms apart, so about 3 s at most; after that `finish` still tries to
    // remove the whole folder.
    for (int i = 0; i < 10; ++i) {
        if (platform::remove_file(setup) || !platform::file_exists(setup)) break;
        sleep(std::chrono::milliseconds(300));
    }
    // Exit code 0 without a client in either folder is reported as code 0 with ok false.
    const bool ok = code == 0 && (platform::file_info(find_install_dir(reg) / kClientName, true) ||
                                  platform::file_info(target / kClientName, true));
    return finish(done(code, ok), ok);
}

}  // namespace tsr::setup
