/*
 * Carries out the account side of the client: signing in and out, registration, password reset,
 * the separate authentication windows, phone binding, announcements, media upload and general API
 * requests. A command checks its input first, then takes a token or device id from the credential
 * store, sends its request and turns the reply into JSON or an error text. Login and registration
 * begin a new session before sending and save the tokens under its generation number. Logout
 * raises that number, and the upload and the cached configuration compare it again after waiting,
 * so an answer for an ended session is not handed on.
 */
#include "client/auth/account_commands.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "client/account_events.hpp"
#include "client/app_context.hpp"
#include "client/auth/service_values.hpp"
#include "client/translator.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// One field of a payload: its key, an alternative key, and its kind.
struct PayloadField {
    std::string_view key;
    // Empty where the field has no alternative key.
    std::string_view alt;
    bool is_bool = false;
    // An optional field may be left out, but if present it must still have the right kind.
    bool required = true;
};

// The values of the fields in order (null where an optional one is absent).
tsr::Result<std::vector<json>> read_fields(const json& value, std::span<const PayloadField> fields) {
    // Starts as nulls, one per field, so out[i] belongs to fields[i] whatever is absent and
    // callers can pick values by position.
    std::vector<json> out(fields.size());
    auto check = [](const PayloadField& f, const json& v) -> tsr::Result<void> {
        // An explicit null fails here even for an optional field; such a field has to be left out
        // instead.
        if (f.is_bool ? v.is_boolean() : v.is_string()) return {};
        return fail_text("invalid type: " + std::string(json_kind_name(v)) + ", expected " +
                         (f.is_bool ? "a boolean" : "a string") + " for `" + std::string(f.key) + "`");
    };
    // An array is matched by position, and the fields beyond its end stay null. The login fields
    // take two or three elements: ["a", "b"] sets account and password and leaves rememberPassword
    // null.
    if (value.is_array()) {
        std::size_t required = 0;
        for (const auto& f : fields) required += f.required ? 1 : 0;
        if (value.size() < required || value.size() > fields.size())
            return fail_text("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(required) + " to " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < value.size(); ++i) {
            TSR_TRY(check(fields[i], value[i]));
            out[i] = value[i];
        }
        return out;
    }
    if (!value.is_object()) return fail_text("invalid type: " + std::string(json_kind_name(value)) + ", expected an object");
    // Walks the known fields, not the payload, so keys outside the table are ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const PayloadField& f = fields[i];
        auto it = value.find(std::string(f.key));
        // Without an alternative this is end(), which keeps the duplicate check quiet. A login
        // payload holding both "account" and "email" fails that check.
        auto alt = f.alt.empty() ? value.end() : value.find(std::string(f.alt));
        if (it != value.end() && alt != value.end()) return fail_text("duplicate field `" + std::string(f.key) + "`");
        // Falls back to the alternative key; the messages name the main key whichever one was
        // sent.
        if (it == value.end()) it = alt;
        if (it == value.end()) {
            if (f.required) return fail_text("missing field `" + std::string(f.key) + "`");
            continue;
        }
        TSR_TRY(check(f, *it));
        out[i] = *it;
    }
    return out;
}

// Turns the null of an absent field into empty text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Carries no Authorization header, because these calls are made before there is a session.
HttpRequest public_post(const ApiClient& api, AuthEndpoint endpoint, const json& body) {
    return build_json_request("POST", api_url(api, auth_endpoint_path(endpoint)), body);
}

}  // namespace

// The account may also arrive under "email", and a missing rememberPassword counts as false.
tsr::Result<LoginPayload> read_login_payload(const json& value) {
    static constexpr PayloadField kFields[] = {{"account", "email"}, {"password", ""}, {"rememberPassword", "", true, false}};
    auto v = TSR_TRY(read_fields(value, kFields));
    return LoginPayload{text_of(v[0]), text_of(v[1]), v[2].is_boolean() && v[2].get<bool>()};
}

// Phone and email may each be absent and then become empty text; judging the combination is left
// to validate_registration.
tsr::Result<RegisterPayload> read_register_payload(const json& value) {
    static constexpr PayloadField kFields[] = {{"phone", "", false, false},
                                        {"email", "", false, false},
                                        {"password", ""},
                                        {"verificationCode", ""},
                                        {"termsVersion", ""}};
    auto v = TSR_TRY(read_fields(value, kFields));
    return RegisterPayload{text_of(v[0]), text_of(v[1]), text_of(v[2]), text_of(v[3]),
                           text_of(v[4])};
}

