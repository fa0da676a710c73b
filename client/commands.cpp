#include "client/commands.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "client/diagnostics.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

constexpr std::array<CommandEntry, 92> kCommands{{
    {"quit_app", CommandRun::Task, "", Capability::Shutdown},
    {"bootstrap", CommandRun::TaskWithBlockingPool, "", Capability::Bootstrap},
    {"settle_main_window_webview", CommandRun::Task, "", Capability::MainWindow},
    {"set_main_window_opaque", CommandRun::WindowThread, "opaque", Capability::MainWindow},
    {"set_main_window_minimum_content_size", CommandRun::WindowThread, "enabled,width,height", Capability::MainWindow},
    {"set_main_window_reveal", CommandRun::WindowThread, "width,height", Capability::MainWindow},
    {"upload_diagnostics", CommandRun::Task, "", Capability::DiagnosticsUpload},
    {"submit_feedback", CommandRun::Task, "payload", Capability::DiagnosticsUpload},
    {"check_app_update", CommandRun::Task, "timeout", Capability::LinksClipboardUpdate},
    {"open_external_link", CommandRun::Task, "url", Capability::LinksClipboardUpdate},
    {"write_clipboard_text", CommandRun::TaskWithBlockingPool, "text", Capability::LinksClipboardUpdate},
    {"webview_runtime_status", CommandRun::WindowThread, "", Capability::WebRuntime},
    {"repair_webview_runtime", CommandRun::TaskWithBlockingPool, "", Capability::WebRuntime},
    {"dev_log_enabled", CommandRun::WindowThread, "", Capability::Shell},
    {"record_dev_frontend_events", CommandRun::WindowThread, "events", Capability::Shell},
    {"record_diagnostic_event", CommandRun::WindowThread, "kind,message", Capability::Shell},
    {"get_settings", CommandRun::WindowThread, "", Capability::Settings},
    {"save_settings", CommandRun::TaskWithBlockingPool, "settings", Capability::Settings},
    {"capture_ptt_key", CommandRun::TaskWithBlockingPool, "timeoutMs,combination,captureModifiers", Capability::KeyCapture},
    {"login", CommandRun::Task, "payload", Capability::Account},
    {"register", CommandRun::Task, "payload", Capability::Account},
    {"send_register_code", CommandRun::Task, "account", Capability::Account},
    {"send_password_reset_code", CommandRun::Task, "account", Capability::Account},
    {"confirm_password_reset", CommandRun::Task, "payload", Capability::Account},
    {"logout", CommandRun::Task, "", Capability::Session},
    {"refresh_session", CommandRun::Task, "", Capability::Session},
    {"restore_session", CommandRun::Task, "", Capability::Session},
    {"open_auth_window", CommandRun::Task, "mode", Capability::Session},
    {"close_auth_window", CommandRun::Task, "label", Capability::Session},
    {"complete_auth_window", CommandRun::Task, "label,mode,email", Capability::Session},
    {"start_account_events", CommandRun::Task, "", Capability::Session},
    {"set_talent_subscription", CommandRun::Task, "recruits,cards,people", Capability::Session},
    {"bind_phone", CommandRun::Task, "phone,verificationCode", Capability::PhoneBinding},
    {"send_phone_code", CommandRun::Task, "phone", Capability::PhoneBinding},
    {"list_pending_announcements", CommandRun::Task, "", Capability::Announcements},
    {"get_banner_announcement", CommandRun::Task, "", Capability::Announcements},
    {"mark_announcement_read", CommandRun::Task, "announcementId", Capability::Announcements},
    {"upload_talent_media", CommandRun::Task, "kind,dataUrl,thumbnailDataUrl", Capability::Announcements},
    {"api_request", CommandRun::Task, "method,path,query,body", Capability::ServiceRequests},
    {"list_audio_devices", CommandRun::TaskWithBlockingPool, "", Capability::AudioDevices},
    {"list_output_audio_devices", CommandRun::TaskWithBlockingPool, "", Capability::AudioDevices},
    {"list_game_audio_sources", CommandRun::TaskWithBlockingPool, "", Capability::AudioDevices},
    {"set_default_input_audio_device", CommandRun::TaskWithBlockingPool, "deviceName", Capability::AudioDevices},
    {"set_default_output_audio_device", CommandRun::TaskWithBlockingPool, "deviceName", Capability::AudioDevices},
    {"start_microphone_monitor", CommandRun::TaskWithBlockingPool, "microphoneName,outputDeviceName", Capability::AudioDevices},
    {"play_headphone_test_sound", CommandRun::TaskWithBlockingPool, "outputDeviceName", Capability::AudioDevices},
    {"play_vb_cable_test_sound", CommandRun::TaskWithBlockingPool, "", Capability::AudioDevices},
    {"stop_audio_check", CommandRun::Task, "", Capability::AudioDevices},
    {"open_windows_sound_panel", CommandRun::Task, "", Capability::AudioDevices},
    {"start_translation", CommandRun::TaskWithBlockingPool, "foreignStreamer,gameAudioSource,sceneId,videoGlossary", Capability::Translation},
    {"stop_translation", CommandRun::Task, "", Capability::Translation},
    {"set_overlay_visible", CommandRun::Task, "visible", Capability::SubtitleOverlay},
    {"get_overlay_visible", CommandRun::WindowThread, "", Capability::SubtitleOverlay},
    {"reset_overlay_position", CommandRun::Task, "", Capability::SubtitleOverlay},
    {"set_subtitle_design", CommandRun::Task, "design", Capability::SubtitleOverlay},
    {"get_history_overlay", CommandRun::WindowThread, "", Capability::SubtitleOverlay},
    {"sync_history_overlay_height", CommandRun::WindowThread, "height", Capability::SubtitleOverlay},
    {"get_live_subtitle_tools", CommandRun::WindowThread, "", Capability::SubtitleOverlay},
    {"layout_live_subtitle_tools", CommandRun::WindowThread, "layout", Capability::SubtitleOverlay},
    {"edit_live_subtitle", CommandRun::Task, "edit", Capability::SubtitleOverlay},
    {"begin_subtitle_setup", CommandRun::Task, "language", Capability::SubtitleOverlay},
    {"get_subtitle_setup_state", CommandRun::WindowThread, "", Capability::SubtitleOverlay},
    {"subtitle_setup_mask_ready", CommandRun::WindowThread, "", Capability::SubtitleOverlay},
    {"raise_subtitle_setup_caption", CommandRun::Task, "", Capability::SubtitleOverlay},
    {"preview_subtitle_setup_design", CommandRun::Task, "design", Capability::SubtitleOverlay},
    {"set_subtitle_setup_scale", CommandRun::Task, "scale", Capability::SubtitleOverlay},
    {"reset_subtitle_setup_position", CommandRun::Task, "", Capability::SubtitleOverlay},
    {"end_subtitle_setup", CommandRun::Task, "save", Capability::SubtitleOverlay},
    {"check_vb_cable", CommandRun::TaskWithBlockingPool, "", Capability::VirtualCable},
    {"install_vb_cable", CommandRun::TaskWithBlockingPool, "", Capability::VirtualCable},
    {"cleanup_vb_cable", CommandRun::Task, "", Capability::VirtualCable},
    {"uninstall_vb_cable", CommandRun::Task, "", Capability::VirtualCable},
    {"open_vb_cable_setup", CommandRun::TaskWithBlockingPool, "", Capability::VirtualCable},
    {"request_vb_cable_reboot", CommandRun::TaskWithBlockingPool, "", Capability::VirtualCable},
    {"set_vb_cable_default_render_endpoint", CommandRun::TaskWithBlockingPool, "deviceId", Capability::VirtualCable},
    {"list_voices", CommandRun::Task, "", Capability::VoiceAndSharing},
    {"activate_voice", CommandRun::Task, "voiceId", Capability::VoiceAndSharing},
    {"activate_default_voice", CommandRun::Task, "", Capability::VoiceAndSharing},
    {"delete_voice", CommandRun::Task, "voiceId", Capability::VoiceAndSharing},
    {"preview_voice", CommandRun::Task, "voiceId,previewVersion", Capability::VoiceAndSharing},
    {"pick_voice_file", CommandRun::TaskWithBlockingPool, "", Capability::VoiceAndSharing},
    {"enroll_voice_file", CommandRun::Task, "path,name", Capability::VoiceAndSharing},
    {"record_voice_sample", CommandRun::TaskWithBlockingPool, "seconds", Capability::VoiceAndSharing},
    {"stop_voice_recording", CommandRun::WindowThread, "", Capability::VoiceAndSharing},
    {"enroll_voice_sample", CommandRun::Task, "wavBase64,name", Capability::VoiceAndSharing},
    {"record_and_enroll_voice", CommandRun::Task, "name,seconds", Capability::VoiceAndSharing},
    {"sync_screenshot_overlay", CommandRun::WindowThread, "height,width,scale,requestId,pending", Capability::VoiceAndSharing},
    {"get_screenshot_overlay", CommandRun::WindowThread, "", Capability::VoiceAndSharing},
    {"save_share_image", CommandRun::WindowThread, "fileName,data", Capability::VoiceAndSharing},
    {"save_share_video", CommandRun::WindowThread, "fileName,data,format", Capability::VoiceAndSharing},
    {"esports_fetch", CommandRun::Task, "url", Capability::VoiceAndSharing},
    {"esports_cancel_requests", CommandRun::WindowThread, "", Capability::VoiceAndSharing},
}};

