// The account commands wired into the dispatcher: argument reading, the
// coroutine bodies run to their end on the calling worker, window work
// posted to the window thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/audio.hpp"
#include "client/auth/account_commands.hpp"
#include "client/lib.hpp"
#include "client/translator.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

CommandResult run_command(boost::asio::awaitable<CommandResult> work) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

// Logout's steps into the other subsystems, as far as this build has them:
// the audio check and the translation session stop through their slots; the
// screenshot translation and the overlay's stopped presentation do not exist
// yet, so only the main window is brought back.
class AppSessionTeardown final : public SessionTeardown {
  public:
    AppSessionTeardown(App& app, const AppState& state) : app_(app), state_(state) {}
    void stop_audio_check() override {
        auto held = lock_blocking(state_.audio_check->lock);
        (void)stop_running_audio_check(state_.audio_check->check);
    }
    void clear_screenshot_state() override {}
    void stop_translation_session() override {
        auto held = lock_blocking(state_.translation->lock);
        (void)tsr::stop_translation_session(state_.translation->session);
    }
    void present_stopped_overlay() override {
        App& app = app_;
        app.shell().post([&app] { show_main_window(app); });
    }

  private:
    App& app_;
    const AppState& state_;
};

// A window operation's outcome as a reply: the window thread may be gone,
// or the operation may have failed.
CommandResult window_reply(const std::expected<std::expected<void, std::string>, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(done->error());
    return nullptr;
}

template <class T>
std::expected<T, std::string> arg(CommandCall& call, std::string_view key) {
    return call.args.get<T>(key);
}

}  // namespace

