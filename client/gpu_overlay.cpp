#include "client/gpu_overlay.hpp"

namespace tsr {

namespace {
std::unexpected<std::string> not_initialised() { return std::unexpected(std::string(kOverlayNotInitialised)); }
}  // namespace

std::expected<void, std::string> init_overlay_controller(const Settings&) {
    return std::unexpected(std::string(kOverlayNotBuilt));
}

void spawn_overlay_shortcut_watcher() {}

std::expected<void, std::string> overlay_controller() { return not_initialised(); }

void shutdown_overlay(const OverlayShutdownHost& host) {
    if (host.hide_main_window) host.hide_main_window();
    if (host.exit) host.exit(0);
}

std::expected<bool, std::string> MissingOverlayControl::render_settings_unchanged(const Settings&) {
    return not_initialised();
}

std::expected<void, std::string> MissingOverlayControl::read_overlay_state(bool required) {
    if (!required) return {};
    return not_initialised();
}

std::expected<void, std::string> MissingOverlayControl::validate_fixed(const Settings&) { return not_initialised(); }

std::expected<void, std::string> MissingOverlayControl::apply_render_settings(const Settings&) {
    return not_initialised();
}

}  // namespace tsr
