/*
 * Asks an update endpoint for a newer release, keeps found updates per window and checks package
 * bytes. `check_for_update` sends the request and leaves a 200 answer to `read_update_answer`,
 * which gives an error, no update or a `FoundUpdate`. `UpdateResources` holds such updates under a
 * window and a number, behind one mutex, until they are taken, closed or dropped with the window.
 * `verify_update_package` tests the bytes against the signature stored in the update.
 */
#include "client/self_updater.hpp"

#include <cstdio>

#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Starts the messages about a bad answer. A failure to parse `config.pubkey` goes out without it,
// since the answer is not to blame.
constexpr std::string_view kBadAnswer = "更新信息无效：";

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_release_version(std::string_view text) {
    text = trim_unicode_white_space(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    // `v1.10.0-beta+5` becomes `1.10.0` and then {1, 10, 0}; the suffix plays no part in
    // comparisons.
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> parts;
    while (true) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // Eighteen digits always fit in 64 bits, so `stoull` cannot overflow. The empty test
        // rejects `1..2` and a trailing dot.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        parts.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_release_version(candidate);
    auto b = parse_release_version(current);
    if (!a || !b) return false;
    // Padded with zeros so that 1.2 equals 1.2.0; parts compare as numbers, so 1.10 is newer than
    // 1.9.
    a->resize(std::max(a->size(), b->size()), 0);
    b->resize(a->size(), 0);
    return *a > *b;
}

tsr::Result<std::optional<FoundUpdate>> read_update_answer(std::string_view body,
                                                                          const UpdaterConfig& config) {
    auto parsed = read_json(body);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kBadAnswer) + "不是 JSON 对象。");
    const json& raw = *parsed;
    for (const char* key : {"version", "url", "signature"})
        if (!raw.contains(key) || !raw[key].is_string())
            return std::unexpected(std::string(kBadAnswer) + "缺少“" + key + "”。");
    FoundUpdate u;
    u.current_version = config.current_version;
    u.version = raw["version"].get<std::string>();
    if (!parse_release_version(u.version)) return std::unexpected(std::string(kBadAnswer) + "版本号无效。");
    // An up-to-date client stops here, before the address and signature are examined.
    if (!is_newer_version(u.version, config.current_version)) return std::optional<FoundUpdate>{};
    if (raw.contains("pub_date") && raw["pub_date"].is_string()) u.date = raw["pub_date"].get<std::string>();
    if (raw.contains("notes") && raw["notes"].is_string()) u.body = raw["notes"].get<std::string>();
    u.url = raw["url"].get<std::string>();
    if (!u.url.starts_with("https://") && !u.url.starts_with("http://"))
        return std::unexpected(std::string(kBadAnswer) + "下载地址无效。");

    // The signature is the minisign file, in Base64.
    auto key = TSR_TRY(parse_minisign_public_key_base64(config.pubkey));
    auto file = decode_base64_text(raw["signature"].get<std::string>());
    if (!file) return std::unexpected(std::string(kBadAnswer) + "签名不是有效的 Base64。");
    auto sig = TSR_TRY_PREFIXED(kBadAnswer, parse_minisign_signature(*file));
    // Comparing key ids refuses a signature from another key before a package is needed; the bytes
    // themselves are tested in `verify_update_package`.
    if (sig.key_id != key.key_id)
        return std::unexpected(std::string(kBadAnswer) + "签名来自另一把密钥（" + minisign_key_id_text(sig.key_id) +
                               "）。");
    u.signature = std::move(sig);
    u.raw = raw;
    return std::optional<FoundUpdate>(std::move(u));
}