tsr::Result<ResetPasswordPayload> read_reset_password_payload(const json& value) {
    static constexpr PayloadField kFields[] = {{"account", "email"}, {"verificationCode", ""}, {"newPassword", ""}};
    auto v = TSR_TRY(read_fields(value, kFields));
    return ResetPasswordPayload{text_of(v[0]), text_of(v[1]), text_of(v[2])};
}

// Signs in and stores the tokens. The account and password are checked before the lock is taken
// and a new session begins, so malformed input ends with the current session untouched.
asio::awaitable<CommandResult> login(AppState state, LoginPayload payload) {
    auto account = TSR_CO_TRY(parse_account(payload.account));
    // The flag is false for an existing password; confirm_password_reset passes true for a new
    // one.
    TSR_CO_TRY(check_password(payload.password, false));
    CredentialStore& store = *state.credentials;
    // Held until the coroutine ends, across the network wait, so a second login or registration
    // cannot mix its session with this one.
    AsyncMutex::Guard held = co_await store.refresh_lock.scoped_lock();
    // Logout takes generation_lock, not the lock held here, so it can raise the number while the
    // request is out. That is why save_login gets the number this login began with.
    const std::uint64_t generation = begin_new_session(store);
    auto device = TSR_CO_TRY(load_or_create_device_id(store));
    // account.key is the field name the account goes under, such as "phone".
    const json body{{account.key, account.value}, {"password", payload.password}, {"device_id", device}};

    const ApiClient api = api_client_from_state(state);
    HttpResult reply = co_await api.http->async_send(public_post(api, AuthEndpoint::Login, body), asio::use_awaitable);
    if (!reply) co_return fail_text(connect_failed(reply.error()));
    // A 404 gets its own message for a phone account; for another kind of account it goes on to
    // parse_token_response.
    if (account.key == "phone" && reply->status == 404) co_return fail_text(kPhoneNotRegistered);
    auto tokens = TSR_CO_TRY(parse_token_response(*reply, false, platform::unix_seconds(store.clock->system_now())));
    std::optional<std::string> remembered;
    // The password is handed on for storing only if the user asked for it.
    if (payload.remember_password) remembered = payload.password;
    TSR_CO_TRY(save_login(store, generation, tokens, account.value, remembered));
    co_return tokens_to_json_value(tokens);
}

asio::awaitable<CommandResult> register_account(AppState state, RegisterPayload payload) {
    CredentialStore& store = *state.credentials;
    // The device id comes first because validate_registration builds the request body with it.
    // Both steps run before the new session begins, so a refused form does not disturb the current
    // one.
    auto device = TSR_CO_TRY(load_or_create_device_id(store));
    auto registration = TSR_CO_TRY(validate_registration(payload, device));
    AsyncMutex::Guard held = co_await store.refresh_lock.scoped_lock();
    const std::uint64_t generation = begin_new_session(store);

    const ApiClient api = api_client_from_state(state);
    HttpResult reply =
        co_await api.http->async_send(public_post(api, AuthEndpoint::Register, registration.body), asio::use_awaitable);
    if (!reply) co_return fail_text(connect_failed(reply.error()));
    auto tokens = TSR_CO_TRY(parse_token_response(*reply, false, platform::unix_seconds(store.clock->system_now())));
    // No password is handed over to be remembered; the payload has no such choice.
    TSR_CO_TRY(save_login(store, generation, tokens, registration.account, std::nullopt));
    co_return tokens_to_json_value(tokens);
}

// Serves the endpoints that send a code to an account; the caller picks the endpoint and the body
// is the same for each.
asio::awaitable<CommandResult> send_account_code(AppState state, AuthEndpoint endpoint, std::string account_text) {
    auto account = TSR_CO_TRY(parse_account(account_text));
    auto device = TSR_CO_TRY(load_or_create_device_id(*state.credentials));
    json body{{account.key, account.value}, {"device_id", device}};
    co_return reply_from(co_await api_post_public(api_client_from_state(state), auth_endpoint_path(endpoint), body));
}

