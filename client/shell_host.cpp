/*
 * Connects a shell's page calls and window events to the client's permission checks, command
 * dispatcher and task runtime. `create` wires the shell's callbacks to the new object, makes the
 * shell, then makes the dispatcher that points at it; the caller then starts the shell and enters
 * `run`. A page call meets its permission check first, and a refused one is answered with the
 * check's error without reaching a handler.
 */
#include "client/shell_host.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/diagnostics.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

void route_page_call(const AppContext& context, CommandDispatcher& dispatcher, platform::Shell& shell,
                     platform::PageCall call, const std::function<bool(platform::PageCall&)>& own_builtin) {
    if (call.cmd.starts_with("plugin:")) {
        auto granted = check_operation(context.permissions, call.cmd, call.window, call.window, call.origin);
        if (!granted) {
            call.reply.err(granted.error());
            return;
        }
        // The hook gets the call by reference, after it was granted. When it returns false the
        // same call goes on to the shell, so a hook that declines must leave it intact.
        if (own_builtin && own_builtin(call)) return;
        shell.run_builtin(call);
        return;
    }
    if (auto ok = check_own_command(context.permissions, call.cmd, call.window, call.origin); !ok) {
        call.reply.err(ok.error());
        return;
    }
    // Both are copied before `call` is emptied into the invocation: the not-found answer still
    // needs the command name and a way to reply.
    platform::Reply reply = call.reply;
    std::string name = call.cmd;
    if (!dispatcher.dispatch_command(Invocation{std::move(call.cmd), std::move(call.args), std::move(call.window), reply}))
        reply.err("Command " + text_excerpt(name) + " not found");
}

bool handle_window_event(platform::Shell& shell, TaskRuntime& runtime, std::string_view label,
                         platform::WindowEventKind kind, const std::function<void()>& on_main_close) {
    if (kind != platform::WindowEventKind::CloseRequested) return false;
    if (label == "main") {
        // The close counts as prevented even when no handler is set, so the window stays open
        // then.
        if (on_main_close) runtime.spawn(on_main_close);
        return true;
    }
    if (label == "history") {
        (void)shell.apply(label, platform::WindowOp{platform::WindowOpKind::Hide});  // a failure is ignored
        return true;
    }
    return false;
}

platform::ShellOptions shell_options_for(const AppContext& context) {
    platform::ShellOptions o;
    o.identity = {context.product_name, context.version, context.identifier};
    o.windows = context.windows;
    o.assets = context.assets;
    o.content_policy = context.content_policy;
    return o;
}

ClientShell::ClientShell(AppContext context, ClientShellOptions options)
    : context_(std::move(context)), options_(std::move(options)), runtime_(std::make_unique<TaskRuntime>()) {}

ClientShell::~ClientShell() {
    // Tasks answer through the shell: they end before it goes.
    if (runtime_) runtime_->shutdown();
    // The dispatcher was given a plain pointer to the shell, so it is destroyed first.
    dispatcher_.reset();
    shell_.reset();
}

tsr::Result<std::unique_ptr<ClientShell>> ClientShell::create(AppContext context,
                                                                             ClientShellOptions options) {
    std::unique_ptr<ClientShell> self(new ClientShell(std::move(context), std::move(options)));
    // The callbacks keep this plain pointer. It stays valid when the unique_ptr is handed to the
    // caller, because the object itself does not move.
    ClientShell* me = self.get();
    platform::ShellOptions so = shell_options_for(me->context_);
    so.handlers.on_call = [me](platform::PageCall call) {
        route_page_call(me->context_, *me->dispatcher_, *me->shell_, std::move(call), me->options_.own_builtin);
    };
    so.handlers.on_window_event = [me](std::string_view label, platform::WindowEventKind kind) {
        if (kind == platform::WindowEventKind::Destroyed && me->options_.on_window_destroyed)
            me->options_.on_window_destroyed(label);
        std::function<void()> close;
        if (me->options_.on_main_close) close = [me] { me->options_.on_main_close(*me->shell_); };
        return handle_window_event(*me->shell_, *me->runtime_, label, kind, close);
    };
    so.handlers.on_setup = [me]() -> tsr::Result<void> {
        if (me->options_.setup) return me->options_.setup(*me->shell_);
        return {};
    };
    // An unset variable and an empty one both choose GTK windows.
    const char* info = std::getenv("TESSARIN_LOOPBACK_INFO");
    me->shell_ = TSR_TRY((info && *info) ? platform::create_loopback_shell(std::move(so), info)
                                         : platform::create_gtk_shell(std::move(so)));
    me->dispatcher_ = std::make_unique<CommandDispatcher>(*me->runtime_, me->shell_.get());
    register_routing_commands(*me->dispatcher_, me->options_.storage_id);
    if (me->options_.register_commands) me->options_.register_commands(*me->dispatcher_);
    return self;
}

int ClientShell::run() {
    int code = shell_->run();
    runtime_->shutdown();
    return code;
}

}  // namespace tsr
