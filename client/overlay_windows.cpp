/*
 * Drives the overlay's windows through the shell, taking physical pixels from callers and handing
 * the shell logical ones. Window operations and state queries are wrapped in a closure that runs
 * on the window thread while the caller waits for its result; page events and posted jobs go
 * straight to the shell. Monitors, pointer and keys come from two connections opened on first use,
 * so a missing display shows up as an error, an unknown pointer or a key that is up.
 */
#include "client/overlay_windows.hpp"

#include <cmath>

#include "client/settings/shortcut.hpp"
#include "client/window_thread.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

constexpr std::uint32_t kVkLeftButton = 0x01;

class ShellOverlayWindows final : public OverlayWindows {
  public:
    ShellOverlayWindows(platform::Shell& shell, std::function<std::shared_ptr<platform::DesktopScreen>()> open_screen,
                        std::function<std::shared_ptr<platform::KeyboardState>()> open_keys)
        : shell_(shell), screen_(std::move(open_screen)), keys_(std::move(open_keys)) {}

    tsr::Result<std::vector<platform::MonitorArea>> monitors() override {
        auto screen = screen_.get();
        if (!screen) return std::unexpected(std::string("no display"));
        return screen->monitors();
    }
    std::optional<platform::PixelPoint> pointer() override {
        auto screen = screen_.get();
        return screen ? screen->pointer() : std::nullopt;
    }
    bool left_button_down() override { return key_down(kVkLeftButton); }
    bool escape_down() override { return key_down(kVkEscape); }

    bool exists(std::string_view label) override {
        auto r = on_window([&, l = std::string(label)]() -> tsr::Result<bool> {
            return shell_.has_window(l);
        });
        // A failed wait for the window thread reads as "does not exist" too, as the bool cannot
        // carry the error.
        return r && *r;
    }
    WindowResult create(const platform::WindowConfig& config) override {
        // Works on a copy, so the caller's config keeps its own visible flag.
        platform::WindowConfig hidden = config;
        hidden.visible = false;
        return on_window([&]() -> WindowResult { return shell_.open_window(hidden); });
    }
    WindowResult show(std::string_view label) override { return op(label, {platform::WindowOpKind::Show}); }
    WindowResult hide(std::string_view label) override { return op(label, {platform::WindowOpKind::Hide}); }
    WindowResult destroy(std::string_view label) override { return op(label, {platform::WindowOpKind::Destroy}); }
    WindowResult move(std::string_view label, platform::PixelPoint to) override {
        // Physical to logical: at a scale of 1.5, x = 300 becomes 200. The scale is read anew for
        // each call, so a changed one is picked up.
        const double s = scale();
        platform::WindowOp o{platform::WindowOpKind::SetPosition};
        o.x = to.x / s;
        o.y = to.y / s;
        return op(label, o);
    }
    WindowResult resize(std::string_view label, platform::PixelSize size) override {
        const double s = scale();
        platform::WindowOp o{platform::WindowOpKind::SetSize};
        o.size = platform::LogicalSize{size.width / s, size.height / s};
        return op(label, o);
    }
    tsr::Result<platform::PixelSize> inner_size(std::string_view label) override {
        auto state = TSR_TRY(window_state(label));
        const double s = scale();
        // Rounded because the logical size may be a fraction: a product just under 500 gives 500,
        // where a plain cast would give 499.
        return platform::PixelSize{static_cast<std::int32_t>(std::lround(state.width * s)),
                                   static_cast<std::int32_t>(std::lround(state.height * s))};
    }
    tsr::Result<double> scale_factor(std::string_view label) override {
        // Called only for its error: an unknown label fails here, though the scale itself does not
        // depend on the window.
        TSR_TRY(window_state(label));
        return scale();
    }
    tsr::Result<bool> visible(std::string_view label) override {
        auto state = TSR_TRY(window_state(label));
        return state.visible;
    }
    WindowResult set_ignore_cursor(std::string_view label, bool ignore) override {
        platform::WindowOp o{platform::WindowOpKind::SetIgnoreCursorEvents};
        o.flag = ignore;
        return op(label, o);
    }
    WindowResult emit(std::string_view label, std::string_view event, ordered_json payload) override {
        return shell_.emit_ordered_to(std::string(label), std::string(event), std::move(payload));
    }
    void post(std::function<void()> job) override { shell_.post(std::move(job)); }

  private:
    bool key_down(std::uint32_t vk) {
        // Each call polls afresh, so two calls in a row may see different key states.
        auto keys = keys_.get();
        return keys && keys->poll().test(vk);
    }

    // The toolkit has one scale for every monitor.
    double scale() {
        auto screen = screen_.get();
        if (!screen) return 1.0;
        auto all = screen->monitors();
        // A failed or empty monitor list, or a scale of zero or less, falls back to 1.0, so move
        // and resize never divide by zero.
        return all && !all->empty() && all->front().scale > 0 ? all->front().scale : 1.0;
    }

    // The caption's windows are driven from the blocking pool and threads of
    // their own, which may wait for the window thread.
    template <class F>
    auto on_window(F fn) -> std::invoke_result_t<F> {
        // Two results are nested here: TSR_TRY returns early if the wait itself failed, and what
        // is left is the closure's own result, error included.
        auto done = TSR_TRY(wait_for_window_thread(shell_, std::move(fn)));
        return done;
    }

    WindowResult op(std::string_view label, platform::WindowOp o) {
        // The label is copied into the closure, while the operation is captured by reference and
        // so has to outlive the closure's run.
        return on_window([&, l = std::string(label)]() -> WindowResult { return shell_.apply(l, o); });
    }

    tsr::Result<platform::WindowState> window_state(std::string_view label) {
        return on_window([&, l = std::string(label)]() -> tsr::Result<platform::WindowState> {
            auto s = shell_.window_state(l);
            // Turns a missing window into an error that names the label, which inner_size,
            // scale_factor and visible pass on.
            if (!s) return std::unexpected("window not found: " + l);
            return *s;
        });
    }

    platform::Shell& shell_;
    ReopenedOnDemand<platform::DesktopScreen> screen_;
    ReopenedOnDemand<platform::KeyboardState> keys_;
};

}  // namespace

std::unique_ptr<OverlayWindows> make_shell_overlay_windows(
    platform::Shell& shell, std::function<std::shared_ptr<platform::DesktopScreen>()> open_screen,
    std::function<std::shared_ptr<platform::KeyboardState>()> open_keys) {
    return std::make_unique<ShellOverlayWindows>(shell, std::move(open_screen), std::move(open_keys));
}

}  // namespace tsr
