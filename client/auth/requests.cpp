/*
 * Builds the HTTP requests for the backend and turns each reply into JSON, text, tokens or an
 * error message. Most calls follow one path: build the request, send it, let successful_body judge
 * status and body, then parse with read_generic_reply. Failures travel as strings inside the
 * result, so callers tell them apart by their text. The pass-through call leaves this path and
 * hands most statuses back to its caller. The coroutines take their arguments by value, so these
 * stay alive across suspension.
 */
#include "client/auth/requests.hpp"

#include <cstdio>
#include <limits>

#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/clock.hpp"

namespace tsr {

namespace asio = boost::asio;

// The full description goes only to stderr, and only when the failure has a sentence; the returned
// message is built from shown().
std::string connect_failed(const HttpFailure& failure) {
    if (!failure.sentence.empty()) std::fprintf(stderr, "[http] %s\n", failure.description.c_str());
    return std::string(kConnectFailedPrefix) + failure.shown();
}

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The authorised flag does not change the request; it only affects how an unsuccessful status is
// worded.
asio::awaitable<JsonResult> send_and_read(std::shared_ptr<HttpClient> http, HttpRequest request, bool authorised) {
    HttpResult result = co_await http->async_send(std::move(request), asio::use_awaitable);
    if (!result) co_return std::unexpected(connect_failed(result.error()));
    co_return read_json_response(*result, authorised);
}

}  // namespace

std::string api_url(const ApiClient& api, std::string_view path) { return api.config.backend_base_url + std::string(path); }

std::string bearer_header(std::string_view access_token) { return "Bearer " + std::string(access_token); }

HttpRequest build_json_request(std::string method, std::string url, const json& body) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a string is replaced while serialising; the default handler would throw
    // instead.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

namespace {

// The successful reply's body, or the call's message.
TextResult successful_body(const HttpResponse& response, bool authorised) {
    std::string body = response.body ? utf8_lossy(*response.body) : std::string();
    // The status is judged before the state of the body, so a 500 whose body broke off is still
    // reported as a 500, with empty text for the details.
    if (!is_success(response.status))
        return std::unexpected(error_message_for_status(response.status, body, authorised));
    // A success whose body broke off is not an empty success.
    if (!response.body) return std::unexpected(connect_failed(response.body.error()));
    // A blank success, such as a 204, becomes an empty object, because an empty string would fail
    // as JSON.
    if (trim_unicode_white_space(body).empty()) return std::string("{}");
    return body;
}

// For example, {"a":1,"a":2} reads as 2 for "a". A parse error becomes a message with the
// bad-reply prefix.
JsonResult read_generic_reply(std::string_view body) {
    // A later duplicate key wins, as a generic reply object has it.
    auto parsed = read_json(body, {.duplicates = DuplicateKeys::KeepLater});
    if (!parsed) return std::unexpected(std::string(kBadReplyPrefix) + parsed.error().describe());
    return std::move(*parsed);
}

}  // namespace

JsonResult read_json_response(const HttpResponse& response, bool authorised) {
    auto body = TSR_TRY(successful_body(response, authorised));
    return read_generic_reply(body);
}

// Returns the received text rather than a new serialisation, so key order, number spelling and
// duplicate keys survive. Invalid UTF-8 has already been replaced by then.
TextResult read_json_text_response(const HttpResponse& response, bool authorised) {
    auto body = successful_body(response, authorised);
    if (!body) return body;
    // What the generic reading refuses fails the call as it does there.
    TSR_TRY(read_generic_reply(*body));
    return body;
}

asio::awaitable<JsonResult> send_json_request(std::shared_ptr<HttpClient> http, HttpRequest request) {
    co_return co_await send_and_read(std::move(http), std::move(request), true);
}

namespace {

HttpRequest authorised_get(const ApiClient& api, std::string_view access_token, std::string_view path,
                           const QueryPairs& query) {
    HttpRequest r;
    r.method = "GET";
    r.url = url_with_query(api_url(api, path), query);
    r.headers.emplace_back("Authorization", bearer_header(access_token));
    return r;
}

}  // namespace

asio::awaitable<JsonResult> api_get(ApiClient api, std::string access_token, std::string path, QueryPairs query) {
    HttpRequest r = authorised_get(api, access_token, path, query);
    co_return co_await send_json_request(api.http, std::move(r));
}

// Sends the same request as api_get but does its own sending, since send_and_read would return the
// parsed value and lose the text.
asio::awaitable<TextResult> api_get_text(ApiClient api, std::string access_token, std::string path, QueryPairs query) {
    HttpRequest r = authorised_get(api, access_token, path, query);
    HttpResult result = co_await api.http->async_send(std::move(r), asio::use_awaitable);
    if (!result) co_return std::unexpected(connect_failed(result.error()));
    co_return read_json_text_response(*result, true);
}

asio::awaitable<JsonResult> api_post(ApiClient api, std::string access_token, std::string path, QueryPairs query,
                                     json body) {
    HttpRequest r = build_json_request("POST", url_with_query(api_url(api, path), query), body);
    r.headers.emplace_back("Authorization", bearer_header(access_token));
    co_return co_await send_json_request(api.http, std::move(r));
}

// Sends no Authorization header and passes false, so a refusal is not worded as that of a
// signed-in call.
asio::awaitable<JsonResult> api_post_public(ApiClient api, std::string path, json body) {
    co_return co_await send_and_read(api.http, build_json_request("POST", api_url(api, path), body), false);
}