std::string kind_mismatch(const json& v, std::string_view expected) {
    return std::string("invalid type: ") + json_kind_name(v) + ", expected " + std::string(expected);
}

std::string value_mismatch(const json& v, std::string_view expected) {
    return "invalid value: " + v.dump(-1, ' ', false, json::error_handler_t::replace) + ", expected " +
           std::string(expected);
}

}  // namespace

std::string_view capability_name(Capability capability) {
    switch (capability) {
        case Capability::Shell: return "the web-view shell";
        case Capability::Shutdown: return "shutdown";
        case Capability::Bootstrap: return "the start-up payload";
        case Capability::MainWindow: return "the main window";
        case Capability::DiagnosticsUpload: return "diagnostics upload and feedback";
        case Capability::LinksClipboardUpdate: return "clipboard, external links and update check";
        case Capability::WebRuntime: return "web runtime status and repair";
        case Capability::Settings: return "settings";
        case Capability::KeyCapture: return "key capture";
        case Capability::Account: return "login, registration and password reset";
        case Capability::Session: return "session and authentication windows";
        case Capability::PhoneBinding: return "phone binding";
        case Capability::Announcements: return "announcements and talent media";
        case Capability::ServiceRequests: return "service requests";
        case Capability::AudioDevices: return "audio devices and capture";
        case Capability::Translation: return "translation session";
        case Capability::SubtitleOverlay: return "subtitle overlay";
        case Capability::VirtualCable: return "virtual audio cable";
        case Capability::VoiceAndSharing: return "voice library, screenshot translation, sharing and esports";
    }
    return "unknown";
}

