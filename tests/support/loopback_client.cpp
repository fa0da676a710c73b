/*
 * Starts the client and talks to it as one of its pages would, with JSON messages over a
 * WebSocket. start_loopback_client names an info file in the home's environment, polls until the
 * client has put a url and token there, and connects with them. Commands get rising ids, by which
 * reply finds its answer; replies and events arrive on the same stream, so reply sets aside the
 * events it passes and event looks there first. The calls block and share this state without a
 * lock, so a page belongs to one thread at a time.
 */
#include "common/result.hpp"
#include "tests/support/loopback_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "tests/support/client_process.hpp"

namespace tsr::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

tsr::Result<LoopbackInfo> wait_loopback_info(const std::filesystem::path& file,
                                                            std::chrono::milliseconds limit) {
    std::optional<LoopbackInfo> info;
    const bool found = wait_until(
        [&] {
            // Only a file the client wrote: whatever a test planted there
            // first (a pipe, a link to a device) is never read.
            std::error_code ec;
            const auto st = std::filesystem::symlink_status(file, ec);
            if (ec || st.type() != std::filesystem::file_type::regular || std::filesystem::file_size(file, ec) >= 65536)
                return false;
            // A half-written file does not parse and is tried again at the next poll.
            auto v = parse_strict(read_text(file));
            if (!v || !v->is_object() || !v->contains("url") || !v->contains("token")) return false;
            info = LoopbackInfo{(*v)["url"].get<std::string>(), (*v)["token"].get<std::string>()};
            return true;
        },
        limit, std::chrono::milliseconds(20));
    if (!found) return std::unexpected("no loopback info in " + file.string());
    return *info;
}

// io must come first: ws is built on it and has to be destroyed before it.
struct LoopbackPage::Impl {
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
};

LoopbackPage::LoopbackPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without a closing handshake, so there is no wait for a client that is
// already gone.
LoopbackPage::~LoopbackPage() {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

tsr::Result<std::unique_ptr<LoopbackPage>> LoopbackPage::connect(const LoopbackInfo& info,
                                                                                const std::string& window) {
    const std::string prefix = "http://127.0.0.1:";
    if (!info.url.starts_with(prefix)) return std::unexpected("unexpected url " + info.url);
    // The whole rest is taken as the port, so the url may not have a path or a trailing slash.
    const std::string port = info.url.substr(prefix.size());
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->io);
    auto endpoints = resolver.resolve("127.0.0.1", port, ec);
    if (ec) return std::unexpected("resolve: " + ec.message());
    beast::get_lowest_layer(impl->ws).connect(endpoints, ec);
    if (ec) return std::unexpected("connect: " + ec.message());
    // Must be set before the handshake, whose request it changes. The stream keeps the function,
    // so origin is captured by value.
    impl->ws.set_option(websocket::stream_base::decorator([origin = info.url](websocket::request_type& req) {
        req.set(beast::http::field::origin, origin);
    }));
    impl->ws.handshake("127.0.0.1:" + port, "/ipc?window=" + window + "&token=" + info.token, ec);
    if (ec) return std::unexpected("handshake: " + ec.message());
    impl->ws.text(true);
    return std::unique_ptr<LoopbackPage>(new LoopbackPage(std::move(impl)));
}

std::uint64_t LoopbackPage::send(const std::string& cmd, const json& args) {
    const std::uint64_t id = next_id_++;
    json msg = {{"id", id}, {"cmd", cmd}, {"args", args}};
    beast::error_code ec;
    impl_->ws.write(boost::asio::buffer(msg.dump()), ec);
    return id;
}

std::optional<std::string> LoopbackPage::next(std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    // A blocking read has no time limit, so an asynchronous one runs for at most limit.
    impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // The context stays stopped once it has run out of work, and without restart the next run
    // would return at once.
    impl_->io.restart();
    impl_->io.run_for(limit);
    if (!result) {
        // The handler refers to buffer and result on this stack frame, so it must have run before
        // the return.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->io.restart();
        impl_->io.run();
        return std::nullopt;
    }
    if (*result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
}

std::optional<ordered_json> LoopbackPage::next_object(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // The time left shrinks with each message, so unrelated traffic cannot stretch the
        // caller's limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto text = next(left);
        if (!text) return std::nullopt;
        auto v = parse_strict_ordered(*text);
        if (v && v->is_object()) return std::move(*v);
    }
}

std::optional<ordered_json> LoopbackPage::reply(std::uint64_t id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto v = next_object(deadline)) {
        auto it = v->find("id");
        if (it != v->end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id) return v;
        // Answers with another id are dropped, not kept, so collect replies in the order they
        // arrive.
        if (v->contains("event")) skipped_events_.push_back(json::parse(v->dump()));
    }
    return std::nullopt;
}

std::optional<json> LoopbackPage::event(const std::string& name, std::chrono::milliseconds limit) {
    for (auto it = skipped_events_.begin(); it != skipped_events_.end(); ++it) {
        if ((*it)["event"] != name) continue;
        json payload = (*it)["payload"];
        skipped_events_.erase(it);
        return payload;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto v = next_object(deadline)) {
        auto it = v->find("event");
        // Other events passed over here are not kept, unlike in reply.
        if (it != v->end() && *it == name) return json::parse((*v)["payload"].dump());
    }
    return std::nullopt;
}

// Wait for this to give true before causing the event, or it may go out while nobody listens.
bool LoopbackPage::listen(const std::string& name) {
    auto listening = reply(send("plugin:event|listen", {{"event", name}}));
    return listening && listening->contains("ok");
}

tsr::Result<LoopbackClient> start_loopback_client(ClientHome& home) {
    const auto info_file = home.root() / "loopback.json";
    home.env["TESSARIN_LOOPBACK_INFO"] = info_file.string();
    auto p = ClientProcess::start(home, {});
    if (!p) return std::unexpected(p.error());
    auto info = wait_loopback_info(info_file, kPatience);
    if (!info) return std::unexpected(info.error() + "\n" + p->err());
    auto page = LoopbackPage::connect(*info, "main");
    // Leaving early destroys p, which kills the client, so its stderr goes into the message first.
    if (!page) return std::unexpected(page.error() + "\n" + p->err());
    return LoopbackClient{std::move(*p), std::move(*info), std::move(*page)};
}

}  // namespace tsr::testing
