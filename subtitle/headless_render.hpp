#pragma once
// A render thread without a display: it applies every render command to plain
// state and answers it, so the program speaks the whole protocol on machines
// (and in tests) where nothing is drawn. The overlay window replaces it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/text_layout.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/lane_router.hpp"
#include "subtitle/render_thread.hpp"
#include "subtitle/subtitle_fonts.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace tsr {

inline constexpr std::string_view kLiveEditRefusedMessage = "当前不能调整字幕窗口。";

// Whether the settings' fixed canvas holds the design's card. The font slots
// and the layout cache are as they were afterwards.
SubtitleResult validate_fixed_layout(subtitle::FontSlots& fonts, const subtitle::FontEnvironment& env,
                                     TextLayoutCache& cache, CaptionTools tools, const RenderSettings& settings,
                                     const std::optional<SubtitleDesign>& design);

// The design a live edit gives: a new scale, or a style that keeps the
// caption's size, strength and switches.
SubtitleDesign live_edited(SubtitleDesign design, const LiveEditChange& change);

struct HeadlessRenderState {
    RenderSettings settings;
    std::optional<SubtitleDesign> design;
    bool visible = false;
    LockState lock = LockState::Inactive;
    bool hover = false;
    std::optional<SetupMode> setup_mode;
    bool reveal_setup = false;
    std::optional<OverlayPosition> position;  // none: the default place
    std::uint64_t translations = 0;
    std::optional<SubtitleEvent> last_translation;
};

class HeadlessRenderThread final : public RenderThread {
  public:
    using MeasurerFactory = std::function<std::unique_ptr<platform::TextMeasurer>()>;
    // The lanes measure their texts in the loaded fonts, through the layout
    // cache, unless told otherwise.
    explicit HeadlessRenderThread(MeasurerFactory make_measurer = {}) : make_measurer_(std::move(make_measurer)) {}

    SubtitleResult run(RenderThreadContext context) override;
    // For inspection once `run` has returned.
    const HeadlessRenderState& state() const { return state_; }
    const LaneRouter* lanes() const { return lanes_.get(); }
    const subtitle::FontSlots& fonts() const { return fonts_; }

  private:
    // Success to go on; an error ends the loop. One handler per command.
    SubtitleResult apply(RenderRequest& request, RenderThreadContext& context, bool& stop);
    SubtitleResult handle(command::Initialize&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Design&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::ValidateFixed&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Show&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::BeginTranslation&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::ToggleLock&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::LiveEdit&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Hover&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Settings&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Translation&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Setup&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::RevealSetup&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::SetupGeometry&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::ResetPosition&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::RestorePosition&, ReplySlot&, RenderThreadContext&, bool& stop);
    SubtitleResult handle(command::Shutdown&, ReplySlot&, RenderThreadContext&, bool& stop);
    bool idle_unlocked() const { return !state_.setup_mode && state_.lock == LockState::Unlocked; }
    // Sends the teammate-history panel for the current lanes and design.
    SubtitleResult publish_history(const WriterSender& writer) const;
    subtitle::FontEnvironment font_environment();
    SubtitleResult validate_fixed_layout(const RenderSettings& settings, const std::optional<SubtitleDesign>& design) {
        return tsr::validate_fixed_layout(fonts_, font_environment(), layout_cache_, {*measurer_, *skin_}, settings,
                                          design);
    }
    HeadlessRenderState state_;
    MeasurerFactory make_measurer_;
    std::unique_ptr<LaneRouter> lanes_;
    subtitle::FontSlots fonts_;
    std::unique_ptr<platform::Canvas> canvas_;  // lays text out; nothing is shown
    TextLayoutCache layout_cache_;
    std::unique_ptr<platform::TextMeasurer> measurer_;  // through the cache
    std::unique_ptr<CaptionSkin> skin_;
};

}  // namespace tsr