asio::awaitable<CommandResult> confirm_password_reset(AppState state, ResetPasswordPayload payload) {
    auto account = TSR_CO_TRY(parse_account(payload.account));
    TSR_CO_TRY(check_password(payload.new_password, true));
    const json body{{account.key, account.value},
                    {"verification_code", payload.verification_code},
                    {"new_password", payload.new_password}};
    JsonResult reply = co_await api_post_public(api_client_from_state(state),
                                                auth_endpoint_path(AuthEndpoint::ResetConfirm), body);
    // A failed reset leaves here, so the remembered password is dropped only once the server has
    // accepted the new one. The deletion's own result is ignored, as the reset has already taken
    // effect by then.
    TSR_CO_CHECK(reply);
    (void)delete_entry(*state.credentials, kEntryRememberedPassword);
    co_return to_ordered_json(*reply);
}

// Ends the session in three steps: credentials, account events, then the features that were
// running. The order keeps later work from finding credentials of the old session.
void logout(const AppState& state, SessionTeardown& teardown) {
    {
        // The number rises and the credentials go under one hold of the lock, so whoever takes it
        // sees both changes or neither.
        std::lock_guard lock(state.credentials->generation_lock);
        ++state.credentials->session_generation;
        clear_credentials(*state.credentials);
    }
    {
        // generation_lock has been released by now, so the two locks are not held together here.
        AsyncMutex::Guard held = lock_blocking(state.account_events->lock);
        AccountEventsState& events = state.account_events->state;
        stop_account_events(events, kEventsStopGrace);
        // Emptied after the events stop, so the next account does not start with this one's
        // subscription.
        build_talent_subscription(events, {}, false, {});
    }
    // These steps run with both locks released, so waiting in one of them does not hold up other
    // users of the locks.
    teardown.stop_audio_check();
    teardown.clear_screenshot_state();
    teardown.stop_translation_session();
    teardown.present_stopped_overlay();
}

CommandResult set_talent_subscription(const AppState& state, std::vector<std::string> recruits, bool cards,
                                      std::vector<std::string> people) {
    // Checked before the lists are moved away, so a refusal leaves the present subscription as it
    // was.
    if (!talent_subscription_allowed(recruits, people)) return fail_text(kBadSubscription);
    // Blocks the calling thread until the lock is free, since this is not a coroutine.
    AsyncMutex::Guard held = lock_blocking(state.account_events->lock);
    build_talent_subscription(state.account_events->state, std::move(recruits), cards, std::move(people));
    return nullptr;
}

CommandResult start_account_events(const AppState& state, asio::any_io_executor executor, EventEmitter emit,
                                   const WaitClock& clock) {
    // Without stored tokens nothing is started and the caller gets an error.
    if (!load_tokens(*state.credentials).tokens) return fail_text(kSignInFirst);
    AsyncMutex::Guard held = lock_blocking(state.account_events->lock);
    // The inputs keep a pointer to the clock, not a copy, so the clock has to outlive the work
    // spawned with them.
    AccountEventsInputs inputs{std::move(emit), state.config, state.credentials, api_client_from_state(state), &clock,
                               {}};
    (void)spawn_account_events(state.account_events->state, std::move(executor), std::move(inputs));
    return nullptr;
}

// Answers true when the stored session could be renewed, and false when there is none or it counts
// as signed out. Other failures come back as errors, so a renewal that merely could not be
// completed is not reported as signed out.
asio::awaitable<CommandResult> restore_session(AppState state) {
    if (!load_tokens(*state.credentials).tokens) co_return false;
    TokensResult renewed = co_await refresh_tokens(api_client_from_state(state), state.credentials);
    if (!renewed && is_signed_out(renewed.error())) co_return false;
    TSR_CO_CHECK(renewed);
    co_return true;
}

// Unlike restore_session, this passes a signed-out result on as an error.
asio::awaitable<CommandResult> refresh_session(AppState state) {
    TokensResult renewed = co_await refresh_tokens(api_client_from_state(state), state.credentials);
    co_return tokens_to_json_value(TSR_CO_TRY(renewed));
}

// ---- Authentication windows ----

