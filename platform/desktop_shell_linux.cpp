#include "common/result.hpp"
#include "platform/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/session_user.hpp"

extern char** environ;

namespace tsr::platform {

tsr::Result<void> set_clipboard_text(std::string_view text) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("无法写入剪贴板：没有可用的显示。"));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("无法写入剪贴板：找不到系统剪贴板。"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, when one runs, so it outlives us.
    gtk_clipboard_store(clipboard);
    return {};
}

namespace {

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t", start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        pos = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

// What the "open" verb starts for a target and its arguments.
std::vector<std::string> open_command(std::string_view target, std::string_view arguments) {
    std::vector<std::string> words = split_blanks(arguments);
    // The control panel's applets are programs here, not documents.
    if (target == "control.exe" && words == std::vector<std::string>{"mmsys.cpl"}) return {"pavucontrol"};
    std::vector<std::string> argv{"xdg-open", std::string(target)};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

}  // namespace

tsr::Result<void> shell_open(std::string_view target, std::string_view arguments) {
    const std::vector<std::string> argv = open_command(target, arguments);
    const std::string failed = argv.front() + " 失败：";
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    auto child = TSR_TRY_PREFIXED(failed, spawn_as_session_user(argv, env));

    // Its end is watched through its pidfd, for a few seconds at most.
    auto ended = child.wait_for(std::chrono::seconds(3));
    if (!ended) {
        child.release();
        return {};
    }
    if (*ended) {
        const ExitStatus& status = **ended;
        if (status.success()) return {};
        int code = status.code ? *status.code : 128 + status.signal.value_or(0);
        return std::unexpected(failed + std::to_string(code));
    }
    // Some desktops keep xdg-open around as long as the browser runs: it
    // is reaped when it ends, never ended here.
    std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
    return {};
}

}  // namespace tsr::platform
