/*
 * Turns the page's voice commands into HTTP calls to the service and passes the replies back.
 * Commands that call the service fetch the access token first, so without one they stop before a
 * file is opened or a recording starts. The three ways to enrol (a chosen file, a recording from
 * the page, a recording made now) get their bytes differently and meet in upload_voice_enrollment.
 * Dialog, file access and microphone run as blocking jobs on the runtime's pool while the
 * coroutine waits. The check functions are plain and synchronous, and their fixed texts become the
 * command's error.
 */
#include "client/voice_library.hpp"

#include <cerrno>
#include <cstdio>
#include <cmath>

#include "client/auth/account_rules.hpp"
#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/settings/commands.hpp"
#include "client/settings/store.hpp"
#include "client/translator/translate_url.hpp"
#include "client/voice_preview.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNameRule = "音色名只能使用英文字母、数字、连字符 - 和下划线 _。";
constexpr std::string_view kTypeRule = "仅支持 16-bit PCM WAV、MP3 或 AAC 编码的 M4A 文件，请重新选择。";
constexpr std::string_view kUnreadable = "请选择可读取的音频文件。";
constexpr std::string_view kTooSmall = "音频文件过小，至少需要 4 KB，请重新选择。";
constexpr std::string_view kUploadTooLarge = "音频文件超过 10 MB，请压缩或裁剪后重试。";
constexpr std::string_view kReadFailed = "读取音频文件失败：";
constexpr std::string_view kSampleBroken = "录音数据损坏，请重新录制。";
constexpr std::string_view kSampleNotWav = "录音数据不是有效的 WAV，请重新录制。";
constexpr std::string_view kSampleTooLarge = "录音数据过大，请重新录制。";
constexpr std::string_view kRecordThread = "录音线程失败：";
constexpr std::string_view kDialogFailed = "打开文件选择器失败：";

// Voice ids go into the path as one segment, whatever they hold: an id like
// "../x" or "a?b" would otherwise reach another endpoint with the token.
std::string voice_path(std::string_view voice_id, std::string_view tail) {
    // The tail is added unencoded because its slash must stay a separator: "a?b" with "/activate"
    // gives "/v1/voices/a%3Fb/activate".
    return "/v1/voices/" + percent_encode_segment(voice_id) + std::string(tail);
}

// The enrolment's client and language from one settings copy.
struct Enrolment {
    ApiClient api;
    std::string language;
};
// The region in the settings picks the base URL, which replaces the one api_client_from_state put
// in; the list, activate and delete calls keep the client's own.
Enrolment enrolment_target(const AppState& state) {
    Settings s = read_settings(*state.settings);
    ApiClient api = api_client_from_state(state);
    api.config.backend_base_url = region_base_url(state.config.backend_base_url, s.translation_region);
    return {std::move(api), s.communication_language};
}

// The pool's jobs below hold only pointers into their coroutine's frame,
// which outlives them: g++ 12 mishandles owning lambdas handed on to
// coroutine parameters.
asio::awaitable<tsr::Result<Clip>> record_clip(const AppState& state, TaskRuntime& runtime,
                                                              const ClipRecorder& recorder,
                                                              std::optional<double> seconds) {
    const std::string mic = read_settings(*state.settings).mic_device_name;
    // Clamped before the job is queued, so the recorder is asked for 3 to 20 seconds whatever the
    // page sent.
    const float length = recording_seconds(seconds);
    const ClipRecorder* record = &recorder;
    const std::string* device = &mic;
    auto done = co_await runtime.async_blocking([record, device, length] { return (*record)(*device, length); });
    // Two failures are unwrapped here. The inner macro handles the pool job itself failing and
    // adds the thread prefix; the outer one passes on the recorder's own error.
    co_return TSR_CO_TRY(TSR_CO_TRY_PREFIXED(kRecordThread, done));
}

}  // namespace

// A character outside the allowed set rejects the whole name and is not just dropped. The loop
// covers the full trimmed name, so a bad 65th character fails even though the cut would have
// removed it.
tsr::Result<std::string> check_voice_name(std::string_view name) {
    std::string_view t = trim_unicode_white_space(name);
    if (t.empty()) return std::string("myvoice");
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return fail_text(kNameRule);
    }
    // Cutting by bytes works because the loop let only ASCII through: a 70-letter name keeps its
    // first 64 and cannot end in half a character.
    return std::string(t.substr(0, 64));
}

