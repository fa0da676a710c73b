#pragma once
// What the settings subsystem needs of subsystems that live elsewhere: the
// subtitle overlay control, the translation-session slot, the account
// client's streamer check, and the audio device and virtual cable records.
// The owners implement the interfaces; tests use fakes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/win_audio.hpp"
#include "common/result.hpp"

namespace tsr {

struct Settings;

// The client's side of the subtitle renderer. Coroutines: the controller
// waits for the renderer off the task workers.
class OverlayControl {
  public:
    virtual ~OverlayControl() = default;
    // Under the overlay controller's lock: whether the renderer settings built
    // from `settings` (render_settings_from with the controller's video-mode
    // flag) equal the controller's current ones in every field. Fails with the
    // controller's text when it does not exist yet.
    virtual boost::asio::awaitable<tsr::Result<bool>> render_settings_unchanged(
        const Settings& settings) = 0;
    // read_overlay_state: with `required`, the login session, the streamer
    // right and the session-generation check.
    virtual boost::asio::awaitable<tsr::Result<void>> read_overlay_state(bool required) = 0;
    // Under the controller's lock: start or reuse the renderer and send it
    // ValidateFixed (the renderer settings of `settings`, the current subtitle
    // design or null), waiting up to 3 seconds for its answer.
    virtual boost::asio::awaitable<tsr::Result<void>> validate_fixed(const Settings& settings) = 0;
    // apply_render_settings with a saved record.
    virtual boost::asio::awaitable<tsr::Result<void>> apply_render_settings(const Settings& saved) = 0;
};

// Builds the subtitle filter from the built-in lists and the user's words and
// throws it away: fails when the words cannot be loaded.
using BlockedWordsTrial = std::function<tsr::Result<void>(const std::vector<std::string>& words)>;

// The translation-session slot of the application state.
class TranslationSessionSlot {
  public:
    class Lock {
      public:
        virtual ~Lock() = default;
        // build_translation_status(slot).running
        virtual bool session_running() const = 0;
    };
    virtual ~TranslationSessionSlot() = default;
    // Suspends until the slot's lock is held; held until the returned object goes.
    virtual boost::asio::awaitable<std::unique_ptr<Lock>> lock() = 0;
};

// current_access_token, then ensure_streamer_allowed: "请先登录" without a
// login session, the streamer-right or service error otherwise.
class StreamerRight {
  public:
    virtual ~StreamerRight() = default;
    virtual boost::asio::awaitable<tsr::Result<void>> ensure_streamer_allowed() = 0;
};

// One enumerated audio endpoint as the pages see it. The identity fields come
// from one identity result: either the cable flag and role, or the error.
struct AudioDevice {
    std::string name;
    bool is_vb_cable = false;
    std::optional<std::string> audio_role;  // "receive", "send" or none
    std::optional<std::string> identity_error;
    bool is_default = false;  // output list only
    std::uint32_t index = 0;
    std::string host_api = "Wasapi";
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::string endpoint_id;  // "wasapi:" and the endpoint id, or empty
};

// The first device whose lower-cased name equals the trimmed, lower-cased
// name ("vb-audio" taken as "cable output"), else the first that contains it.
std::optional<std::size_t> find_audio_device_by_name(std::span<const AudioDevice> devices, std::string_view name);

// Whether the device of that name is the own driver's receive endpoint, its
// identity confirmed: the teammates' voice then needs no virtual cable.
bool is_own_receive_endpoint(std::span<const AudioDevice> devices, std::string_view name);

// What the detection finds of the virtual cable's driver and endpoints; the
// detection's evidence carries it and the status hands it on as it is.
struct VbCableEndpoints {
    bool driver_present = false;
    bool endpoints_configurable = false;
    bool render_present = false;
    bool render_active = false;
    bool capture_present = false;
    bool capture_active = false;
    bool wasapi_capture_available = false;
    bool usable = false;
    bool listen_configured = false;
    bool listen_target_safe = false;
};

// The virtual cable as the pages see it; every value is decided by one
// recovery step (client/vb_cable/recovery.hpp).
struct VbCableStatus : VbCableEndpoints {
    bool installed = false;
    std::vector<EndpointRef> safe_render_endpoints;
    bool installer_bundled = false;
    std::string installer_path;
    std::string recovery_phase;
    bool installer_running = false;
    std::string install_state;
    std::string next_action;
    std::vector<std::string> identity_evidence;
    std::vector<std::string> identity_probe_errors;
    bool repair_attempted = false;
    bool configuration_failed = false;
    std::string last_error;
    std::string message;
};

}  // namespace tsr