// Parameters are taken by value so that the coroutine owns them across its wait.
boost::asio::awaitable<tsr::Result<std::optional<FoundUpdate>>> check_for_update(
    std::shared_ptr<HttpClient> http, UpdaterConfig config, std::chrono::milliseconds timeout, HeaderList headers) {
    // libcurl reads 0 as "no limit"; here it means no time at all.
    if (timeout.count() == 0) co_return std::unexpected(std::string("检查更新超时。"));
    HttpRequest req;
    req.url = config.endpoint;
    req.headers = std::move(headers);
    req.headers.emplace_back("Accept", "application/json");
    req.timeout = timeout;
    HttpResult res = co_await http->async_send(std::move(req), boost::asio::use_awaitable);
    if (!res)
        co_return std::unexpected(res.error().timeout ? std::string("检查更新超时。")
                                                      : "无法连接更新服务：" + res.error().shown());
    // 204 means no update and carries no body, so it is handled before the body is examined.
    if (res->status == 204) co_return std::optional<FoundUpdate>{};
    if (!res->body)
        co_return std::unexpected(res->body.error().timeout ? std::string("检查更新超时。")
                                                            : "读取更新信息失败：" + res->body.error().shown());
    // Only 200 is read as an answer; 500 to 599 gets the message about the service being
    // unavailable, and other codes, 404 for instance, the general one.
    if (res->status != 200) {
        // The status is for the log; the player reads what to do next.
        std::fprintf(stderr, "[update] the update check was answered with HTTP %d\n", int(res->status));
        co_return std::unexpected(std::string(res->status >= 500 && res->status < 600
                                                  ? "更新服务暂时不可用，请稍后再检查更新。"
                                                  : "暂时无法获取更新信息，请稍后再试；也可以到官网下载最新版本。"));
    }
    co_return read_update_answer(*res->body, config);
}

ordered_json update_reply(const FoundUpdate& u, std::uint32_t rid) {
    ordered_json r;
    r["currentVersion"] = u.current_version;
    r["version"] = u.version;
    r["date"] = u.date ? ordered_json(*u.date) : ordered_json(nullptr);
    r["body"] = u.body ? ordered_json(*u.body) : ordered_json(nullptr);
    r["rawJson"] = ordered_json(u.raw);
    r["rid"] = rid;
    return r;
}

// Gives the bytes back unchanged once the signature has matched; a failed check returns an error
// instead of the package.
tsr::Result<std::string> verify_update_package(const FoundUpdate& update, const UpdaterConfig& config,
                                                               std::string bytes) {
    auto key = TSR_TRY(parse_minisign_public_key_base64(config.pubkey));
    TSR_TRY(minisign_verify(key, update.signature, bytes));
    return bytes;
}

std::uint32_t UpdateResources::add(const std::string& window, FoundUpdate update) {
    std::lock_guard lock(mu_);
    Table& t = tables_[window];
    // Numbers count up per window and are not reused after a `take`, so a rid means something only
    // together with its window.
    std::uint32_t rid = t.next++;
    t.entries.emplace(rid, std::move(update));
    return rid;
}

// Moves the entry out under the lock, so of two callers with the same rid only the first gets the
// update. The window's table stays, and its counter with it.
std::optional<FoundUpdate> UpdateResources::take(const std::string& window, std::uint32_t rid) {
    std::lock_guard lock(mu_);
    auto t = tables_.find(window);
    if (t == tables_.end()) return std::nullopt;
    auto e = t->second.entries.find(rid);
    if (e == t->second.entries.end()) return std::nullopt;
    FoundUpdate u = std::move(e->second);
    t->second.entries.erase(e);
    return u;
}

void UpdateResources::close(const std::string& window, std::uint32_t rid) { (void)take(window, rid); }

// Returns a copy, package included, which stays usable after the entry is closed.
std::optional<FoundUpdate> UpdateResources::get(const std::string& window, std::uint32_t rid) {
    std::lock_guard lock(mu_);
    auto t = tables_.find(window);
    if (t == tables_.end()) return std::nullopt;
    auto e = t->second.entries.find(rid);
    if (e == t->second.entries.end()) return std::nullopt;
    return e->second;
}

// False means there is no such entry, for instance because it was closed during a download; the
// package is then discarded.
bool UpdateResources::keep_package(const std::string& window, std::uint32_t rid, std::string package) {
    std::lock_guard lock(mu_);
    auto t = tables_.find(window);
    if (t == tables_.end()) return false;
    auto e = t->second.entries.find(rid);
    if (e == t->second.entries.end()) return false;
    e->second.package = std::move(package);
    return true;
}

std::size_t UpdateResources::size(const std::string& window) {
    std::lock_guard lock(mu_);
    // `find` rather than `[]`, so asking about an unknown window does not create a table.
    auto t = tables_.find(window);
    return t == tables_.end() ? 0 : t->second.entries.size();
}

void UpdateResources::drop_window(const std::string& window) {
    std::lock_guard lock(mu_);
    // The counter goes with the table, so numbering begins anew.
    tables_.erase(window);
}

}  // namespace tsr