// Judges by the name alone, without touching the disk. The MIME type it returns later goes out
// with the upload.
tsr::Result<std::string> check_voice_file_type(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "..") return fail_text(kTypeRule);
    auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".wav" is refused while "b.wav"
    // passes. With several dots the last one counts: "b.wav.txt" is taken as txt.
    if (dot == std::string::npos || dot == 0) return fail_text(kTypeRule);
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return fail_text(kTypeRule);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == "wav") return std::string("audio/wav");
    if (ext == "mp3") return std::string("audio/mpeg");
    if (ext == "m4a") return std::string("audio/mp4");
    return fail_text(kTypeRule);
}

// Both limits are inclusive: 4096 and 10485760 bytes pass, 4095 and 10485761 do not.
tsr::Result<void> check_voice_file_size(std::uint64_t size) {
    if (size < kVoiceFileMin) return fail_text(kTooSmall);
    if (size > kVoiceFileMax) return fail_text(kUploadTooLarge);
    return {};
}

tsr::Result<std::string> check_voice_file(const std::filesystem::path& path) {
    // The name comes first, so a wrong extension is reported as such even when the file does not
    // exist.
    auto type = check_voice_file_type(path);
    if (!type) return type;
    // Looked at with the user's rights, wherever the user chose it from.
    auto info = platform::chosen_file_info(path);
    // A file whose details cannot be had and a folder or device get the same text.
    if (!info || info->type != platform::FileType::Regular) return fail_text(kUnreadable);
    TSR_TRY(check_voice_file_size(info->size));
    return type;
}

tsr::Result<std::string> decode_voice_sample(std::string_view wav_base64) {
    auto bytes = decode_base64_strict(trim_unicode_white_space(wav_base64));
    if (!bytes) return fail_text(kSampleBroken);
    const std::string& b = *bytes;
    // The size test must stay first: std::string::compare throws when its start lies past the end,
    // and 4096 bytes guarantee that offsets 8, 12 and 36 exist. Asking for "data" at 36 accepts
    // only the plain 44-byte header; a WAV with another chunk before its samples is refused.
    if (b.size() < kVoiceFileMin || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0 ||
        b.compare(12, 4, "fmt ") != 0 || b.compare(36, 4, "data") != 0)
        return fail_text(kSampleNotWav);
    // Tested after the tags, so bytes that are both too many and no WAV get the not-a-WAV text.
    if (b.size() > kVoiceFileMax) return fail_text(kSampleTooLarge);
    return std::move(*bytes);
}

// The chosen file with the user's rights: a link to a file the user may not
// read, a pipe or a device is refused, and a file that grew past the limit
// since it was checked is refused unread.
tsr::Result<std::string> read_voice_file(const std::filesystem::path& path) {
    auto bytes = platform::read_chosen_file(path, kVoiceFileMax);
    if (bytes) return std::move(*bytes);
    // EFBIG marks a file over the limit and gets the same text as the size check. Other failures
    // are logged and also go to the page behind the read prefix.
    if (bytes.error().code == EFBIG) return fail_text(kUploadTooLarge);
    std::fprintf(stderr, "[voices] %s\n", bytes.error().text().c_str());
    return std::unexpected(std::string(kReadFailed) + bytes.error().sentence());
}

float recording_seconds(std::optional<double> seconds) {
    // NaN has to be caught before the clamp, because its comparisons are false and std::clamp
    // would hand it back. Infinity also counts as absent and gives 20; a finite 60 becomes 20 and
    // -5 becomes 3.
    double s = seconds && std::isfinite(*seconds) ? *seconds : 20.0;
    return float(std::clamp(s, 3.0, 20.0));
}

std::string voice_file_name(const std::filesystem::path& path, std::string_view fallback) {
    std::string name = path.filename().string();
    // A name that is not valid UTF-8 is replaced as a whole, not repaired, since it may go into a
    // JSON reply.
    if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
    return name;
}

// The state comes by value because an asio awaitable does not start until it is awaited: the copy
// lives in the coroutine's frame and outlasts the handler call that made it. The other commands
// here rely on the same.
asio::awaitable<CommandResult> list_voices(AppState state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto query = voice_query(state.config, *state.settings);
    co_return reply_from(co_await api_get(api_client_from_state(state), token, "/v1/voices", std::move(query)));
}

asio::awaitable<CommandResult> activate_voice(AppState state, std::string voice_id) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto query = voice_query(state.config, *state.settings);
    // The path alone says which voice is meant, so the body is an empty JSON object.
    co_return reply_from(co_await api_post(api_client_from_state(state), token, voice_path(voice_id, "/activate"),
                                         std::move(query), json::object()));
}

