#pragma once
// One HTTP transfer over libcurl, the way every program here makes one: the
// request, the connection's settings and limits, and what came back. The
// client's shared HTTP client runs many of them on one worker; a download
// of its own runs one on the calling thread.
#include <curl/curl.h>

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

#include "common/result.hpp"

namespace tsr {

struct HttpFailure {
    bool timeout = false;
    std::string description;  // the transfer library's own words, for the log
    // The body went over the request's limit (declared or received).
    bool too_large = false;
    // Ended by `HttpClient::cancel` (or the caller's cancellation).
    bool cancelled = false;
    // What the player reads of it; empty where the failure is none of the
    // network's (the description then says it).
    std::string sentence;

    // The sentence when there is one, else the description.
    const std::string& shown() const { return sentence.empty() ? description : sentence; }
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
    // A declared length above it ends the transfer before the body; an
    // undeclared body ends as soon as it goes over.
    std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
    std::uint16_t status = 0;  // 0 for a protocol without one (file://)
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, or why it could not be read whole after the status arrived.
    tsr::Result<std::string, HttpFailure> body;
    // Where a redirect reply points, resolved against the request's address;
    // set where redirects are not followed.
    std::string redirect_url;
};

// A failure here means no reply was received at all.
using HttpResult = tsr::Result<HttpResponse, HttpFailure>;

// Sets libcurl up for the process, once; every transfer does it itself.
void init_http_transfers();

// "type/subtype" with optional parameters, as a Content-Type accepts it.
bool is_valid_mime_type(std::string_view mime);

// Takes each piece of the body as it arrives, with the length the reply
// declared (when it did); false ends the transfer as failed.
using HttpBodySink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> declared_length)>;

// The connection's settings; a zero time is libcurl's default.
struct HttpTransferOptions {
    std::chrono::milliseconds connect_timeout{0};
    // From the start of connecting until the whole body has been read.
    std::chrono::milliseconds total_timeout{0};
    // Ends the transfer once less than `low_speed_bytes` a second arrive for
    // `low_speed_time`.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    bool follow_redirects = false;
    // No proxy, whatever the environment names; else the environment's.
    bool no_proxy = false;
    // The protocols allowed ("https", "http,https"); libcurl's own when empty.
    std::string protocols;
    // Trust anchors; the system store when empty.
    std::string ca_file;
    std::string user_agent;
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries.
    std::vector<std::string> connect_to;
    // TLS 1.3, or 1.2 with ECDHE key exchange and AEAD ciphers only.
    bool modern_tls_only = false;
    long receive_buffer_bytes = 0;
    // Where the body goes; collected into the response when empty.
    HttpBodySink body_sink;
};

class HttpTransfer {
  public:
    // The transfer set up and ready to run; a request that cannot be made
    // (an invalid part type, no handle) fails here.
    static Result<std::unique_ptr<HttpTransfer>, HttpFailure> make(HttpRequest request, HttpTransferOptions options);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // For a transfer set (curl_multi_add_handle).
    CURL* handle() const;
    // What the transfer gave once libcurl ended it with `code`.
    HttpResult result(CURLcode code);
    // Runs the whole transfer on the calling thread.
    HttpResult run();

  private:
    struct State;
    explicit HttpTransfer(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// The request made and run on the calling thread.
HttpResult run_http_transfer(HttpRequest request, HttpTransferOptions options);

}  // namespace tsr