std::span<const CommandEntry> command_table() { return kCommands; }

CommandResult reply_from(const tsr::Result<json>& reply) {
    TSR_CHECK(reply);
    return to_ordered_json(*reply);
}

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kCommandNameMin || name.size() > kCommandNameMax) return nullptr;
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::string unavailable_text(const CommandEntry& entry) {
    return "not available in this build: " + std::string(capability_name(entry.owner)) + " (command " +
           std::string(entry.name) + ")";
}

// ---- argument reading ---------------------------------------------------------

const json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::missing(std::string_view key) const {
    return "command " + command_ + " missing required key " + std::string(key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(message);
}

tsr::Result<bool> json_to_bool(const json& v) {
    if (!v.is_boolean()) return std::unexpected(kind_mismatch(v, "a boolean"));
    return v.get<bool>();
}

tsr::Result<std::string> json_to_string(const json& v) {
    if (!v.is_string()) return std::unexpected(kind_mismatch(v, "a string"));
    return v.get<std::string>();
}

tsr::Result<std::uint32_t> json_to_u32(const json& v) {
    if (!v.is_number()) return std::unexpected(kind_mismatch(v, "a 32-bit unsigned integer"));
    auto r = json_u32(v);
    if (!r) return std::unexpected(value_mismatch(v, "a 32-bit unsigned integer"));
    return *r;
}

tsr::Result<std::uint64_t> json_to_u64(const json& v) {
    if (!v.is_number()) return std::unexpected(kind_mismatch(v, "a 64-bit unsigned integer"));
    auto r = json_u64(v);
    if (!r) return std::unexpected(value_mismatch(v, "a 64-bit unsigned integer"));
    return *r;
}

tsr::Result<std::int64_t> json_to_i64(const json& v) {
    if (!v.is_number()) return std::unexpected(kind_mismatch(v, "a 64-bit integer"));
    auto r = json_i64(v);
    if (!r) return std::unexpected(value_mismatch(v, "a 64-bit integer"));
    return *r;
}

tsr::Result<double> json_to_f64(const json& v) {
    if (!v.is_number()) return std::unexpected(kind_mismatch(v, "a number"));
    return v.get<double>();
}

tsr::Result<std::vector<std::uint8_t>> json_to_bytes(const json& v) {
    // The page transports read a long byte array straight into bytes.
    if (v.is_binary()) return std::vector<std::uint8_t>(v.get_binary().begin(), v.get_binary().end());
    if (!v.is_array()) return std::unexpected(kind_mismatch(v, "a sequence of bytes"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_number()) return std::unexpected(kind_mismatch(item, "a byte (0 to 255)"));
        auto n = json_u32(item);
        if (!n || *n > 255) return std::unexpected(value_mismatch(item, "a byte (0 to 255)"));
        out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
}

tsr::Result<std::vector<std::string>> json_to_strings(const json& v) {
    if (!v.is_array()) return std::unexpected(kind_mismatch(v, "a sequence of strings"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) return std::unexpected(kind_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

tsr::Result<std::map<std::string, std::string>> json_to_string_map(const json& v) {
    if (!v.is_object()) return std::unexpected(kind_mismatch(v, "a map of strings"));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) return std::unexpected(kind_mismatch(item, "a string"));
        out.emplace(k, item.get<std::string>());
    }
    return out;
}

// ---- dispatcher -----------------------------------------------------------------

CommandDispatcher::CommandDispatcher(TaskRuntime& runtime, platform::Shell* shell) : runtime_(runtime), shell_(shell) {
    for (const auto& entry : kCommands) {
        handlers_.emplace(entry.name, Handlers{});
    }
}

void CommandDispatcher::set_handler(std::string_view name, CommandHandler handler) {
    const CommandEntry* entry = find_command(name);
    if (!entry) panic("set_handler: `" + std::string(name) + "` is not a command of the table");
    handlers_[entry->name] = Handlers{std::move(handler), {}};
}

void CommandDispatcher::set_async_handler(std::string_view name, AsyncCommandHandler handler) {
    const CommandEntry* entry = find_command(name);
    if (!entry) panic("set_async_handler: `" + std::string(name) + "` is not a command of the table");
    if (entry->run == CommandRun::WindowThread)
        panic("set_async_handler: `" + std::string(name) + "` runs on the window thread, which must not suspend");
    handlers_[entry->name] = Handlers{{}, std::move(handler)};
}

bool CommandDispatcher::has_handler(std::string_view name) const {
    const CommandEntry* entry = find_command(name);
    if (!entry) return false;
    auto it = handlers_.find(entry->name);
    return it != handlers_.end() && (it->second.plain || it->second.async);
}

std::vector<std::string_view> CommandDispatcher::unavailable_commands() const {
    std::vector<std::string_view> out;
    for (const auto& entry : kCommands)
        if (!has_handler(entry.name)) out.push_back(entry.name);
    return out;
}

namespace {

// Handlers report failures as values; a stray exception is a fault of ours.
// The page gets a sentence the player can act on, the log what it was.
std::string stray_exception(const std::shared_ptr<const CommandDispatcher::FailureLog>& log, std::string_view name,
                            const char* what) {
    const std::string line = std::string(name) + ": " + what;
    std::fprintf(stderr, "[command] %s\n", line.c_str());
    if (log && *log) (*log)("command_failed", line);
    return "操作失败，请重试；如果一直失败，请在「帮助与反馈」里上传诊断信息。";
}

}  // namespace

void CommandDispatcher::set_failure_log(FailureLog log) {
    failure_log_ = std::make_shared<const FailureLog>(std::move(log));
}

void CommandDispatcher::run_handler(const CommandHandler& handler, const CommandEntry& entry, Invocation& inv,
                                    platform::Shell* shell, TaskRuntime* runtime, const SharedFailureLog& log) {
    if (!handler) {
        inv.reply.err(unavailable_text(entry));
        return;
    }
    CommandCall call{entry, CommandArgs(inv.name, std::move(inv.args)), inv.window, shell, runtime};
    try {
        inv.reply.send(handler(call));
    } catch (const std::exception& e) {
        // Only keeps a stray exception from leaving the page without an answer.
        inv.reply.err(stray_exception(log, entry.name, e.what()));
    }
}

boost::asio::awaitable<void> CommandDispatcher::run_async_handler(AsyncCommandHandler handler, const CommandEntry* entry,
                                                                 Invocation inv, platform::Shell* shell,
                                                                 TaskRuntime* runtime, SharedFailureLog log) {
    CommandCall call{*entry, CommandArgs(inv.name, std::move(inv.args)), inv.window, shell, runtime};
    std::optional<CommandResult> result;
    try {
        result = co_await handler(call);
    } catch (const std::exception& e) {
        result = std::unexpected(stray_exception(log, entry->name, e.what()));
    }
    inv.reply.send(std::move(*result));
}

bool CommandDispatcher::dispatch_command(Invocation invocation) {
    const CommandEntry* entry = find_command(invocation.name);
    if (!entry) return false;
    const Handlers& handlers = handlers_.at(entry->name);
    if (handlers.async) {
        boost::asio::co_spawn(runtime_.executor(),
                              run_async_handler(handlers.async, entry, std::move(invocation), shell_, &runtime_,
                                                failure_log_),
                              boost::asio::detached);
        return true;
    }
    const CommandHandler& handler = handlers.plain;
    if (entry->run == CommandRun::WindowThread) {
        run_handler(handler, *entry, invocation, shell_, &runtime_, failure_log_);
        return true;
    }
    runtime_.spawn([handler, entry, shell = shell_, runtime = &runtime_, log = failure_log_,
                    inv = std::move(invocation)]() mutable { run_handler(handler, *entry, inv, shell, runtime, log); });
    return true;
}

boost::asio::awaitable<CommandResult> fail_now(std::string text) { co_return std::unexpected(std::move(text)); }

boost::asio::awaitable<CommandResult> on_blocking_pool(CommandCall& call, std::function<CommandResult()> job) {
    auto done = co_await call.runtime->async_blocking(std::move(job));
    co_return TSR_CO_TRY(done);
}

// ---- the routing's own commands ----------------------------------------------

void register_routing_commands(CommandDispatcher& dispatcher, std::string storage_id) {
    dispatcher.set_failure_log(
        [storage_id](std::string_view tag, std::string_view message) { append_log_line(storage_id, tag, message); });
    dispatcher.set_handler("dev_log_enabled", [](CommandCall&) -> CommandResult { return false; });
    dispatcher.set_handler("record_dev_frontend_events", [](CommandCall& call) -> CommandResult {
        auto events = call.args.read("events", [](const json& v) -> tsr::Result<std::vector<FrontendEvent>> {
            if (!v.is_array()) return std::unexpected(std::string("invalid type: ") + json_kind_name(v) + ", expected a sequence");
            std::vector<FrontendEvent> out;
            for (const auto& item : v) {
                auto ev = TSR_TRY(frontend_event_from_json(item));
                out.push_back(std::move(ev));
            }
            return out;
        });
        TSR_CHECK(events);
        return json(nullptr);
    });
    dispatcher.set_handler("record_diagnostic_event", [storage_id = std::move(storage_id)](CommandCall& call) -> CommandResult {
        auto kind = TSR_TRY(call.args.get<std::string>("kind"));
        auto message = TSR_TRY(call.args.get<std::string>("message"));
        append_log_line(storage_id, kind, message);
        return json(nullptr);
    });
}

}  // namespace tsr