namespace {

// Ties a mode to the label of its window and to the label of the window that must give way to it.
struct AuthWindowKind {
    std::string_view mode;
    std::string_view label;
    std::string_view other;
};

// The two rows mirror each other: the label of one is the `other` of the second. A new row also
// needs a configuration in auth_window_config, which show_auth_window reads without a check.
constexpr AuthWindowKind kAuthWindows[] = {
    {"register", "auth-register", "auth-reset"},
    {"reset", "auth-reset", "auth-register"},
};

// The pointer leads into the constant table and stays valid; an unknown mode gives null.
const AuthWindowKind* auth_window_of_mode(std::string_view mode) {
    for (const auto& k : kAuthWindows)
        if (k.mode == mode) return &k;
    return nullptr;
}

// A failure to unminimise is ignored, since showing and focusing may still work; a failure of
// either of those is returned.
tsr::Result<void> bring_forward(platform::Shell& shell, std::string_view label) {
    (void)shell.apply(label, platform::WindowOp{platform::WindowOpKind::Unminimize});
    if (auto r = shell.apply(label, platform::WindowOp{platform::WindowOpKind::Show}); !r) return r;
    return shell.apply(label, platform::WindowOp{platform::WindowOpKind::Focus});
}

}  // namespace

// Shows one authentication window in place of the other: the counterpart is asked to close, then
// an open window is brought forward or a new one is made. A failed close does not stop the rest.
tsr::Result<void> show_auth_window(platform::Shell& shell, std::string_view mode,
                                                  const WindowIconSetter& set_icon) {
    const AuthWindowKind* kind = auth_window_of_mode(mode);
    if (!kind) return fail_text("不支持的认证窗口。");
    if (shell.has_window(kind->other))
        (void)shell.apply(kind->other, platform::WindowOp{platform::WindowOpKind::Close});
    if (shell.has_window(kind->label)) return bring_forward(shell, kind->label);
    if (auto r = shell.open_window(*auth_window_config(mode)); !r) return r;
    // The icon is set before the Show, so the window is not told to appear without it.
    if (auto r = set_icon(kind->label); !r) return r;
    return shell.apply(kind->label, platform::WindowOp{platform::WindowOpKind::Show});
}

// Accepts the two authentication labels alone, so this call cannot close the main window.
tsr::Result<void> close_standalone_auth_window(platform::Shell& shell, std::string_view label) {
    if (label != "auth-reset" && label != "auth-register") return fail_text("只能关闭独立认证窗口。");
    // A window that is already gone is no error; the main window is still brought forward.
    if (shell.has_window(label)) {
        if (auto r = shell.apply(label, platform::WindowOp{platform::WindowOpKind::Close}); !r) return r;
    }
    if (shell.has_window("main")) return bring_forward(shell, "main");
    return {};
}

// Reports a finished registration or reset to the main window and then closes the window it came
// from.
tsr::Result<void> complete_auth_window(platform::Shell& shell, std::string_view label,
                                                      std::string_view mode, std::string_view email) {
    label = trim_unicode_white_space(label);
    mode = trim_unicode_white_space(mode);
    const AuthWindowKind* kind = auth_window_of_mode(mode);
    // The mode must belong to the window that reports it: "register" coming from "auth-reset" is
    // refused.
    if (!kind || kind->label != label) return fail_text("认证窗口与操作不匹配。");
    ordered_json completion;
    completion["mode"] = std::string(mode);
    completion["email"] = std::string(trim_unicode_white_space(email));
    // Sent before the window closes, so if the event cannot be delivered the window stays open and
    // the error is returned.
    if (auto sent = shell.emit_ordered_to("main", std::string(kAuthCompletedEvent), std::move(completion)); !sent)
        return sent;
    return close_standalone_auth_window(shell, label);
}

// ---- Phone binding ----

asio::awaitable<CommandResult> send_phone_code(AppState state, std::string phone) {
    // Read first, so a signed-out caller learns of that before hearing about the number.
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto number = TSR_CO_TRY(normalise_bind_phone(phone));
    json body{{"phone", number}};
    co_return reply_from(co_await api_post(api_client_from_state(state), token, "/v1/me/phone/send-code", {}, body));
}

