// The account commands wired into the dispatcher: argument reading, the
// request coroutines run on the task runtime (they wait for the refresh lock
// and the network, so they must never park a worker), window work posted to
// the window thread.

#include "client/audio.hpp"
#include "client/auth/account_commands.hpp"
#include "client/app.hpp"
#include "client/overlay_controller.hpp"
#include "client/screenshot_app.hpp"
#include "client/second_launch.hpp"
#include "client/translator.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Logout's steps into the other subsystems: the audio check and the
// translation session stop through their slots, the chat translation forgets
// this login; the overlay takes its stopped presentation.
class AppSessionTeardown final : public SessionTeardown {
  public:
    // Both arguments are kept by reference, so the object must not outlive them. The logout
    // handler builds it inside the blocking job, and it is gone when that job returns.
    AppSessionTeardown(App& app, const AppState& state) : app_(app), state_(state) {}
    void stop_audio_check() override {
        // The guard lives to the end of the method, so the check is stopped while the slot's lock
        // is still held. The outcome is dropped because the interface returns nothing, and logout
        // goes on to its other steps.
        auto held = lock_blocking(state_.audio_check->lock);
        (void)stop_running_audio_check(state_.audio_check->check);
    }
    // The tsr:: prefix is needed: inside the class the unqualified name finds this member, which
    // takes no argument, and hides the free function.
    void clear_screenshot_state() override { tsr::clear_screenshot_state(app_); }
    void stop_translation_session() override {
        auto held = lock_blocking(state_.translation->lock);
        (void)tsr::stop_translation_session(state_.translation->session);
    }
    // Ends an open subtitle set-up, hides the caption and the history panel
    // and restores the main window, as a stopped translation does.
    void present_stopped_overlay() override {
        // The early return needs both a controller and a true result from it. With no controller,
        // or with a false result, control falls through to the posted job below.
        if (auto controller = overlay_controller(); controller && controller->present_overlay(false)) return;
        // A step that failed stops the rest: the user still gets the main
        // window back.
        App& app = app_;
        // The posted job may run after this object is gone, since it lives only as long as the
        // logout job. Naming app_ in the lambda would capture this, so a local reference to the
        // App is captured instead.
        app.shell().post([&app] { show_main_window(app); });
    }

  private:
    App& app_;
    const AppState& state_;
};

// A window operation's outcome as a reply: the window thread may be gone,
// or the operation may have failed.
CommandResult window_reply(const tsr::Result<tsr::Result<void, std::string>>& done) {
    // The outer result tells whether the window thread ran the work, the inner one whether the
    // work succeeded. The order matters, as the inner result exists only when the outer one holds
    // a value. Success is answered as JSON null.
    TSR_CHECK(done);
    TSR_CHECK(*done);
    return nullptr;
}

// T appears only in the return type, so each caller has to name it, as in arg<bool>(call,
// "cards").
template <class T>
tsr::Result<T> arg(CommandCall& call, std::string_view key) {
    return call.args.get<T>(key);
}

// The mode is taken by value so that it lives in the coroutine's frame. An awaitable's body starts
// only when it is awaited, and by then the handler that called this has returned and its locals
// are gone. The job can capture shell and mode by reference because this frame stays suspended
// until the window work has answered.
boost::asio::awaitable<CommandResult> open_auth_window_reply(CommandCall& call, platform::Shell& shell, std::string mode) {
    auto done = co_await call.window_thread([&shell, &mode] {
        return show_auth_window(shell, mode, [&shell](std::string_view label) -> tsr::Result<void> {
            // The surface is looked up by label when the setter is called, not when it is made, so
            // it finds a window that show_auth_window has only just created. A null surface
            // becomes an error text and is never dereferenced.
            platform::WindowSurface* surface = shell.surface(label);
            if (!surface) return std::unexpected(std::string("the window has no native window"));
            return surface->set_icon_png(app_icon_png());
        });
    });
    co_return window_reply(done);
}

// The label is owned by the frame for the same reason as the mode in open_auth_window_reply: the
// job on the window thread reads it by reference after the handler has returned.
boost::asio::awaitable<CommandResult> close_auth_window_reply(CommandCall& call, platform::Shell& shell, std::string label) {
    auto done = co_await call.window_thread([&shell, &label] { return close_standalone_auth_window(shell, label); });
    co_return window_reply(done);
}