asio::awaitable<CommandResult> activate_default_voice(AppState state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto query = voice_query(state.config, *state.settings);
    co_return reply_from(co_await api_post(api_client_from_state(state), token, "/v1/voices/default/activate",
                                         std::move(query), json::object()));
}

asio::awaitable<CommandResult> delete_voice(AppState state, std::string voice_id) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto query = voice_query(state.config, *state.settings);
    ApiClient api = api_client_from_state(state);
    // Built by hand, not through the helpers used for GET and POST, so the query and the bearer
    // header have to be added here.
    HttpRequest r;
    r.method = "DELETE";
    r.url = url_with_query(api_url(api, voice_path(voice_id, "")), query);
    r.headers.emplace_back("Authorization", bearer_header(token));
    co_return reply_from(co_await send_json_request(api.http, std::move(r)));
}

// Only chooses and checks. The reply carries a path, and enroll_voice_file repeats the checks on
// the path it is given, since the file may have changed by then.
asio::awaitable<CommandResult> pick_voice_file(TaskRuntime& runtime, AudioFileDialog dialog) {
    const AudioFileDialog* open = &dialog;
    auto picked = co_await runtime.async_blocking([open] { return (*open)(); });
    // The inner macro unwraps the pool job and the outer one the dialog's own result, both with
    // the same prefix. What remains is an optional path.
    const auto chosen = TSR_CO_TRY_PREFIXED(kDialogFailed, TSR_CO_TRY_PREFIXED(kDialogFailed, picked));
    ordered_json reply;
    // Cancelling is a normal reply with an empty path, not an error.
    if (!chosen) {
        reply["path"] = "";
        reply["label"] = "未选择音频文件";
        co_return reply;
    }
    const std::filesystem::path path = *chosen;
    const std::filesystem::path* file = &path;
    auto checked = co_await runtime.async_blocking([file] { return check_voice_file(*file); });
    // An empty outer result means the pool job failed, which gets the general text. A rule the
    // file broke is passed on with its own text by the next check.
    if (!checked) co_return fail_text(kUnreadable);
    TSR_CO_CHECK(*checked);
    reply["path"] = utf8_lossy(path.string());
    reply["label"] = voice_file_name(path, "已选择音频文件");
    co_return reply;
}

asio::awaitable<CommandResult> enroll_voice_file(AppState state, TaskRuntime& runtime, std::string path_text,
                                                 std::string name) {
    // Token and name are settled first, so a bad name costs no disk access.
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto voice = TSR_CO_TRY(check_voice_name(name));
    Enrolment target = enrolment_target(state);
    const std::filesystem::path path(std::string(trim_unicode_white_space(path_text)));
    const std::filesystem::path* file = &path;
    auto type = co_await runtime.async_blocking([file] { return check_voice_file(*file); });
    if (!type) co_return fail_text(kUnreadable);
    TSR_CO_CHECK(*type);
    const std::string file_name = voice_file_name(path, "voice.wav");
    // A second job, queued only after the metadata passed.
    auto read = co_await runtime.async_blocking([file] { return read_voice_file(*file); });
    auto bytes = TSR_CO_TRY(TSR_CO_TRY_PREFIXED(kReadFailed, read));
    // The file can change between the metadata check and the read. The read caps only the upper
    // end, so a file that shrank to 100 bytes is caught here.
    TSR_CO_TRY(check_voice_file_size(bytes.size()));
    co_return reply_from(co_await upload_voice_enrollment(target.api, token, std::move(bytes), file_name,
                                                        std::move(**type), voice, target.language));
}

// The sample is already in memory, so it is decoded inline without a pool job. The upload is named
// after the checked name: "my_voice" goes out as "my_voice.wav".
asio::awaitable<CommandResult> enroll_voice_sample(AppState state, std::string wav_base64, std::string name) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto voice = TSR_CO_TRY(check_voice_name(name));
    auto bytes = TSR_CO_TRY(decode_voice_sample(wav_base64));
    Enrolment target = enrolment_target(state);
    co_return reply_from(co_await upload_voice_enrollment(target.api, token, std::move(bytes), voice + ".wav",
                                                        "audio/wav", voice, target.language));
}

