#pragma once
// The account page commands: login, registration and password reset; the
// session commands (logout, restore, refresh, the event stream and its
// subscription); the standalone authentication windows; phone binding;
// announcements and the talent media upload; the pages' pass-through
// request. Each body works on a copy of the application state and answers
// one JSON value or one error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/app_state.hpp"
#include "client/auth/account_rules.hpp"
#include "client/auth/service_values.hpp"
#include "client/blocking.hpp"
#include "client/commands.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

struct App;

struct LoginPayload {
    std::string account;
    std::string password;
    bool remember_password = false;
};

struct ResetPasswordPayload {
    std::string account;
    std::string verification_code;
    std::string new_password;
};

// Readers of the "payload" argument: an object (unknown keys ignored; "email"
// may stand for "account", never both) or an array in field order.
tsr::Result<LoginPayload> read_login_payload(const json& value);
tsr::Result<RegisterPayload> read_register_payload(const json& value);
tsr::Result<ResetPasswordPayload> read_reset_password_payload(const json& value);

inline constexpr std::string_view kPhoneNotRegistered = "PHONE_NOT_REGISTERED: 这个手机号还没有注册。";

boost::asio::awaitable<CommandResult> login(AppState state, LoginPayload payload);
boost::asio::awaitable<CommandResult> register_account(AppState state, RegisterPayload payload);

boost::asio::awaitable<CommandResult> send_account_code(AppState state, AuthEndpoint endpoint, std::string account);
boost::asio::awaitable<CommandResult> confirm_password_reset(AppState state, ResetPasswordPayload payload);

// What logout asks of the audio, screenshot, translation and overlay
// subsystems; each step's failure is the step's own to drop.
class SessionTeardown {
  public:
    virtual ~SessionTeardown() = default;
    virtual void stop_audio_check() = 0;
    virtual void clear_screenshot_state() = 0;
    virtual void stop_translation_session() = 0;
    // The overlay in its stopped presentation and the main window restored.
    virtual void present_stopped_overlay() = 0;
};

inline constexpr std::chrono::milliseconds kEventsStopGrace{2000};

// Blocking bodies: they run on the runtime's workers.
void logout(const AppState& state, SessionTeardown& teardown);
CommandResult set_talent_subscription(const AppState& state, std::vector<std::string> recruits, bool cards,
                                      std::vector<std::string> people);
CommandResult start_account_events(const AppState& state, boost::asio::any_io_executor executor,
                                   EventEmitter emit, const WaitClock& clock = real_wait_clock());

boost::asio::awaitable<CommandResult> restore_session(AppState state);
boost::asio::awaitable<CommandResult> refresh_session(AppState state);

// Authentication windows; window thread only.
inline constexpr std::string_view kAuthCompletedEvent = "auth:completed";
using WindowIconSetter = std::function<tsr::Result<void>(std::string_view label)>;
tsr::Result<void> show_auth_window(platform::Shell& shell, std::string_view mode,
                                                  const WindowIconSetter& set_icon);
tsr::Result<void> close_standalone_auth_window(platform::Shell& shell, std::string_view label);
tsr::Result<void> complete_auth_window(platform::Shell& shell, std::string_view label,
                                                      std::string_view mode, std::string_view email);

boost::asio::awaitable<CommandResult> send_phone_code(AppState state, std::string phone);
boost::asio::awaitable<CommandResult> bind_phone(AppState state, std::string phone, std::string code);

boost::asio::awaitable<CommandResult> list_pending_announcements(AppState state);
boost::asio::awaitable<CommandResult> get_banner_announcement(AppState state);
boost::asio::awaitable<CommandResult> mark_announcement_read(AppState state, std::string announcement_id);
boost::asio::awaitable<CommandResult> upload_talent_media(AppState state, AsyncBlockingRunner blocking, std::string kind,
                                                          std::string data_url,
                                                          std::optional<std::string> thumbnail_data_url);

struct ApiRequestArgs {
    std::string method;
    std::string path;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<json> body;
};
boost::asio::awaitable<CommandResult> api_request(AppState state, ApiRequestArgs args);

// Wires every command above into the dispatcher.
void register_account_commands(App& app, CommandDispatcher& dispatcher);

}  // namespace tsr
