#pragma once
// The application's one HTTP client: transfers (runtime/http_transfer.hpp)
// driven by one worker thread through a multi handle, so every request
// shares its connection pool and no runtime thread blocks on the network.
// Completions are delivered on the caller's executor.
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

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "client/runtime_config.hpp"
#include "runtime/http_transfer.hpp"

namespace tsr {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{8000};
    // From the start of connecting until the whole body has been read.
    std::chrono::milliseconds total_timeout{20000};
    // Every plain-HTTP request fails when set.
    bool https_only = false;
    // Trust anchors; the system store when empty.
    std::string ca_file;
    // Sent with every request when not empty.
    std::string user_agent;
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (test builds send
    // fixed host names to loopback stand-ins this way).
    std::vector<std::string> connect_to;
};

// The entries of TESSARIN_TEST_CONNECT_TO (comma-separated), in builds with
// the test hooks; none otherwise.
std::vector<std::string> test_connect_to_entries();

// The shared client's settings for a configuration: no proxy, 8 s to
// connect, 20 s in all, HTTPS only exactly when the API base URL starts with
// "https://". SSL_CERT_FILE, when set, replaces the system trust store.
HttpClientOptions http_client_options_for(const ClientRuntimeConfig& config);

// The URL followed by the pairs as a form-encoded query; an empty list adds
// nothing.
std::string url_with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query);
std::string form_urlencode(std::string_view text);

class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const;

    using Completion = std::move_only_function<void(HttpResult)>;
    // Runs the transfer on the client's worker; `done` is called there. The
    // number names the transfer for `cancel`.
    std::uint64_t submit(HttpRequest request, Completion done);
    // Takes the transfer off the client's transfer set at once (its
    // connection is dropped); it completes with a cancelled failure. A
    // transfer already ended is left alone.
    void cancel(std::uint64_t transfer);

    // The caller's cancellation (as when it loses a race) cancels the
    // transfer.
    template <class CompletionToken>
    auto async_send(HttpRequest request, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
            [this](auto handler, HttpRequest req) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto ex = boost::asio::get_associated_executor(handler);
                auto work = boost::asio::make_work_guard(ex);
                const std::uint64_t id =
                    submit(std::move(req), [h = std::move(handler), w = std::move(work)](HttpResult r) mutable {
                        auto target = w.get_executor();
                        boost::asio::post(target, [h = std::move(h), r = std::move(r)]() mutable {
                            std::move(h)(std::move(r));
                        });
                        w.reset();
                    });
                if (slot.is_connected()) slot.assign([this, id](boost::asio::cancellation_type) { cancel(id); });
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