void register_account_commands(App& app, CommandDispatcher& d) {
    auto payload_command = [&app, &d](std::string_view name, auto reader, auto body) {
        d.set_handler(name, [&app, reader, body](CommandCall& call) -> CommandResult {
            auto payload = call.args.read("payload", reader);
            if (!payload) return std::unexpected(payload.error());
            return run_command(body(get_app_state(app), std::move(*payload)));
        });
    };
    payload_command("login", read_login_payload, [](AppState s, LoginPayload p) { return login(s, std::move(p)); });
    payload_command("register", read_register_payload,
                    [](AppState s, RegisterPayload p) { return register_account(s, std::move(p)); });
    payload_command("confirm_password_reset", read_reset_password_payload,
                    [](AppState s, ResetPasswordPayload p) { return confirm_password_reset(s, std::move(p)); });
    for (auto [name, endpoint] : {std::pair{"send_register_code", AuthEndpoint::RegisterCode},
                                  std::pair{"send_password_reset_code", AuthEndpoint::ResetCode}}) {
        d.set_handler(name, [&app, endpoint](CommandCall& call) -> CommandResult {
            auto account = arg<std::string>(call, "account");
            if (!account) return std::unexpected(account.error());
            return run_command(send_account_code(get_app_state(app), endpoint, std::move(*account)));
        });
    }

    d.set_handler("logout", [&app](CommandCall&) -> CommandResult {
        const AppState& state = get_app_state(app);
        AppSessionTeardown teardown(app, state);
        logout(state, teardown);
        return nullptr;
    });
    d.set_handler("set_talent_subscription", [&app](CommandCall& call) -> CommandResult {
        auto recruits = arg<std::vector<std::string>>(call, "recruits");
        if (!recruits) return std::unexpected(recruits.error());
        auto cards = arg<bool>(call, "cards");
        if (!cards) return std::unexpected(cards.error());
        auto people = arg<std::vector<std::string>>(call, "people");
        if (!people) return std::unexpected(people.error());
        return set_talent_subscription(get_app_state(app), std::move(*recruits), *cards, std::move(*people));
    });
    d.set_handler("start_account_events", [&app](CommandCall& call) -> CommandResult {
        platform::Shell& shell = app.shell();
        EventEmitter emit = [&shell](std::string_view window, std::string_view event, const json& payload) {
            shell.emit_to(std::string(window), std::string(event), payload);
        };
        return start_account_events(get_app_state(app), call.runtime->executor(), std::move(emit));
    });
    d.set_handler("restore_session",
                  [&app](CommandCall&) -> CommandResult { return run_command(restore_session(get_app_state(app))); });
    d.set_handler("refresh_session",
                  [&app](CommandCall&) -> CommandResult { return run_command(refresh_session(get_app_state(app))); });

    d.set_handler("open_auth_window", [&app](CommandCall& call) -> CommandResult {
        auto mode = arg<std::string>(call, "mode");
        if (!mode) return std::unexpected(mode.error());
        platform::Shell& shell = app.shell();
        auto done = call.on_window_thread([&shell, mode = std::string(trim_unicode_white_space(*mode))] {
            return show_auth_window(shell, mode, [&shell](std::string_view label) -> std::expected<void, std::string> {
                platform::WindowSurface* surface = shell.surface(label);
                if (!surface) return std::unexpected(std::string("the window has no native window"));
                return surface->set_icon_png(app_icon_png());
            });
        });
        return window_reply(done);
    });
    d.set_handler("close_auth_window", [&app](CommandCall& call) -> CommandResult {
        auto label = arg<std::string>(call, "label");
        if (!label) return std::unexpected(label.error());
        platform::Shell& shell = app.shell();
        auto done = call.on_window_thread([&shell, label = std::string(trim_unicode_white_space(*label))] {
            return close_standalone_auth_window(shell, label);
        });
        return window_reply(done);
    });
    d.set_handler("complete_auth_window", [&app](CommandCall& call) -> CommandResult {
        auto label = arg<std::string>(call, "label");
        if (!label) return std::unexpected(label.error());
        auto mode = arg<std::string>(call, "mode");
        if (!mode) return std::unexpected(mode.error());
        auto email = arg<std::string>(call, "email");
        if (!email) return std::unexpected(email.error());
        platform::Shell& shell = app.shell();
        auto done = call.on_window_thread(
            [&] { return complete_auth_window(shell, *label, *mode, *email); });
        return window_reply(done);
    });

    d.set_handler("send_phone_code", [&app](CommandCall& call) -> CommandResult {
        if (auto t = current_access_token(*get_app_state(app).credentials); !t) return std::unexpected(t.error());
        auto phone = arg<std::string>(call, "phone");
        if (!phone) return std::unexpected(phone.error());
        return run_command(send_phone_code(get_app_state(app), std::move(*phone)));
    });
    d.set_handler("bind_phone", [&app](CommandCall& call) -> CommandResult {
        if (auto t = current_access_token(*get_app_state(app).credentials); !t) return std::unexpected(t.error());
        auto phone = arg<std::string>(call, "phone");
        if (!phone) return std::unexpected(phone.error());
        auto code = arg<std::string>(call, "verificationCode");
        if (!code) return std::unexpected(code.error());
        return run_command(bind_phone(get_app_state(app), std::move(*phone), std::move(*code)));
    });

    d.set_handler("list_pending_announcements", [&app](CommandCall&) -> CommandResult {
        return run_command(list_pending_announcements(get_app_state(app)));
    });
    d.set_handler("get_banner_announcement", [&app](CommandCall&) -> CommandResult {
        return run_command(get_banner_announcement(get_app_state(app)));
    });
    d.set_handler("mark_announcement_read", [&app](CommandCall& call) -> CommandResult {
        auto id = arg<std::string>(call, "announcementId");
        if (!id) return std::unexpected(id.error());
        return run_command(mark_announcement_read(get_app_state(app), std::move(*id)));
    });
    d.set_handler("upload_talent_media", [&app](CommandCall& call) -> CommandResult {
        auto kind = arg<std::string>(call, "kind");
        if (!kind) return std::unexpected(kind.error());
        auto data_url = arg<std::string>(call, "dataUrl");
        if (!data_url) return std::unexpected(data_url.error());
        auto thumbnail = call.args.get_optional<std::string>("thumbnailDataUrl");
        if (!thumbnail) return std::unexpected(thumbnail.error());
        TaskRuntime* runtime = call.runtime;
        BlockingRunner blocking = [runtime](std::function<void()> job) { return runtime->join_blocking(std::move(job)); };
        return run_command(upload_talent_media(get_app_state(app), std::move(blocking), std::move(*kind),
                                               std::move(*data_url), std::move(*thumbnail)));
    });

    d.set_handler("api_request", [&app](CommandCall& call) -> CommandResult {
        ApiRequestArgs args;
        auto method = arg<std::string>(call, "method");
        if (!method) return std::unexpected(method.error());
        auto path = arg<std::string>(call, "path");
        if (!path) return std::unexpected(path.error());
        auto query = call.args.get_optional<std::map<std::string, std::string>>("query");
        if (!query) return std::unexpected(query.error());
        auto body = call.args.get_optional<json>("body");
        if (!body) return std::unexpected(body.error());
        return run_command(api_request(get_app_state(app),
                                       ApiRequestArgs{std::move(*method), std::move(*path), std::move(*query),
                                                      std::move(*body)}));
    });
}

}  // namespace tsr
