// A renderer stand-in for the link's tests, scripted by TSR_FAKE_RENDERER:
//   answer  every request answered with success
//   silent  reads every request, answers none
//   fault   answers until the first Settings, which gets a Fault instead
//   exit    answers until the first Settings, then exits
//   refuse  answers every Settings with an error
//   stall   answers Initialize and Design, then stops reading
//   orphan  answers until the first Settings, then exits, leaving a child
//           that holds both pipes until the client closes its end
// With TSR_FAKE_RENDERER_LOG set, "pid N" and then each request's command
// name are appended to that file, one a line. TSR_FAKE_RENDERER_BOUNDS
// ("x,y,width,height,scale") makes it report those caption bounds after each
// Show and Setup; TSR_FAKE_RENDERER_REFUSE names one command answered with
// an error. A SetupGeometry is reported back as the renderer's own;
// TSR_FAKE_RENDERER_SETUP_GEOMETRY ("width,scale") is reported after each
// Setup, whatever its range. Like the renderer it refuses a Design that
// fails the design's checks and a SetupGeometry outside the design's ranges.
// With TSR_FAKE_RENDERER_LIVE set, a shown caption opens the live tools: a
// LiveTools with a design, then its box (LiveFrame, the given four numbers).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <optional>
#include <string>
#include <thread>

#include "client/testing/sample_design.hpp"
#include "common/subtitle_protocol.hpp"
#include "platform/fd_stream.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* mode_env = std::getenv("TSR_FAKE_RENDERER");
    const std::string mode = mode_env ? mode_env : "answer";
    const char* log_path = std::getenv("TSR_FAKE_RENDERER_LOG");
    if (log_path) {
        if (FILE* f = std::fopen(log_path, "a")) {
            std::fprintf(f, "pid %d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }
    std::optional<tsr::OverlayBounds> bounds;
    if (const char* b = std::getenv("TSR_FAKE_RENDERER_BOUNDS")) {
        tsr::OverlayBounds v;
        if (std::sscanf(b, "%d,%d,%u,%u,%lf", &v.x, &v.y, &v.width, &v.height, &v.scale) == 5) bounds = v;
    }
    std::optional<std::array<std::int32_t, 4>> live_box;
    if (const char* b = std::getenv("TSR_FAKE_RENDERER_LIVE")) {
        std::array<std::int32_t, 4> box{};
        if (std::sscanf(b, "%d,%d,%d,%d", &box[0], &box[1], &box[2], &box[3]) == 4) live_box = box;
    }
    std::optional<tsr::SetupGeometry> setup_geometry;
    if (const char* g = std::getenv("TSR_FAKE_RENDERER_SETUP_GEOMETRY")) {
        tsr::SetupGeometry v;
        if (std::sscanf(g, "%u,%u", &v.width, &v.scale) == 2) setup_geometry = v;
    }
    // A live edit saved at this width as soon as the caption shows.
    std::optional<std::uint32_t> live_saved_width;
    if (const char* w = std::getenv("TSR_FAKE_RENDERER_LIVE_SAVED_WIDTH")) {
        unsigned v = 0;
        if (std::sscanf(w, "%u", &v) == 1) live_saved_width = v;
    }
    const char* refuse_env = std::getenv("TSR_FAKE_RENDERER_REFUSE");
    const std::string refused = refuse_env ? refuse_env : "";
    tsr::platform::FdReader in(0);
    tsr::platform::FdWriter out(1);
    while (true) {
        auto request = tsr::read_request_frame(in);
        if (!request || !*request) return 0;
        const tsr::Request& r = **request;
        if (log_path) {
            if (FILE* f = std::fopen(log_path, "a")) {
                std::fprintf(f, "%s\n", std::string(tsr::command_name(r.command)).c_str());
                std::fclose(f);
            }
        }
        const bool is_settings = std::holds_alternative<tsr::command::Settings>(r.command);
        if (mode == "silent") continue;
        if (mode == "fault" && is_settings) {
            (void)tsr::write_event_frame(out, tsr::event::Fault{"字幕渲染失败。"});
            continue;
        }
        if (mode == "exit" && is_settings) return 0;
        if (mode == "orphan" && is_settings) {
            if (::fork() == 0) {
                char c;
                while (::read(0, &c, 1) > 0) {
                }
                ::_exit(0);
            }
            return 0;
        }
        if (mode == "refuse" && is_settings) {
            (void)tsr::write_event_frame(out, tsr::event::Reply{r.id, std::unexpected(std::string("字幕设置无效。"))});
            continue;
        }
        if (!refused.empty() && tsr::command_name(r.command) == refused) {
            (void)tsr::write_event_frame(out, tsr::event::Reply{r.id, std::unexpected(std::string("字幕命令被拒绝。"))});
            continue;
        }
        tsr::SubtitleResult checked;
        if (const auto* d = std::get_if<tsr::command::Design>(&r.command); d && d->design)
            checked = tsr::validate_subtitle_design(*d->design);
        if (const auto* g = std::get_if<tsr::command::SetupGeometry>(&r.command);
            g && !tsr::setup_geometry_in_range(g->geometry))
            checked = std::unexpected(std::string("字幕尺寸无效。"));
        if (!checked) {
            (void)tsr::write_event_frame(out, tsr::event::Reply{r.id, checked});
            continue;
        }
        if (r.id != 0) (void)tsr::write_event_frame(out, tsr::event::Reply{r.id, {}});
        if (bounds && (std::holds_alternative<tsr::command::Show>(r.command) ||
                       std::holds_alternative<tsr::command::Setup>(r.command)))
            (void)tsr::write_event_frame(out, tsr::event::Bounds{*bounds});
        if (const auto* show = std::get_if<tsr::command::Show>(&r.command); show && show->visible && live_box) {
            // The box goes to the session that the LiveTools opens.
            (void)tsr::write_event_frame(out, tsr::event::LiveTools{tsr::testing_support::sample_subtitle_design()});
            (void)tsr::write_event_frame(out, tsr::event::LiveFrame{*live_box});
        }
        if (const auto* show = std::get_if<tsr::command::Show>(&r.command); show && show->visible && live_saved_width) {
            auto saved = tsr::testing_support::sample_subtitle_design();
            saved.width = *live_saved_width;
            (void)tsr::write_event_frame(out, tsr::event::LiveSaved{saved});
        }
        // A style edited live is saved at once, as the renderer saves it.
        if (const auto* e = std::get_if<tsr::command::LiveEdit>(&r.command))
            if (const auto* style = std::get_if<tsr::LiveEditStyle>(&e->change))
                (void)tsr::write_event_frame(out, tsr::event::LiveSaved{style->design});
        if (const auto* g = std::get_if<tsr::command::SetupGeometry>(&r.command))
            (void)tsr::write_event_frame(out, tsr::event::SetupGeometry{g->geometry});
        if (setup_geometry && std::holds_alternative<tsr::command::Setup>(r.command))
            (void)tsr::write_event_frame(out, tsr::event::SetupGeometry{*setup_geometry});
        if (std::holds_alternative<tsr::command::Show>(r.command))
            (void)tsr::write_event_frame(out, tsr::event::State{std::get<tsr::command::Show>(r.command).visible});
        if (mode == "stall" && std::holds_alternative<tsr::command::Design>(r.command)) {
            while (true) ::pause();
        }
        if (std::holds_alternative<tsr::command::Shutdown>(r.command)) return 0;
    }
}