asio::awaitable<CommandResult> bind_phone(AppState state, std::string phone, std::string code) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto number = TSR_CO_TRY(normalise_bind_phone(phone));
    // The view points into `code`, a by-value parameter kept in the coroutine's frame; the body
    // below takes a copy.
    const std::string_view trimmed = trim_unicode_white_space(code);
    // Counts what is left after trimming: " 123 " leaves three bytes and is refused, "1234" goes
    // through.
    if (trimmed.size() < 4) co_return fail_text(kSmsCodeEmpty);
    json body{{"phone", number}, {"verification_code", std::string(trimmed)}};
    co_return reply_from(co_await api_post(api_client_from_state(state), token, "/v1/me/phone/bind", {}, body));
}

// ---- Announcements and talent media ----

asio::awaitable<CommandResult> list_pending_announcements(AppState state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    co_return reply_from(co_await api_get(api_client_from_state(state), token, "/v1/me/announcements/pending", {}));
}

asio::awaitable<CommandResult> get_banner_announcement(AppState state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    co_return reply_from(co_await api_get(api_client_from_state(state), token, "/v1/me/announcements/banner", {}));
}

asio::awaitable<CommandResult> mark_announcement_read(AppState state, std::string announcement_id) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    const std::string_view id = trim_unicode_white_space(announcement_id);
    // An empty id would leave an empty segment in the path, so it is refused before the path is
    // built.
    if (id.empty()) co_return fail_text("公告 ID 为空。");
    // Encoded whole, so no id can become a dot segment or a separator.
    const std::string path = "/v1/me/announcements/" + percent_encode_segment(id) + "/read";
    // The request carries an empty object as its body, not null.
    json body = json::object();
    co_return reply_from(co_await api_post(api_client_from_state(state), token, path, {}, body));
}

// Checks the media away from the coroutine's own thread of work, then uploads it as a form. The
// session is compared before sending and again after the reply, because both waits leave time for
// a logout or a new login.
asio::awaitable<CommandResult> upload_talent_media(AppState state, AsyncBlockingRunner blocking, std::string kind,
                                                   std::string data_url,
                                                   std::optional<std::string> thumbnail_data_url) {
    CredentialStore& store = *state.credentials;
    const LoadedTokens loaded = load_tokens(store);
    if (!loaded.tokens) co_return fail_text(kSignInFirst);
    // Begins as an error because there is no form until the blocking work assigns one.
    tsr::Result<std::vector<MultipartPart>> form = fail_text("");
    // The work refers to this coroutine's locals; they stay in place because the coroutine waits
    // for it to finish.
    auto joined = co_await blocking([&] { form = check_talent_media(kind, data_url, thumbnail_data_url); });
    // This failure means the work itself did not complete; a refusal of the media is in `form` and
    // is returned next with its own message.
    if (!joined) co_return fail_text("图片处理失败，请重新上传。");
    TSR_CO_CHECK(form);
    if (current_generation(store) != loaded.generation) co_return fail_text(kCallSessionChanged);

    const ApiClient api = api_client_from_state(state);
    HttpRequest r;
    r.method = "POST";
    r.url = api_url(api, "/v1/me/talent-media");
    // Uses the token loaded together with the generation number, so the token and the session
    // compared belong together.
    r.headers.emplace_back("Authorization", bearer_header(loaded.tokens->access));
    r.form = std::move(*form);
    r.timeout = std::chrono::seconds(120);
    auto envelope = co_await send_passthrough_request(api.http, std::move(r));
    TSR_CO_CHECK(envelope);
    // An answer that arrives after the session changed is dropped, so it does not reach the next
    // account.
    if (current_generation(store) != loaded.generation) co_return fail_text(kCallSessionChanged);
    co_return to_ordered_json(passthrough_envelope_to_json(*envelope));
}

// ---- Pass-through request ----

namespace {

constexpr std::string_view kExperienceConfigPath = "/v1/experience-config";

// Header names are compared without regard to case, as HTTP requires, and the first match wins.
// The casts are needed because std::tolower is undefined for negative char values.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value;
    }
    return std::nullopt;
}

