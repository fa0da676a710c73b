#pragma once
// The client's side of the web-view shell: builds the application context,
// picks the transport (the loopback transport when TESSARIN_LOOPBACK_INFO
// names a file, GTK windows otherwise), routes every page call, and turns the
// close requests of the two fixed windows into this system's behaviour.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/app_context.hpp"
#include "client/commands.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

// Routes one page call: a built-in operation is checked against the
// permission table and run by the shell; an own command from a local page
// goes to the dispatcher; anything else is not found.
// `own_builtin` takes the built-in facilities that the application serves
// itself, after their permission check.
void route_page_call(const AppContext& context, CommandDispatcher& dispatcher, platform::Shell& shell,
                     platform::PageCall call,
                     const std::function<bool(platform::PageCall&)>& own_builtin = nullptr);

// The window-event hook. A close request of "main" is prevented and
// `on_main_close` runs as a task; one of "history" is prevented and the
// window hidden. Returns whether the close was prevented.
bool handle_window_event(platform::Shell& shell, TaskRuntime& runtime, std::string_view label,
                         platform::WindowEventKind kind, const std::function<void()>& on_main_close);

struct ClientShellOptions {
    std::string storage_id;
    // Runs on the window thread once the configured windows exist.
    std::function<tsr::Result<void>(platform::Shell&)> setup;
    // The shutdown path started by a close request of "main".
    std::function<void(platform::Shell&)> on_main_close;
    // Called with the dispatcher before any page can call, to wire handlers.
    std::function<void(CommandDispatcher&)> register_commands;
    // Built-in facilities served by the application ("plugin:updater|…"):
    // true when it took the call.
    std::function<bool(platform::PageCall&)> own_builtin;
    // A window is gone: what was kept for it goes too.
    std::function<void(std::string_view label)> on_window_destroyed;
};

class ClientShell {
  public:
    static tsr::Result<std::unique_ptr<ClientShell>> create(AppContext context, ClientShellOptions options);
    ~ClientShell();

    // Creates the windows and runs the set-up step; then runs the event loop.
    tsr::Result<void> start() { return shell_->start(); }
    int run();

    platform::Shell& shell() { return *shell_; }
    CommandDispatcher& dispatcher() { return *dispatcher_; }
    TaskRuntime& runtime() { return *runtime_; }
    const AppContext& context() const { return context_; }

  private:
    ClientShell(AppContext context, ClientShellOptions options);

    AppContext context_;
    ClientShellOptions options_;
    std::unique_ptr<TaskRuntime> runtime_;
    std::unique_ptr<platform::Shell> shell_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

// The shell options of a context: its windows, pages, policy and identity.
platform::ShellOptions shell_options_for(const AppContext& context);

}  // namespace tsr