asio::awaitable<tsr::Result<PassthroughEnvelope>> send_passthrough_request(
    std::shared_ptr<HttpClient> http, HttpRequest request) {
    HttpResult result = co_await http->async_send(std::move(request), asio::use_awaitable);
    if (!result) co_return std::unexpected(network_failure_message(result.error()));
    // The only status turned into an error here; a 404 or 500 reaches the caller inside the
    // envelope. It is tested before the body, so a 401 with a broken body still reports the
    // expired login.
    if (result->status == 401) co_return std::unexpected(std::string(kAuthExpiredMessage));
    if (!result->body) co_return std::unexpected(network_failure_message(result->body.error()));
    co_return passthrough_envelope(result->status, utf8_lossy(*result->body));
}

// Checks the expiry before the credentials, so a reply with both wrong reports the expiry. The
// caller supplies now in Unix seconds; a lifetime of 3600 at 1000 is stored as 4600.
tsr::Result<Tokens> parse_token_response(const HttpResponse& response, bool authorised,
                                                        std::uint64_t now) {
    auto value = TSR_TRY(read_json_response(response, authorised));
    const json& j = value;
    if (!j.is_object()) return std::unexpected(std::string(kBadTokenExpiry));
    std::optional<std::uint64_t> expires_in;
    // A missing field leaves expires_in empty, which the check below rejects just like a zero
    // lifetime.
    if (auto it = j.find("access_expires_in"); it != j.end()) expires_in = json_u64(*it);
    // The expiry is kept as a signed 64-bit number: a later one cannot be stored.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The order matters: now > kMax is tested first so that kMax - now cannot wrap, and comparing
    // against that difference avoids overflowing the sum.
    if (!expires_in || *expires_in == 0 || now > kMax || *expires_in > kMax - now)
        return std::unexpected(std::string(kBadTokenExpiry));
    // Returns a pointer into value, so it is valid only while value lives. Trimming serves the
    // blank test alone: the token is stored with its surrounding white space, and
    // request_new_tokens trims the refresh token when sending it.
    auto usable = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return nullptr;
        const auto& s = it->get_ref<const std::string&>();
        return trim_unicode_white_space(s).empty() ? nullptr : &s;
    };
    const std::string* access = usable("access_token");
    const std::string* refresh = usable("refresh_token");
    if (!access || !refresh) return std::unexpected(std::string(kBadTokenCredentials));
    Tokens t;
    t.access = *access;
    t.refresh = *refresh;
    auto role = j.find("role");
    // A role that is missing or not a string falls back to "user" instead of failing the login.
    t.role = role != j.end() && role->is_string() ? role->get<std::string>() : "user";
    t.access_expires_at = static_cast<std::int64_t>(now + *expires_in);
    return t;
}

// Uses the system clock; request_new_tokens passes the time of the store's own clock to the other
// overload instead.
tsr::Result<Tokens> parse_token_response(const HttpResponse& response, bool authorised) {
    return parse_token_response(response, authorised,
                                platform::unix_seconds(platform::system_clock().system_now()));
}

asio::awaitable<tsr::Result<void>> ensure_streamer_allowed(ApiClient api, std::string access_token,
                                                                          bool streamer_requested) {
    // Without a streamer request nothing is sent and the call succeeds at once.
    if (!streamer_requested) co_return tsr::Result<void>{};
    JsonResult overview = co_await api_get(api, std::move(access_token), "/v1/creator/overview", {});
    // A failed request is returned with its own message, so a lost connection is not reported as a
    // missing permission.
    TSR_CO_CHECK(overview);
    if (overview->is_object()) {
        auto it = overview->find("status");
        // Only the exact string "active" passes; an absent status, another type or another value
        // ends in the refusal below.
        if (it != overview->end() && it->is_string() && it->get_ref<const std::string&>() == "active")
            co_return tsr::Result<void>{};
    }
    co_return std::unexpected(std::string(kStreamerNotAllowed));
}

asio::awaitable<JsonResult> upload_voice_enrollment(ApiClient api, std::string access_token, std::string audio,
                                                    std::string file_name, std::string mime_type,
                                                    std::string voice_name, std::string communication_language) {
    // Checked before anything is built, so a bad type costs no upload, and the message quotes the
    // rejected value.
    if (!is_valid_mime_type(mime_type))
        co_return std::unexpected(std::string(kUploadNotBuildable) + "invalid MIME type \"" + mime_type + "\"");
    HttpRequest r;
    r.method = "POST";
    r.url = url_with_query(api_url(api, "/v1/voices/enroll"),
                           {{"client_version", api.config.client_version},
                            {"communication_language", std::move(communication_language)}});
    r.headers.emplace_back("Authorization", bearer_header(access_token));
    r.form.push_back(MultipartPart{"name", std::move(voice_name), std::nullopt, std::nullopt});
    // The audio is moved rather than copied into the form. The file name and type belong to this
    // part only; the name part above leaves both unset.
    r.form.push_back(MultipartPart{"audio", std::move(audio), std::move(file_name), std::move(mime_type)});
    // Replaces the request's default timeout with one specific to this upload.
    r.timeout = kVoiceEnrollmentTimeout;
    co_return co_await send_json_request(api.http, std::move(r));
}

}  // namespace tsr
