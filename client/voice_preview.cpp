/*
 * Serves a short audio preview of a voice, from a per-account disk cache when it can and otherwise
 * by download. preview_voice drives it: it validates the id and version, looks in the cache, asks
 * the service for a download address, checks that address strictly, fetches the audio, stores it
 * and replies. Audio must pass is_preview_wav whether it came from disk or network. The cache is
 * optional throughout, so its failures lead to a download or an unsaved preview, not to an error.
 * Stores and cleanups share one locked set of temporary files.
 */
#include "client/voice_preview.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "client/audio_runtime.hpp"
#include "client/auth/account_rules.hpp"
#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/build_values.hpp"
#include "client/http_client.hpp"
#include "client/settings/commands.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBadUrl = "试听下载地址无效";
constexpr std::string_view kDownloadFailed = "试听音频下载失败，请重试。";
constexpr std::string_view kPreviewTooLarge = "试听音频过大";
constexpr std::string_view kBadAudio = "试听音频无效";
// Covers only the request for the download address; the download has its own 20 seconds.
constexpr std::chrono::seconds kPreviewRequestTimeout{55};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Has no dot or slash, so text that passes can be neither several host labels nor a path.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Each byte goes through uint8_t first, because a signed char such as 0xC0 would otherwise spread
// its sign over the upper bits. C0 5D 00 00 reads as 0x5DC0, which is 24000. The caller must make
// sure that four bytes exist at the offset.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// One curl URL handle, freed on every way out.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    // An explicit port that is the scheme's default reads as none.
    std::optional<std::string> part(CURLUPart what) const {
        char* v = nullptr;
        if (curl_url_get(h, what, &v, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !v) return std::nullopt;
        // The text belongs to curl's allocator, so it is copied and given back with curl_free.
        std::string s(v);
        curl_free(v);
        return s;
    }
};