// Fetches the configuration and lets the server confirm a kept copy instead of sending it again.
// The cache is told of the call before and after, with the generation and call number, so a late
// reply can be told from a current one.
asio::awaitable<CommandResult> cached_experience_config(AppState state) {
    CredentialStore& store = *state.credentials;
    ExperienceConfigCache& cache = *state.experience_cache;
    const LoadedTokens loaded = load_tokens(store);
    if (!loaded.tokens) co_return fail_text(kSignInFirst);
    const ApiClient api = api_client_from_state(state);
    auto call = TSR_CO_TRY(begin_authorized_call(cache, store, loaded.generation));

    HttpRequest r;
    r.url = api_url(api, kExperienceConfigPath);
    r.headers.emplace_back("Authorization", bearer_header(loaded.tokens->access));
    r.timeout = std::chrono::seconds(20);
    // With the kept ETag the server can answer 304 without a body.
    if (call.cached_reply) r.headers.emplace_back("If-None-Match", (*call.cached_reply)["etag"].get<std::string>());
    HttpResult reply = co_await api.http->async_send(std::move(r), asio::use_awaitable);
    // Comes before a look at the reply, so a call whose session has ended reports that even if the
    // transfer failed as well.
    TSR_CO_TRY(check_authorized_call(cache, store, loaded.generation));
    if (!reply) co_return std::unexpected(network_failure_message(reply.error()));
    if (reply->status == 401) co_return fail_text(kAuthExpiredMessage);
    // A body that broke off is a failed transfer, never an empty answer.
    if (!reply->body) co_return std::unexpected(network_failure_message(reply->body.error()));
    const std::optional<std::string> etag = header_value(*reply, "ETag");

    json answer;
    // A 304 has no content of its own, so the kept envelope answers for it. If no copy was kept,
    // the 304 is wrapped like an ordinary reply.
    if (reply->status == 304 && call.cached_reply) {
        answer = (*call.cached_reply)["envelope"];
    } else {
        answer = passthrough_envelope_to_json(passthrough_envelope(reply->status, utf8_lossy(*reply->body)));
    }
    // Stays null unless the reply is a 200 with an ETag, a body of at most 1,048,576 bytes and an
    // object under "data". finish_authorized_call is told the status either way.
    std::shared_ptr<const json> keep;
    if (reply->status == 200 && etag && reply->body->size() <= 1'048'576 && answer["data"].is_object())
        keep = std::make_shared<const json>(json{{"envelope", answer}, {"etag", *etag}});
    TSR_CO_TRY(finish_authorized_call(cache, store, loaded.generation, reply->status, call.call_number, keep));
    co_return to_ordered_json(answer);
}

}  // namespace

// Sends a request chosen by the caller with the account's token attached. The path and method are
// checked before a lock, a token or the network is touched.
asio::awaitable<CommandResult> api_request(AppState state, ApiRequestArgs args) {
    if (!is_valid_api_path(args.path)) co_return fail_text("请求地址无效。");
    std::string method = args.method;
    // Changes ASCII letters alone, so "get" becomes "GET" whatever the locale.
    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
        co_return fail_text("请求方式无效。");

    // A glossary change waits for, and holds off, a translation session.
    AsyncMutex::Guard glossary_guard;
    if (method == "PUT" && args.path == "/v1/me/vct-glossary") {
        glossary_guard = co_await state.translation->lock.scoped_lock();
        // Read under the lock, so the answer still holds while the change is sent.
        if (build_translation_status(state.translation->session).running)
            co_return fail_text("停止翻译后再调整字幕设置。");
    }

    QueryPairs query;
    if (args.query)
        for (const auto& [name, value] : *args.query) query.emplace_back(name, value);  // std::map: byte order

    // The cache serves the plain request alone; a query or a body sends the same path through the
    // ordinary route below.
    if (method == "GET" && args.path == kExperienceConfigPath && query.empty() && !args.body)
        co_return co_await cached_experience_config(std::move(state));

    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    const ApiClient api = api_client_from_state(state);
    HttpRequest r;
    if (args.body) r = build_json_request(method, api_url(api, args.path), *args.body);
    // Set for requests with and without a body, as a request without one skips the builder; the
    // URL is replaced by one that includes the query.
    r.method = method;
    r.url = url_with_query(api_url(api, args.path), query);
    // Added after the builder's assignment above, which would otherwise discard it.
    r.headers.emplace_back("Authorization", bearer_header(token));
    r.timeout = std::chrono::seconds(20);
    auto envelope = co_await send_passthrough_request(api.http, std::move(r));
    co_return to_ordered_json(passthrough_envelope_to_json(TSR_CO_TRY(envelope)));
}

}  // namespace tsr
