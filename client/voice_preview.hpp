#pragma once
// Previews of the user's voices: the service names a short-lived address on
// the object store; the client checks it strictly, downloads the WAV without
// credentials within hard size and time limits, checks its exact format and
// keeps it in a per-account cache folder.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/app_state.hpp"
#include "client/commands.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::size_t kPreviewMaxBytes = 960044;

// 32 hex digits, the hyphenated form, the braced form or the lower-case URN
// form; the lower-case hyphenated form of it.
std::optional<std::string> parse_voice_uuid(std::string_view text);
// 1 to 32 bytes of ASCII letters, digits and "-".
bool is_valid_preview_version(std::string_view version);
// An https address on a bucket of the object store:
// https://BUCKET.cos.REGION.<domain>/voice-previews/<32 hex>.wav[?query]
tsr::Result<std::string> check_preview_url(std::string_view url);
// 16-bit PCM, mono, 24 kHz, canonical 44-byte header, 45 to 960,044 bytes.
bool is_preview_wav(std::string_view bytes);
// LocalAppData/<storage id>/voice-previews/<sha256 of base URL "\n" e-mail>;
// nullopt when the e-mail is blank or the folder is unknown.
std::optional<std::filesystem::path> preview_cache_path(std::string_view storage_id, std::string_view base_url,
                                                        std::string_view email);
ordered_json voice_preview_reply(std::string_view wav, std::string_view version);

// The whole download: its own transfer with no proxy, no redirects, 5 s to
// connect and 20 s in all; the WAV bytes or the command's text.
tsr::Result<std::string> download_preview(const std::string& url);

boost::asio::awaitable<CommandResult> preview_voice(AppState state, TaskRuntime& runtime, std::string voice_id,
                                                    std::string preview_version);

}  // namespace tsr
