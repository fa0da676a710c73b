#pragma once
// Esports schedule data for the pages, from the publisher's esports site and
// the community statistics site only, on a client of its own with
// browser-like headers, redirects checked hop by hop, an 8 MiB body limit
// and one process-wide signal that cancels every fetch in flight.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/watch.hpp"

namespace tsr {

class CommandDispatcher;
class HttpClient;

inline constexpr std::size_t kEsportsMaxBody = 8388608;
inline constexpr std::size_t kEsportsMaxAddresses = 5;
inline constexpr std::string_view kEsportsCancelled = "赛事数据请求已取消。";

// The publisher's host, the statistics host and its www name.
std::string_view esports_publisher_host();
std::string_view esports_stats_host();

struct EsportsUrl {
    std::string url;  // as parsed, the address sent
    bool publisher = false;
};

// An absolute https address on one of the three allowed hosts; otherwise
// "赛事数据地址无效。" or "不支持的赛事数据来源。".
tsr::Result<EsportsUrl> check_esports_url(std::string_view text);

// The cancel signal: raising it bumps its version and wakes every waiter.
WatchSender<std::uint64_t>& esports_cancel_signal();
void esports_cancel_requests();

// The shared client, built on first use and kept.
tsr::Result<std::shared_ptr<HttpClient>> esports_http_client();

// The body text (lossy UTF-8), an error text, or kEsportsCancelled when the
// subscription sees the signal raised first.
boost::asio::awaitable<tsr::Result<std::string>> fetch_esports_data(
    std::string url, WatchReceiver<std::uint64_t> cancel);

// esports_fetch and esports_cancel_requests.
void register_esports_commands(CommandDispatcher& dispatcher);

}  // namespace tsr