// An oversized cached file is refused by its size, unread.
std::optional<std::string> read_cached(const std::filesystem::path& file) {
    auto bytes = platform::read_file(file, kPreviewMaxBytes);
    // A damaged file counts as missing, so the caller downloads again and the new store replaces
    // it.
    if (!bytes || !is_preview_wav(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The temporary files this process's stores are writing now. Any other
// temporary in an account folder was left by a store that never finished
// (the process was killed mid-write).
struct StoresUnderWay {
    std::mutex mu;
    std::set<std::filesystem::path> files;
};

// Built on first use, which C++ makes safe between threads; pool jobs may arrive here at the same
// time. Hold mu for every access to files.
StoresUnderWay& stores_under_way() {
    static StoresUnderWay s;
    return s;
}

// "<stem>.<lower-case hyphenated uuid>.tmp", the name a store writes to.
bool is_store_temporary(std::string_view name) {
    constexpr std::string_view kExt = ".tmp";
    constexpr std::size_t kUuid = 36;
    // The shortest name has a one-character stem: 1 + 1 + 36 + 4 = 42. This test also keeps the
    // index of the dot before the uuid from going below zero.
    if (name.size() < 1 + 1 + kUuid + kExt.size() || !name.ends_with(kExt)) return false;
    name.remove_suffix(kExt.size());
    const std::string_view uuid = name.substr(name.size() - kUuid);
    if (name[name.size() - kUuid - 1] != '.') return false;
    for (std::size_t i = 0; i < kUuid; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
    auto entries = platform::list_folder(folder);
    // A folder that cannot be listed, for instance before the first store, has nothing to clean.
    if (!entries) return;
    auto& under_way = stores_under_way();
    for (const auto& e : *entries) {
        if (e.type == platform::FileType::Folder || !is_store_temporary(e.name)) continue;
        // A store registers its name before it makes the file, so a name
        // listed here and not registered is no store's any more.
        std::lock_guard lock(under_way.mu);
        // The lock is held across both lookup and removal, so no store can register the name
        // between them.
        if (!under_way.files.contains(folder / e.name)) (void)platform::remove_file(folder / e.name);
    }
}

// Written beside the preview, flushed to disk and then renamed over it, as
// every file the client keeps; a failure leaves no temporary file.
void store_cached(const std::filesystem::path& folder, const std::string& name_stem, std::string_view bytes) {
    auto id = platform::random_uuid_hex();
    // Without a random name nothing is stored, and the preview already in memory is still
    // returned.
    if (!id) return;
    const std::string& h = *id;
    // The cuts give groups of 8, 4, 4, 4 and 12 digits. They must match what is_store_temporary
    // accepts, or leftovers would never be cleaned up.
    std::string uuid = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                       h.substr(20, 12);
    const std::string tmp = name_stem + "." + uuid + ".tmp";
    auto& under_way = stores_under_way();
    {
        // The inner block releases the lock before the write, so other jobs do not wait on the
        // disk and the second lock below does not block on a mutex this thread still holds.
        std::lock_guard lock(under_way.mu);
        under_way.files.insert(folder / tmp);
    }
    (void)platform::replace_file_through(folder / (name_stem + ".wav"), tmp, bytes);
    std::lock_guard lock(under_way.mu);
    // Runs whether or not the write worked, so the set does not grow with failed stores.
    under_way.files.erase(folder / tmp);
}

}  // namespace

// Accepts a uuid as 36 characters with hyphens, as 32 bare digits, in braces, or after
// "urn:uuid:", and returns one lower-case hyphenated form. The different spellings of an id
// therefore share one cache file.
std::optional<std::string> parse_voice_uuid(std::string_view t) {
    // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. What is left still has
    // to pass the tests below.
    if (t.size() == 45 && t.starts_with("urn:uuid:")) t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    std::string hex;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? t[i] != '-' : !is_hex(t[i])) return std::nullopt;
            if (!dash) hex += t[i];
        }
    } else if (t.size() == 32) {
        for (char c : t)
            if (!is_hex(c)) return std::nullopt;
        hex = std::string(t);
    } else {
        return std::nullopt;
    }
    for (char& c : hex)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// The version becomes part of a cache file name, so it is held to 1 to 32 characters that cannot
// form a path.
bool is_valid_preview_version(std::string_view v) {
    if (v.empty() || v.size() > 32) return false;
    for (char c : v)
        if (!is_label_char(c)) return false;
    return true;
}

// Accepts only an https address of one fixed shape on the preview storage domain. Each test
// refuses with the same text.
tsr::Result<std::string> check_preview_url(std::string_view url) {
    UrlHandle u;
    if (!u.h) return fail_text(kBadUrl);
    std::string text(url);
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail_text(kBadUrl);
    auto scheme = u.part(CURLUPART_SCHEME);
    if (!scheme || *scheme != "https") return fail_text(kBadUrl);
    auto host = u.part(CURLUPART_HOST);
    if (!host) return fail_text(kBadUrl);
    std::string h = *host;
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The leading dot makes the match end at a label boundary: with a domain D, "x.D" can pass and
    // "xD" cannot.
    const std::string suffix = std::string(".") + TSR_PREVIEW_STORAGE_DOMAIN;
    if (h.size() <= suffix.size() || !h.ends_with(suffix)) return fail_text(kBadUrl);
    std::string_view head = std::string_view(h).substr(0, h.size() - suffix.size());
    // "b-1.cos.r-2" splits into "b-1" and "r-2"; the 5 below is the length of ".cos.". A second
    // ".cos." would leave dots in the region, which the label test refuses.
    auto sep = head.find(".cos.");
    if (sep == std::string_view::npos) return fail_text(kBadUrl);
    std::string_view bucket = head.substr(0, sep), region = head.substr(sep + 5);
    auto label = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), is_label_char);
    };
    if (!label(bucket) || !label(region)) return fail_text(kBadUrl);
    // An explicit :443 reads as no port and passes, while :8443 is refused. A query is not looked
    // at and stays in the returned address.
    if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD) || u.part(CURLUPART_PORT) || u.part(CURLUPART_FRAGMENT))
        return fail_text(kBadUrl);
    auto path = u.part(CURLUPART_PATH);
    constexpr std::string_view kPrefix = "/voice-previews/";
    // 52 is the 16-character prefix, 32 hex digits and ".wav".
    if (!path || path->size() != 52 || !path->starts_with(kPrefix) || !path->ends_with(".wav")) return fail_text(kBadUrl);
    for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 32; ++i)
        if (!is_hex((*path)[i])) return fail_text(kBadUrl);
    auto full = u.part(CURLUPART_URL);
    if (!full) return fail_text(kBadUrl);
    // Returns the address as curl parsed it, so what is fetched is what was checked and not the
    // raw input.
    return *full;
}

// Accepts only 16-bit mono PCM at 24000 Hz with a 44-byte header and lengths that match exactly.
// One second is 48044 bytes: the field at 4 must say 48036 and the one at 40 must say 48000. The
// length test comes first so that the header reads stay inside the data; since odd sizes fail, the
// smallest file is 46 bytes.
bool is_preview_wav(std::string_view b) {
    const std::size_t n = b.size();
    if (n < 45 || n > kPreviewMaxBytes || n % 2 != 0) return false;
    return b.substr(0, 4) == "RIFF" && le32(b, 4) == n - 8 && b.substr(8, 8) == "WAVEfmt " && le16(b, 20) == 1 &&
           le16(b, 22) == 1 && le32(b, 24) == 24000 && le16(b, 34) == 16 && b.substr(36, 4) == "data" &&
           le32(b, 40) == n - 44;
}

std::optional<std::filesystem::path> preview_cache_path(std::string_view storage_id, std::string_view base_url,
                                                        std::string_view email) {
    std::string_view trimmed = trim_unicode_white_space(email);
    if (trimmed.empty()) return std::nullopt;
    auto root = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!root) return std::nullopt;
    // Server and account together make the key, so two accounts on one machine do not share
    // previews. Trimming and lower-casing let " A@x " and "a@x" reach the same folder.
    std::string key = std::string(base_url) + "\n" + unicode_lower(trimmed);
    std::string digest = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    return *root / std::string(storage_id) / "voice-previews" / digest;
}

