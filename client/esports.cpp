/*
 * Fetches esports data over HTTPS for the page commands and lets one signal cancel the fetches in
 * flight. A command subscribes to that signal, then fetch_esports_data checks the address and
 * races the transfer against the signal. The transfer runs on one shared client and follows
 * redirects by itself, putting each new address through the same host check as the first. Failures
 * come back as fixed user-facing texts, so transport details do not reach the page.
 */
#include "client/esports.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "client/build_values.hpp"
#include "client/commands.hpp"
#include "client/http_client.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

namespace {

// Text that does not parse as a URL gets this message; a URL that parses but has the wrong scheme
// or host gets the next one.
constexpr std::string_view kBadAddress = "赛事数据地址无效。";
constexpr std::string_view kUnsupportedSource = "不支持的赛事数据来源。";
constexpr std::string_view kInitFailed = "赛事数据请求初始化失败。";
constexpr std::string_view kLoadFailed = "赛事数据加载失败，请检查网络后重试。";
constexpr std::string_view kEsportsTooLarge = "赛事数据过大，已停止加载。";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36";

// libcurl allocates the part and the caller must release it with curl_free, so it is copied into a
// string first. A part the URL lacks gives nullopt.
std::optional<std::string> url_part(CURLU* h, CURLUPart what) {
    char* v = nullptr;
    if (curl_url_get(h, what, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
}

std::string status_failure(unsigned status) { return "赛事数据加载失败（" + std::to_string(status) + "）。"; }

std::vector<std::pair<std::string, std::string>> request_headers(bool publisher) {
    std::vector<std::pair<std::string, std::string>> h{{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    if (publisher) {
        h.emplace_back("apollographql-client-name", "Esports Web");
        h.emplace_back("apollographql-client-version", "1.0.0");
        h.emplace_back("content-type", "application/json");
    }
    return h;
}

// The request and the redirects it is allowed to follow.
boost::asio::awaitable<tsr::Result<std::string>> fetch_following(EsportsUrl first) {
    auto client = TSR_CO_TRY(esports_http_client());
    std::string url = first.url;
    // visited counts the first address too. With a limit of five, redirects are followed while it
    // is 1 to 4; a redirect answer from the fifth address falls through and is reported as a
    // failed status.
    for (std::size_t visited = 1;; ++visited) {
        HttpRequest request;
        request.url = url;
        // The site's headers go with every hop of the chain.
        request.headers = request_headers(first.publisher);
        request.max_body_bytes = kEsportsMaxBody;
        HttpResult result = co_await client->async_send(std::move(request), boost::asio::use_awaitable);
        if (!result) co_return std::unexpected(std::string(kLoadFailed));
        const unsigned status = result->status;
        if (status >= 300 && status <= 399 && !result->redirect_url.empty() && visited < kEsportsMaxAddresses) {
            // A target outside the allowed hosts is not requested; the redirect status itself then
            // becomes the error below, for example with 302 in the text.
            if (auto next = check_esports_url(result->redirect_url)) {
                url = next->url;
                continue;
            }
        }
        // Not found is a success with empty text, so the caller can tell it from a failed load.
        if (status == 404) co_return std::string();
        if (status < 200 || status > 299) co_return std::unexpected(status_failure(status));
        // The status can be good while the body failed; passing the size limit has its own text.
        if (!result->body)
            co_return std::unexpected(std::string(result->body.error().too_large ? kEsportsTooLarge : kLoadFailed));
        co_return utf8_lossy(*result->body);
    }
}

}  // namespace

std::string_view esports_publisher_host() { return TSR_ESPORTS_PUBLISHER_HOST; }
std::string_view esports_stats_host() { return TSR_ESPORTS_STATS_HOST; }

tsr::Result<EsportsUrl> check_esports_url(std::string_view text) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
    if (!h) return std::unexpected(std::string(kBadAddress));
    // libcurl needs a terminated string, which a string_view need not be. An embedded NUL would
    // cut the address short there, so it is refused first.
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos ||
        curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(std::string(kBadAddress));
    // CURLU_NON_SUPPORT_SCHEME above lets a scheme libcurl does not support parse, so it gets this
    // far and is reported as an unsupported source, not as a bad address.
    auto scheme = url_part(h.get(), CURLUPART_SCHEME);
    auto host = url_part(h.get(), CURLUPART_HOST);
    if (!scheme) return std::unexpected(std::string(kBadAddress));
    if (ascii_lower(*scheme) != "https" || !host) return std::unexpected(std::string(kUnsupportedSource));
    // Host names are sent as a browser's URL parser leaves them: lower case.
    const std::string name = ascii_lower(*host);
    // The lower-case name is written back so that the full address read next carries it.
    if (curl_url_set(h.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string(kBadAddress));
    auto full = url_part(h.get(), CURLUPART_URL);
    if (!full) return std::unexpected(std::string(kBadAddress));
    // Whole names are compared, so a subdomain of an allowed host is refused, apart from the www
    // name of the statistics host.
    const bool publisher = name == esports_publisher_host();
    const bool stats = name == esports_stats_host() || name == "www." + std::string(esports_stats_host());
    if (!publisher && !stats) return std::unexpected(std::string(kUnsupportedSource));
    return EsportsUrl{*full, publisher};
}

WatchSender<std::uint64_t>& esports_cancel_signal() {
    // Kept to the very end: no exit-time destructor wakes a fetch whose
    // runtime is already gone.
    static auto* signal = new WatchSender<std::uint64_t>(0);
    return *signal;
}

void esports_cancel_requests() {
    esports_cancel_signal().publish_if([](std::uint64_t& raised) {
        ++raised;
        return true;
    });
}

tsr::Result<std::shared_ptr<HttpClient>> esports_http_client() {
    static std::mutex mu;
    // Lives as long as the process: its worker is never stopped under a
    // runtime that exit has already torn down.
    static auto* shared_slot = new std::shared_ptr<HttpClient>();
    auto& shared = *shared_slot;
    std::lock_guard lock(mu);
    if (shared) return shared;
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(8);
    options.total_timeout = std::chrono::seconds(20);
    options.https_only = true;
    options.user_agent = kUserAgent;
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) options.ca_file = ca;
    options.connect_to = test_connect_to_entries();
    // A failed build leaves the slot empty, so the next call tries again.
    try {
        shared = make_http_client(std::move(options));
    } catch (const std::exception&) {
        return std::unexpected(std::string(kInitFailed));
    }
    return shared;
}

boost::asio::awaitable<tsr::Result<std::string>> fetch_esports_data(
    std::string url, WatchReceiver<std::uint64_t> cancel) {
    auto checked = TSR_CO_TRY(check_esports_url(url));
    // The loser of the race is cancelled: a transfer still running leaves
    // the client's transfer set and its connection is dropped.
    auto first = co_await first_of(fetch_following(std::move(checked)), cancel.changed());
    // Index 1 is the cancel side; index 0 holds the transfer's own result, which may be an error.
    if (first.index() == 1) co_return std::unexpected(std::string(kEsportsCancelled));
    co_return std::move(std::get<0>(first));
}

namespace {

boost::asio::awaitable<CommandResult> esports_fetch(std::string url) {
    auto subscription = esports_cancel_signal().subscribe();
    auto body = co_await fetch_esports_data(std::move(url), std::move(subscription));
    co_return ordered_json(TSR_CO_TRY(body));
}

}  // namespace

void register_esports_commands(CommandDispatcher& d) {
    d.set_async_handler("esports_fetch", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto url = call.args.get<std::string>("url");
        if (!url) return fail_now(url.error());
        // This lambda is not a coroutine; the address is moved into esports_fetch's own frame and
        // does not depend on call after the return.
        return esports_fetch(std::move(*url));
    });
    d.set_handler("esports_cancel_requests", [](CommandCall&) -> CommandResult {
        esports_cancel_requests();
        return ordered_json(nullptr);
    });
}

}  // namespace tsr
