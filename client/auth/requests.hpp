#pragma once
// Every call to the service's HTTPS API goes through these functions: they
// build the request from the API base URL and a path, attach the bearer
// token, send it with the shared HTTP client and turn the reply into JSON or
// one user-facing text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/credentials.hpp"
#include "client/auth/errors.hpp"
#include "client/http_client.hpp"
#include "client/runtime_config.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

// What one service call needs: the configuration (its API base URL prefixes
// every path) and the shared HTTP client.
struct ApiClient {
    ClientRuntimeConfig config;
    std::shared_ptr<HttpClient> http;
};

using JsonResult = tsr::Result<json>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kConnectFailedPrefix = "无法连接：";
// "无法连接：" and the failure in the player's words; the transfer's own
// words go to standard error.
std::string connect_failed(const HttpFailure& failure);
inline constexpr std::string_view kBadReplyPrefix = "服务器返回格式不对：";
inline constexpr std::string_view kBadTokenExpiry = "服务器返回的登录有效期无效。";
inline constexpr std::string_view kBadTokenCredentials = "服务器返回的登录凭据无效。";
inline constexpr std::string_view kStreamerNotAllowed = "主播资格未开通或已暂停。";
inline constexpr std::string_view kUploadNotBuildable = "生成音频上传请求失败：";
inline constexpr std::chrono::seconds kVoiceEnrollmentTimeout{240};

std::string api_url(const ApiClient& api, std::string_view path);
std::string bearer_header(std::string_view access_token);

HttpRequest build_json_request(std::string method, std::string url, const json& body);

boost::asio::awaitable<JsonResult> api_get(ApiClient api, std::string access_token, std::string path,
                                           QueryPairs query);
boost::asio::awaitable<JsonResult> api_post(ApiClient api, std::string access_token, std::string path,
                                            QueryPairs query, json body);
boost::asio::awaitable<JsonResult> api_post_public(ApiClient api, std::string path, json body);
boost::asio::awaitable<JsonResult> send_json_request(std::shared_ptr<HttpClient> http, HttpRequest request);

// The reply of a call as JSON ({} for a blank 2xx body) or its message.
JsonResult read_json_response(const HttpResponse& response, bool authorised);

// The same reply as text ("{}" for a blank body), for records that are read
// more strictly than a generic reply: the generic reading keeps the later of
// two repeated keys, and a record must see them.
using TextResult = tsr::Result<std::string>;
TextResult read_json_text_response(const HttpResponse& response, bool authorised);
boost::asio::awaitable<TextResult> api_get_text(ApiClient api, std::string access_token, std::string path,
                                                QueryPairs query);

boost::asio::awaitable<tsr::Result<PassthroughEnvelope>> send_passthrough_request(
    std::shared_ptr<HttpClient> http, HttpRequest request);

// A token reply; the expiry is counted from `now_unix_seconds`.
tsr::Result<Tokens> parse_token_response(const HttpResponse& response, bool authorised,
                                                        std::uint64_t now_unix_seconds);
tsr::Result<Tokens> parse_token_response(const HttpResponse& response, bool authorised);

boost::asio::awaitable<tsr::Result<void>> ensure_streamer_allowed(ApiClient api,
                                                                                 std::string access_token,
                                                                                 bool streamer_requested);

boost::asio::awaitable<JsonResult> upload_voice_enrollment(ApiClient api, std::string access_token,
                                                           std::string audio, std::string file_name,
                                                           std::string mime_type, std::string voice_name,
                                                           std::string communication_language);

}  // namespace tsr