ordered_json voice_preview_reply(std::string_view wav, std::string_view version) {
    ordered_json j;
    j["audio_base64"] = encode_base64(wav);
    j["mime_type"] = "audio/wav";
    j["preview_version"] = std::string(version);
    return j;
}

// Blocks until the transfer ends, so it has to run on the pool. The request gets no Authorization
// header: the token is for the service, not for the storage host.
tsr::Result<std::string> download_preview(const std::string& url) {
    HttpTransferOptions o;
    o.no_proxy = true;
    o.protocols = "https";
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(20);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) o.ca_file = ca;
    // Test builds let TLS stand-ins answer for fixed host names on loopback.
    o.connect_to = test_connect_to_entries();
    HttpRequest r;
    r.url = url;
    r.max_body_bytes = kPreviewMaxBytes;
    auto transfer = HttpTransfer::make(std::move(r), std::move(o));
    if (!transfer) return fail_text("试听下载初始化失败");
    HttpResult got = (*transfer)->run();
    // A transfer can fail as a whole or only in its body, and either may be due to size, so both
    // are asked before the status is read.
    if (!got) return fail_text(got.error().too_large ? kPreviewTooLarge : kDownloadFailed);
    if (!got->body) return fail_text(got->body.error().too_large ? kPreviewTooLarge : kDownloadFailed);
    if (got->status < 200 || got->status > 299) return fail_text(kDownloadFailed);
    if (!is_preview_wav(*got->body)) return fail_text(kBadAudio);
    return std::move(*got->body);
}

asio::awaitable<CommandResult> preview_voice(AppState state, TaskRuntime& runtime, std::string voice_id,
                                             std::string preview_version) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto query = voice_query(state.config, *state.settings);
    const std::string email = load_auth_state(*state.credentials).email;
    auto folder = preview_cache_path(state.config.storage_id, state.config.backend_base_url, email);
    ApiClient api = api_client_from_state(state);
    auto uuid = parse_voice_uuid(voice_id);
    if (!uuid) co_return fail_text("音色 ID 无效");
    if (!is_valid_preview_version(preview_version)) co_return fail_text("试听版本无效，请刷新音色列表。");
    // The version is part of the name, so a new version misses the old file and is downloaded.
    const std::string stem = *uuid + "-" + preview_version;

    // The pool's jobs hold only pointers into this frame, which outlives
    // them: g++ 12 mishandles owning lambdas handed to coroutine parameters.
    if (folder) {
        const std::filesystem::path cached_file = *folder / (stem + ".wav");
        const std::filesystem::path* file = &cached_file;
        const std::filesystem::path* dir = &*folder;
        auto cached = co_await runtime.async_blocking([file, dir] {
            remove_stale_temporaries(*dir);
            return read_cached(*file);
        });
        // The outer layer is empty when the pool job failed and the inner one when nothing usable
        // was cached; both go on to the download.
        if (cached && *cached) co_return voice_preview_reply(**cached, preview_version);
    }

    HttpRequest r;
    // The service gets the id as the page wrote it; the normalised uuid serves only the cache
    // name.
    r.url = url_with_query(api_url(api, "/v1/voices/" + percent_encode_segment(voice_id) + "/preview"), query);
    r.headers.emplace_back("Authorization", bearer_header(token));
    r.timeout = kPreviewRequestTimeout;
    JsonResult reply = co_await send_json_request(api.http, std::move(r));
    const json& j = TSR_CO_TRY(reply);
    // j is const, and operator[] on a const json must not be given a missing key, so contains
    // comes first here and below.
    const json* address = j.is_object() && j.contains("download_url") ? &j["download_url"] : nullptr;
    if (!address || !address->is_string()) co_return fail_text(kBadUrl);
    auto url = TSR_CO_TRY(check_preview_url(address->get<std::string>()));
    if (!j.contains("preview_version") || !j["preview_version"].is_string()) co_return fail_text("试听版本无效");
    if (!j.contains("mime_type") || j["mime_type"] != "audio/wav") co_return fail_text(kBadAudio);
    const std::string served_version = j["preview_version"];

    const std::string* address_text = &url;
    auto downloaded = co_await runtime.async_blocking([address_text] { return download_preview(*address_text); });
    if (!downloaded) co_return fail_text(kDownloadFailed);
    TSR_CO_CHECK(*downloaded);
    // Must stay before the store: the file name holds the requested version, and audio of another
    // version would be cached under the wrong name.
    if (served_version != preview_version) co_return fail_text("试听版本已更新，请刷新音色列表后重试。");
    const std::string wav = std::move(**downloaded);
    if (folder) {
        // The job is awaited, so these pointers stay valid, and wav is left intact for the reply.
        // A failed store is ignored because the audio is already in hand.
        const std::filesystem::path* where = &*folder;
        const std::string* name = &stem;
        const std::string* bytes = &wav;
        (void)co_await runtime.async_blocking([where, name, bytes] { store_cached(*where, *name, *bytes); });
    }
    co_return voice_preview_reply(wav, preview_version);
}

}  // namespace tsr
