#pragma once
// The application's one HTTP client: libcurl transfers driven by one worker
// thread through a multi handle, so every request shares its connection pool
// and no runtime thread blocks on the network. Completions are delivered on
// the caller's executor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "client/runtime_config.hpp"

namespace tsr {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{8000};
    // From the start of connecting until the whole body has been read.
    std::chrono::milliseconds total_timeout{20000};
    // Every plain-HTTP request fails when set.
    bool https_only = false;
    // Trust anchors; the system store when empty.
    std::string ca_file;
};

// The shared client's settings for a configuration: no proxy, 8 s to
// connect, 20 s in all, HTTPS only exactly when the API base URL starts with
// "https://". SSL_CERT_FILE, when set, replaces the system trust store.
HttpClientOptions http_client_options_for(const ClientRuntimeConfig& config);

struct HttpFailure {
    bool timeout = false;
    std::string description;
    bool body_too_large = false;
};

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;  // set for a file part
    std::optional<std::string> mime_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::vector<MultipartPart> form;  // multipart/form-data when not empty
    std::optional<std::chrono::milliseconds> timeout;  // replaces the total time-out
    // The transfer stops once the body would grow past this many bytes.
    std::optional<std::size_t> max_body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, or why it could not be read whole after the status arrived.
    std::expected<std::string, HttpFailure> body;
};

// A failure here means no reply was received at all.
using HttpResult = std::expected<HttpResponse, HttpFailure>;

// The URL followed by the pairs as a form-encoded query; an empty list adds
// nothing.
std::string url_with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query);
std::string form_urlencode(std::string_view text);

// "type/subtype" with optional parameters, as a Content-Type accepts it.
bool is_valid_mime_type(std::string_view mime);

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const;

    using Completion = std::move_only_function<void(HttpResult)>;
    // Runs the transfer on the client's worker; `done` is called there.
    void submit(HttpRequest request, Completion done);

    template <class CompletionToken>
    auto async_send(HttpRequest request, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
            [this](auto handler, HttpRequest req) {
                auto ex = boost::asio::get_associated_executor(handler);
                auto work = boost::asio::make_work_guard(ex);
                submit(std::move(req), [h = std::move(handler), w = std::move(work)](HttpResult r) mutable {
                    auto target = w.get_executor();
                    boost::asio::post(target, [h = std::move(h), r = std::move(r)]() mutable {
                        std::move(h)(std::move(r));
                    });
                    w.reset();
                });
            },
            token, std::move(request));
    }

    // Blocks the calling thread until the transfer ends.
    HttpResult send_blocking(HttpRequest request);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options);

}  // namespace tsr