// All three texts are values in the frame, and the job borrows them while the coroutine waits.
// Changing a parameter to a view or a reference would leave the job reading the handler's dead
// locals.
boost::asio::awaitable<CommandResult> complete_auth_window_reply(CommandCall& call, platform::Shell& shell,
                                                                 std::string label, std::string mode, std::string email) {
    auto done = co_await call.window_thread(
        [&shell, &label, &mode, &email] { return complete_auth_window(shell, label, mode, email); });
    co_return window_reply(done);
}

}  // namespace

// The handlers keep the App by reference, so it must outlive the dispatcher that stores them.
// Those that need the application state fetch it when the command is called, not here at
// registration.
void register_account_commands(App& app, CommandDispatcher& d) {
    // Shared shape of the commands with one "payload" argument: the reader turns the JSON into a
    // struct, and the body starts the request with it. The handler copies reader and body, because
    // this helper's parameters end with each call; d is used only while registering.
    auto payload_command = [&app, &d](std::string_view name, auto reader, auto body) {
        d.set_async_handler(name, [&app, reader, body](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
            // The handler is a plain function that returns an awaitable, not a coroutine. A
            // payload that can't be read is therefore answered before any request is made, and the
            // coroutine receives values it owns, not references into the call.
            auto payload = call.args.read("payload", reader);
            if (!payload) return fail_now(payload.error());
            return body(get_app_state(app), std::move(*payload));
        });
    };
    payload_command("login", read_login_payload, [](AppState s, LoginPayload p) { return login(s, std::move(p)); });
    payload_command("register", read_register_payload,
                    [](AppState s, RegisterPayload p) { return register_account(s, std::move(p)); });
    payload_command("confirm_password_reset", read_reset_password_payload,
                    [](AppState s, ResetPasswordPayload p) { return confirm_password_reset(s, std::move(p)); });
    // The two commands differ only in the endpoint. It is captured by value because the loop's
    // binding ends with each pass, while the handler stays registered.
    for (auto [name, endpoint] : {std::pair{"send_register_code", AuthEndpoint::RegisterCode},
                                  std::pair{"send_password_reset_code", AuthEndpoint::ResetCode}}) {
        d.set_async_handler(name, [&app, endpoint](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
            auto account = arg<std::string>(call, "account");
            if (!account) return fail_now(account.error());
            return send_account_code(get_app_state(app), endpoint, std::move(*account));
        });
    }

    // These three take the session's locks and wait for tasks to end, so they
    // run on the blocking pool.
    d.set_async_handler("logout", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // The state and the teardown are set up inside the job, so they live on the worker for the
        // whole of logout. Logout returns nothing, so the command answers null whatever its steps
        // ran into.
        return on_blocking_pool(call, [&app]() -> CommandResult {
            const AppState& state = get_app_state(app);
            AppSessionTeardown teardown(app, state);
            logout(state, teardown);
            return nullptr;
        });
    });
    d.set_async_handler("set_talent_subscription",
                        [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // The arguments are read one by one before any work is queued, and the first that fails
        // decides the error text.
        auto recruits = arg<std::vector<std::string>>(call, "recruits");
        if (!recruits) return fail_now(recruits.error());
        auto cards = arg<bool>(call, "cards");
        if (!cards) return fail_now(cards.error());
        auto people = arg<std::vector<std::string>>(call, "people");
        if (!people) return fail_now(people.error());
        // The job is mutable so that it can move its captured lists into the call. That makes it
        // good for one run: a second would pass on emptied lists.
        return on_blocking_pool(call, [&app, recruits = std::move(*recruits), cards = *cards,
                              people = std::move(*people)]() mutable -> CommandResult {
            return set_talent_subscription(get_app_state(app), std::move(recruits), cards, std::move(people));
        });
    });
    d.set_async_handler("start_account_events",
                        [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        platform::Shell& shell = app.shell();
        // The event stream takes this emitter by value and can use it after the command has
        // answered. It therefore captures the shell, which belongs to the App, and nothing of the
        // call. The views are copied into strings for emit_to.
        EventEmitter emit = [&shell](std::string_view window, std::string_view event, const json& payload) {
            shell.emit_to(std::string(window), std::string(event), payload);
        };
        // The executor is taken from the call now, while the handler runs, so the job on the pool
        // doesn't need the call. The clock is left at its default, the real one.
        return on_blocking_pool(call, [&app, executor = call.runtime->executor(), emit = std::move(emit)]() mutable {
            return start_account_events(get_app_state(app), std::move(executor), std::move(emit));
        });
    });
    d.set_async_handler("restore_session",
                  [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> { return restore_session(get_app_state(app)); });
    d.set_async_handler("refresh_session",
                  [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> { return refresh_session(get_app_state(app)); });

    // The handlers only read their arguments: the window work and its wait
    // are in coroutines that take them as values.
    d.set_async_handler("open_auth_window", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto mode = arg<std::string>(call, "mode");
        if (!mode) return fail_now(mode.error());
        // The trimmed text is copied into a string of its own, because mode is a local of this
        // handler and ends before the coroutine starts.
        return open_auth_window_reply(call, app.shell(), std::string(trim_unicode_white_space(*mode)));
    });
    d.set_async_handler("close_auth_window", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto label = arg<std::string>(call, "label");
        if (!label) return fail_now(label.error());
        return close_auth_window_reply(call, app.shell(), std::string(trim_unicode_white_space(*label)));
    });
    d.set_async_handler("complete_auth_window", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto label = arg<std::string>(call, "label");
        if (!label) return fail_now(label.error());
        auto mode = arg<std::string>(call, "mode");
        if (!mode) return fail_now(mode.error());
        auto email = arg<std::string>(call, "email");
        if (!email) return fail_now(email.error());
        // The three texts are passed on as sent, without the trimming that the open and close
        // handlers do.
        return complete_auth_window_reply(call, app.shell(), std::move(*label), std::move(*mode), std::move(*email));
    });

    d.set_async_handler("send_phone_code", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // The token is checked before the argument is read, so a caller without one gets the
        // token's error even when the phone is missing too. Its value isn't used here; only the
        // failure matters.
        if (auto t = current_access_token(*get_app_state(app).credentials); !t) return fail_now(t.error());
        auto phone = arg<std::string>(call, "phone");
        if (!phone) return fail_now(phone.error());
        return send_phone_code(get_app_state(app), std::move(*phone));
    });
    d.set_async_handler("bind_phone", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // Same order as in send_phone_code: first the token, then the phone, then the code.
        if (auto t = current_access_token(*get_app_state(app).credentials); !t) return fail_now(t.error());
        auto phone = arg<std::string>(call, "phone");
        if (!phone) return fail_now(phone.error());
        auto code = arg<std::string>(call, "verificationCode");
        if (!code) return fail_now(code.error());
        return bind_phone(get_app_state(app), std::move(*phone), std::move(*code));
    });

    d.set_async_handler("list_pending_announcements", [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> {
        return list_pending_announcements(get_app_state(app));
    });
    d.set_async_handler("get_banner_announcement", [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> {
        return get_banner_announcement(get_app_state(app));
    });
    d.set_async_handler("mark_announcement_read", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto id = arg<std::string>(call, "announcementId");
        if (!id) return fail_now(id.error());
        return mark_announcement_read(get_app_state(app), std::move(*id));
    });
    d.set_async_handler("upload_talent_media", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto kind = arg<std::string>(call, "kind");
        if (!kind) return fail_now(kind.error());
        auto data_url = arg<std::string>(call, "dataUrl");
        if (!data_url) return fail_now(data_url.error());
        // Two layers again: the result fails when the argument can't be read, while the optional
        // inside it may simply be empty. The optional itself is moved on, so an absent thumbnail
        // reaches the upload as no value and not as an error.
        auto thumbnail = call.args.get_optional<std::string>("thumbnailDataUrl");
        if (!thumbnail) return fail_now(thumbnail.error());
        // The runtime pointer is copied out so that the runner doesn't refer to the call. The
        // upload coroutine can then hand blocking work to the pool and await it without holding up
        // the thread it runs on.
        TaskRuntime* runtime = call.runtime;
        AsyncBlockingRunner blocking = [runtime](std::function<void()> job) { return runtime->async_blocking(std::move(job)); };
        return upload_talent_media(get_app_state(app), std::move(blocking), std::move(*kind),
                                               std::move(*data_url), std::move(*thumbnail));
    });

    d.set_async_handler("api_request", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        ApiRequestArgs args;
        auto method = arg<std::string>(call, "method");
        if (!method) return fail_now(method.error());
        auto path = arg<std::string>(call, "path");
        if (!path) return fail_now(path.error());
        // The query and the body may be absent and then stay empty optionals. A query that is
        // present must read as a map from string to string, or the command fails here.
        auto query = call.args.get_optional<std::map<std::string, std::string>>("query");
        if (!query) return fail_now(query.error());
        auto body = call.args.get_optional<json>("body");
        if (!body) return fail_now(body.error());
        return api_request(get_app_state(app),
                                       ApiRequestArgs{std::move(*method), std::move(*path), std::move(*query),
                                                      std::move(*body)});
    });
}

}  // namespace tsr
