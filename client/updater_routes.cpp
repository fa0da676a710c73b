/*
 * Carries updater calls from a page through three stages that share one resource table. A check
 * stores the update it finds and gives the page a number for it; a download uses window and number
 * to fetch, verify and store the package; an install hands the stored bytes to the installer,
 * closes the entry and shuts the client down. A check therefore has to come before a download, and
 * a download before an install, while "download_and_install" runs the last two in one call. Each
 * call runs as a coroutine on the runtime's executor, and its outcome goes back through the call's
 * reply.
 */
#include "client/updater_routes.hpp"
#include "common/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tsr {

namespace {

constexpr std::string_view kNoEntry = "更新资源不存在或已被关闭。";
constexpr std::string_view kNotDownloaded = "请先下载更新。";
// A program without an installer to hand over to.
constexpr std::string_view kInstallUnavailable = "此版本的安装程序尚不能接手更新，请手动运行新版本的安装包。";
// An update package is never larger than this.
constexpr std::size_t kMaxPackageBytes = 512u * 1024u * 1024u;

// Negative numbers, fractions and strings fail the unsigned test. The range test stops the cast
// from wrapping: 4294967296 is refused instead of becoming entry 0.
tsr::Result<std::uint32_t> rid_arg(const json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(std::string("invalid args `rid` for command: expected an unsigned integer"));
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// An absent or null argument keeps its default, 30 seconds or no extra headers. One of the wrong
// type fails the call before any request is made.
tsr::Result<std::pair<std::chrono::milliseconds, HeaderList>> check_args(const json& args) {
    std::chrono::milliseconds timeout{30000};
    if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid args `timeout`: expected milliseconds"));
        timeout = std::chrono::milliseconds(it->get<std::uint64_t>());
    }
    HeaderList headers;
    if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(std::string("invalid args `headers`: expected an object"));
        for (const auto& [k, v] : it->items()) {
            if (!v.is_string()) return std::unexpected(std::string("invalid args `headers`: values must be strings"));
            headers.emplace_back(k, v.get<std::string>());
        }
    }
    return std::pair{timeout, std::move(headers)};
}

// The parameters are taken by value because route_updater_call returns while this is still
// running, so references to its arguments could dangle.
boost::asio::awaitable<platform::CallResult> run_op(UpdaterRoutes routes, std::string op, platform::PageCall call) {
    if (op == "check") {
        auto a = TSR_CO_TRY(check_args(call.args));
        auto r = co_await check_and_keep_update(routes, call.window, a.first, std::move(a.second));
        co_return TSR_CO_TRY(r);
    }
    auto rid = TSR_CO_TRY(rid_arg(call.args));
    if (op == "download" || op == "download_and_install") {
        auto d = co_await download_update(routes, call.window, rid);
        // A failed download ends the call here, so "download_and_install" reaches the install step
        // below only with a package that was verified and kept.
        TSR_CO_CHECK(d);
        if (op == "download") co_return ordered_json(nullptr);
    }
    // install
    auto entry = routes.resources->get(call.window, rid);
    if (!entry) co_return std::unexpected(std::string(kNoEntry));
    if (entry->package.empty()) co_return std::unexpected(std::string(kNotDownloaded));
    if (!routes.hand_over) co_return std::unexpected(std::string(kInstallUnavailable));
    // The order matters: if the hand-over fails, the call returns with the entry still in the
    // table, so the page can install again without a new download. Closing and shutdown follow
    // only a successful start.
    TSR_CO_TRY(routes.hand_over(entry->package));
    routes.resources->close(call.window, rid);
    if (routes.shutdown) routes.shutdown();
    co_return ordered_json(nullptr);
}

}  // namespace

boost::asio::awaitable<tsr::Result<ordered_json>> check_and_keep_update(
    const UpdaterRoutes& routes, std::string window, std::chrono::milliseconds timeout, HeaderList headers) {
    auto config = TSR_CO_TRY(routes.config());
    // Added after the page's own headers; it asks caches on the way to revalidate before they
    // answer.
    headers.emplace_back("Cache-Control", "no-cache");
    auto found = co_await check_for_update(routes.http(), config, timeout, std::move(headers));
    TSR_CO_CHECK(found);
    if (!*found) co_return ordered_json(nullptr);
    FoundUpdate update = std::move(**found);
    // The reply is built with 0 as a placeholder because the next line moves the update into the
    // table, and only that insertion yields the real number.
    ordered_json reply = update_reply(update, 0);
    reply["rid"] = routes.resources->add(window, std::move(update));
    co_return reply;
}

boost::asio::awaitable<tsr::Result<void>> download_update(const UpdaterRoutes& routes,
                                                                         std::string window, std::uint32_t rid) {
    auto entry = routes.resources->get(window, rid);
    if (!entry) co_return std::unexpected(std::string(kNoEntry));
    // Read before the request, so a configuration error costs no download.
    auto config = TSR_CO_TRY(routes.config());
    HttpRequest req;
    req.url = entry->url;
    req.timeout = std::chrono::minutes(10);
    HttpResult res = co_await routes.http()->async_send(std::move(req), boost::asio::use_awaitable);
    // Three failures are told apart in turn: no response at all, a status other than 200, and a
    // body that could not be read. The body is touched only after the first two are ruled out.
    if (!res) co_return std::unexpected("下载更新失败：" + res.error().shown());
    if (res->status != 200) co_return std::unexpected("下载更新失败：服务返回状态 " + std::to_string(res->status) + "。");
    if (!res->body) co_return std::unexpected("下载更新失败：" + res->body.error().shown());
    // A package of exactly 536870912 bytes still passes.
    if (res->body->size() > kMaxPackageBytes) co_return std::unexpected(std::string("下载更新失败：文件过大。"));
    // Nothing is kept before its signature holds.
    auto verified =
        TSR_CO_TRY_PREFIXED("更新文件未通过校验：", verify_update_package(*entry, config, std::move(*res->body)));
    // The table is asked again because the entry may have gone while the download was suspended;
    // the verified bytes are then dropped.
    if (!routes.resources->keep_package(window, rid, std::move(verified))) co_return std::unexpected(std::string(kNoEntry));
    co_return tsr::Result<void>{};
}

// On false the call is left as it was, so the caller can still route it elsewhere. On true it has
// been moved from and the reply comes later.
bool route_updater_call(const UpdaterRoutes& routes, TaskRuntime& runtime, platform::PageCall& call) {
    constexpr std::string_view prefix = "plugin:updater|";
    if (!call.cmd.starts_with(prefix)) return false;
    std::string op = call.cmd.substr(prefix.size());
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") return false;
    // Copied before the call is moved into the coroutine, since the completion handler needs it.
    // That handler turns an exception into one general message and passes ordinary errors on as
    // they are.
    platform::Reply reply = call.reply;
    boost::asio::co_spawn(runtime.executor(), run_op(routes, std::move(op), std::move(call)),
                          [reply](std::exception_ptr e, platform::CallResult r) {
                              if (e) reply.err("更新任务失败。");
                              else reply.send(std::move(r));
                          });
    return true;
}

}  // namespace tsr
