/*
 * Answers the commands the installer's page sends. handle_setup_command() finds the handler by
 * name, and the handler reads its arguments from the call and answers through call.reply. Most
 * answer before returning, while the folder dialog and the runtime repair keep a copy of the reply
 * and answer later, and an install reports its result as an event. The folder picked in the dialog
 * is kept in ChosenInstallDir behind a mutex, and later commands take the target from there.
 */
#include "setup/setup_commands.hpp"

#include <array>

#include "platform/files.hpp"
#include "platform/os_error_text.hpp"
#include "platform/process.hpp"
#include "runtime/install_processes.hpp"
#include "runtime/runtime_status.hpp"
#include "runtime/runtime_tool.hpp"
#include "runtime/webview2.hpp"
#include "setup/install_dir.hpp"
#include "setup/package/names.hpp"

namespace tsr::setup {

namespace fs = std::filesystem;

ordered_json setup_info_json(const SetupInfo& i) {
    ordered_json j = ordered_json::object();
    j["test_build"] = i.test_build;
    j["version"] = i.version;
    j["install_dir"] = i.install_dir;
    j["upgrade"] = i.upgrade;
    j["running"] = i.running;
    j["auto_update"] = i.auto_update;
    return j;
}

void ChosenInstallDir::set(fs::path dir) {
    std::lock_guard lock(mu_);
    dir_ = std::move(dir);
}

// Returns a copy made under the lock, so a later set() cannot change the path a caller already
// holds.
std::optional<fs::path> ChosenInstallDir::get() const {
    std::lock_guard lock(mu_);
    return dir_;
}

// Appends the default folder name unless the pick already ends in it, ignoring ASCII case; a match
// keeps the user's spelling. Trailing slashes go first, since "/opt/x/" would otherwise have an
// empty last part, but a lone "/" stays.
fs::path install_dir_for_pick(const fs::path& picked) {
    std::string text = picked.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path dir(text);
    const std::string last = dir.filename().string();
    auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    bool named = last.size() == kDefaultFolderName.size();
    // Only the picked name is lowered, so kDefaultFolderName itself has to be in lower case for
    // this to match.
    for (std::size_t i = 0; named && i < last.size(); ++i) named = ascii_lower(last[i]) == kDefaultFolderName[i];
    if (named) return dir;
    return dir / kDefaultFolderName;
}

FolderPicker scripted_folder_picker(fs::path script) {
    auto next = std::make_shared<std::size_t>(0);
    auto mu = std::make_shared<std::mutex>();
    // Call n gets line n; an empty line or the end of the script counts as a cancelled dialog.
    // With lines "/a", "" and "/b" the calls yield "/a", nothing, "/b", then nothing. The counter
    // is shared, so copies of the picker continue the same script.
    return [script, next, mu](const std::string&, const fs::path&, std::function<void(std::optional<fs::path>)> done) {
        std::optional<fs::path> answer;
        {
            std::lock_guard lock(*mu);
            // A script of folder answers, one a line.
            const std::string text = platform::read_file(script, 1u << 20).value_or("");
            std::size_t start = 0;
            for (std::size_t i = 0; i <= *next && start < text.size(); ++i) {
                std::size_t nl = text.find('\n', start);
                if (nl == std::string::npos) nl = text.size();
                const std::string line = text.substr(start, nl - start);
                start = nl + 1;
                if (i == *next && !line.empty()) answer = fs::path(line);
            }
            ++*next;
        }
        // Called after the lock is released, so that `done` may open the picker again without a
        // deadlock.
        done(std::move(answer));
    };
}

// An update stays with the installation it changes, even if a folder was picked. Otherwise the
// user's pick wins over the folder found through the registry.
fs::path selected_install_dir(const SetupWindowHost& host) {
    platform::Registry& reg = *host.setup->registry;
    if (host.setup->install.flags.update) return find_install_dir_to_change(reg);
    if (auto chosen = host.chosen->get()) return *chosen;
    return find_install_dir(reg);
}

// Reports the folder found through the registry, not a picked one, and calls it an upgrade when
// the client file is already there.
SetupInfo read_setup_info(const SetupWindowHost& host) {
    SetupInfo i;
    const fs::path dir = find_install_dir(*host.setup->registry);
    i.version = std::string(kSetupVersion);
    i.install_dir = dir.string();
    i.upgrade = platform::file_info(dir / kClientName, true).has_value();
    i.running = client_running(*host.setup);
    i.auto_update = host.setup->install.flags.update;
    return i;
}

namespace {

using Handler = void (*)(const SetupWindowHost&, platform::PageCall&);

// On nullopt the error has already been sent, so the caller must return without replying again.
// There is no conversion: 1 or "true" is refused.
std::optional<bool> bool_argument(platform::PageCall& call, std::string_view key) {
    auto it = call.args.find(std::string(key));
    if (it == call.args.end()) {
        call.reply.err("command " + call.cmd + " missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!it->is_boolean()) {
        call.reply.err("invalid args `" + std::string(key) + "` for command `" + call.cmd + "`: expected a boolean");
        return std::nullopt;
    }
    return it->get<bool>();
}

void setup_info(const SetupWindowHost& host, platform::PageCall& call) {
    call.reply.ok(setup_info_json(read_setup_info(host)));
}

void start_install(const SetupWindowHost& host, platform::PageCall& call) {
    // Fixed before the thread starts, so a folder picked afterwards does not redirect a run in
    // progress.
    const fs::path target = selected_install_dir(host);
    const SetupHost* setup = host.setup;
    auto emit = host.emit;
    // The run reports through its events; nothing waits for the thread.
    auto worker = platform::NamedThread::start(
        "", [setup, emit, target] { (void)run_install(target, emit, setup->install); }, kInstallThreadStack);
    // The thread is detached and keeps the raw `setup` pointer, which must therefore stay valid
    // until run_install() returns.
    if (worker)
        worker->detach();
    else if (emit)
        // The page waits for a result: without a thread the run never sends one.
        emit("install-done", json{{"code", "无法启动安装线程：" + platform::os_error_text(worker.error().code)}, {"ok", false}});
    // Confirms only that the command was taken, even when no thread could be started; success or
    // failure comes with "install-done".
    call.reply.ok(nullptr);
}

void pick_install_dir(const SetupWindowHost& host, platform::PageCall& call) {
    if (host.setup->install.flags.update || !host.pick_folder) {
        call.reply.ok(nullptr);
        return;
    }
    fs::path start = selected_install_dir(host);
    // Opens the dialog one level up, as the pick gets the folder name appended: "/opt/x" opens at
    // "/opt". The comparison covers the root, which is its own parent.
    if (start.has_parent_path() && start.parent_path() != start) start = start.parent_path();
    platform::Reply reply = call.reply;
    ChosenInstallDir* chosen = host.chosen;
    host.pick_folder("选择岚音桥的安装位置", start, [reply, chosen](std::optional<fs::path> picked) {
        if (!picked || picked->empty()) {
            reply.ok(nullptr);
            return;
        }
        const fs::path target = install_dir_for_pick(*picked);
        // Stored before the reply, so a start_install sent in answer to it already sees the new
        // folder.
        chosen->set(target);
        reply.ok(target.string());
    });
}

void close_running_app(const SetupWindowHost& host, platform::PageCall& call) {
    call.reply.ok(close_running_client(*host.setup));
}

void standard_install(const SetupWindowHost& host, platform::PageCall& call) {
    if (auto r = run_fallback_install(*host.setup); !r) {
        call.reply.err(r.error());
        return;
    }
    host.exit(0);
    call.reply.ok(nullptr);
}

void launch_app(const SetupWindowHost& host, platform::PageCall& call) {
    // Started for the desktop user with their own rights; a failure is not
    // looked at and the installer ends all the same.
    (void)host.start_as_user(find_install_dir(*host.setup->registry) / kClientName, {});
    host.exit(0);
    call.reply.ok(nullptr);
}

void open_vb_audio_page(const SetupWindowHost& host, platform::PageCall& call) {
    auto support = bool_argument(call, "support");
    if (!support) return;
    // The page can choose only between these two paths on the host's site; it does not supply an
    // address itself.
    const std::string url = host.vendor_site + (*support ? "/Services/licensing.htm" : "/Cable/");
    if (!host.start_as_user("xdg-open", {url})) {
        call.reply.err("无法打开浏览器，请稍后重试");
        return;
    }
    call.reply.ok(nullptr);
}

void set_desktop_shortcut(const SetupWindowHost& host, platform::PageCall& call) {
    auto enabled = bool_argument(call, "enabled");
    if (!enabled) return;
    // Only switching off has an effect; true creates nothing here. Without the check for an empty
    // desktop path, the file name would be relative and resolve against the working directory.
    if (!*enabled && !host.setup->install.flags.update && !host.public_desktop.empty()) {
        (void)platform::remove_file(host.public_desktop / tsr::package::kShortcutFile);  // a failure is ignored
    }
    call.reply.ok(nullptr);
}

void webview_runtime_status(const SetupWindowHost& host, platform::PageCall& call) {
    call.reply.ok(runtime_status_to_json(read_runtime_status(host.setup->runtime_sources)));
}

void repair_webview_runtime(const SetupWindowHost& host, platform::PageCall& call) {
    platform::Reply reply = call.reply;
    const SetupHost* setup = host.setup;
    host.spawn_task([reply, setup] {
        // Whatever is thrown becomes an error reply, so the page does not wait forever for the
        // repair to end. On success it gets the status read afresh afterwards.
        try {
            if (auto r = run_runtime_window(kRuntimeWindowRepair, setup->runtime_window); !r) {
                reply.err(r.error());
                return;
            }
            reply.ok(runtime_status_to_json(read_runtime_status(setup->runtime_sources)));
        } catch (...) {
            reply.err("修复工具未能正常结束。");
        }
    });
}

struct Command {
    std::string_view name;
    Handler run;
};

// Keep the size equal to the entries. A larger one would leave elements with an empty name and a
// null handler, and an empty command would match those.
constexpr std::array<Command, 10> kCommands{{
    {"setup_info", setup_info},
    {"start_install", start_install},
    {"pick_install_dir", pick_install_dir},
    {"close_running_app", close_running_app},
    {"standard_install", standard_install},
    {"launch_app", launch_app},
    {"open_vb_audio_page", open_vb_audio_page},
    {"set_desktop_shortcut", set_desktop_shortcut},
    {"webview_runtime_status", webview_runtime_status},
    {"repair_webview_runtime", repair_webview_runtime},
}};

}  // namespace

// True means the command was known, not that it succeeded. On false no reply has been sent, which
// leaves the call to the caller.
bool handle_setup_command(const SetupWindowHost& host, platform::PageCall& call) {
    for (const auto& c : kCommands) {
        if (c.name != call.cmd) continue;
        c.run(host, call);
        return true;
    }
    return false;
}

// Only a request to close is held back, and only while the install lock is set; other window
// events pass.
bool block_close_while_installing(platform::WindowEventKind kind) {
    return kind == platform::WindowEventKind::CloseRequested && install_lock().load();
}

}  // namespace tsr::setup