// Needs no token, as nothing is sent to the service. The clip goes to the page as plain base64
// without a "data:" prefix, the form decode_voice_sample expects if the page hands it back.
asio::awaitable<CommandResult> record_voice_sample(AppState state, TaskRuntime& runtime, ClipRecorder recorder,
                                                   std::optional<double> seconds) {
    auto clip = co_await record_clip(state, runtime, recorder, seconds);
    TSR_CO_CHECK(clip);
    ordered_json reply;
    reply["wavBase64"] = encode_base64(std::string_view(reinterpret_cast<const char*>(clip->wav.data()), clip->wav.size()));
    reply["durationSeconds"] = json_float32(clip->seconds);
    co_return reply;
}

asio::awaitable<CommandResult> record_and_enroll_voice(AppState state, TaskRuntime& runtime, ClipRecorder recorder,
                                                       std::string name, std::optional<double> seconds) {
    // Token, name and target are settled before the microphone is used, so a bad name fails at
    // once and not after up to 20 seconds of speech. A region or language changed during the
    // recording does not affect this upload.
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    auto voice = TSR_CO_TRY(check_voice_name(name));
    Enrolment target = enrolment_target(state);
    auto clip = co_await record_clip(state, runtime, recorder, seconds);
    TSR_CO_CHECK(clip);
    std::string wav(clip->wav.begin(), clip->wav.end());
    co_return reply_from(co_await upload_voice_enrollment(target.api, token, std::move(wav), voice + ".wav",
                                                        "audio/wav", voice, target.language));
}

void register_voice_library_commands(CommandDispatcher& d, std::function<AppState()> state, AudioFileDialog dialog,
                                     ClipRecorder recorder) {
    // Plain handlers handing back a free coroutine's work: nothing the work
    // uses lives in the handler object.
    d.set_async_handler("list_voices", [state](CommandCall&) { return list_voices(state()); });
    d.set_async_handler("activate_default_voice", [state](CommandCall&) { return activate_default_voice(state()); });
    d.set_async_handler("activate_voice", [state](CommandCall& call) {
        // Arguments are read before the coroutine is created; one that cannot be read ends in
        // fail_now with the reader's error, and no work starts.
        auto id = call.args.get<std::string>("voiceId");
        if (!id) return fail_now(id.error());
        return activate_voice(state(), std::move(*id));
    });
    d.set_async_handler("delete_voice", [state](CommandCall& call) {
        auto id = call.args.get<std::string>("voiceId");
        if (!id) return fail_now(id.error());
        return delete_voice(state(), std::move(*id));
    });
    d.set_async_handler("pick_voice_file", [dialog](CommandCall& call) { return pick_voice_file(*call.runtime, dialog); });
    d.set_async_handler("enroll_voice_file", [state](CommandCall& call) {
        auto path = call.args.get<std::string>("path");
        if (!path) return fail_now(path.error());
        auto name = call.args.get<std::string>("name");
        if (!name) return fail_now(name.error());
        return enroll_voice_file(state(), *call.runtime, std::move(*path), std::move(*name));
    });
    d.set_async_handler("enroll_voice_sample", [state](CommandCall& call) {
        auto wav = call.args.get<std::string>("wavBase64");
        if (!wav) return fail_now(wav.error());
        auto name = call.args.get<std::string>("name");
        if (!name) return fail_now(name.error());
        return enroll_voice_sample(state(), std::move(*wav), std::move(*name));
    });
    d.set_async_handler("record_voice_sample", [state, recorder](CommandCall& call) {
        // Two layers: the outer result holds a failure to read the value, and the inner optional
        // is empty when none was given, which recording_seconds turns into 20.
        auto seconds = call.args.get_optional<double>("seconds");
        if (!seconds) return fail_now(seconds.error());
        return record_voice_sample(state(), *call.runtime, recorder, *seconds);
    });
    d.set_async_handler("record_and_enroll_voice", [state, recorder](CommandCall& call) {
        auto name = call.args.get<std::string>("name");
        if (!name) return fail_now(name.error());
        auto seconds = call.args.get_optional<double>("seconds");
        if (!seconds) return fail_now(seconds.error());
        return record_and_enroll_voice(state(), *call.runtime, recorder, std::move(*name), *seconds);
    });
    d.set_async_handler("preview_voice", [state](CommandCall& call) {
        auto id = call.args.get<std::string>("voiceId");
        if (!id) return fail_now(id.error());
        auto version = call.args.get<std::string>("previewVersion");
        if (!version) return fail_now(version.error());
        return preview_voice(state(), *call.runtime, std::move(*id), std::move(*version));
    });
    d.set_handler("stop_voice_recording", [](CommandCall&) -> CommandResult { return stop_voice_recording(); });
}

}  // namespace tsr
