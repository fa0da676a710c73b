#include "common/subtitle_protocol.hpp"

#include <array>
#include <type_traits>

#include "common/json_record.hpp"
#include "common/overloaded.hpp"

namespace tsr {

namespace {

template <class T>
ordered_json optional_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

ordered_json optional_design(const std::optional<SubtitleDesign>& d) {
    if (!d) return nullptr;
    return serialize_subtitle_design(*d);
}

std::expected<std::optional<SubtitleDesign>, std::string> read_optional_design(const json& v) {
    if (v.is_null()) return std::optional<SubtitleDesign>{};
    auto d = parse_subtitle_design(v);
    if (!d) return std::unexpected(d.error());
    return std::optional<SubtitleDesign>(std::move(*d));
}

bool within_bytes(const std::string& s, std::size_t max) { return s.size() <= max; }

ordered_json serialize_setup_geometry(const SetupGeometry& g) {
    ordered_json j = ordered_json::object();
    j["width"] = g.width;
    j["scale"] = g.scale;
    return j;
}

std::expected<SetupGeometry, std::string> parse_setup_geometry(const json& v) {
    SetupGeometry g;
    JsonRecordReader r(v, "SetupGeometry");
    r.field("width", g.width);
    r.field("scale", g.scale);
    return r.finish(g);
}

std::expected<SetupMode, std::string> parse_setup_mode(const json& v) {
    SetupMode m;
    JsonRecordReader r(v, "SetupMode");
    r.field("resizable", m.resizable);
    return r.finish(m);
}

std::expected<SpeechSpan, std::string> parse_speech_span(const json& v) {
    SpeechSpan s;
    JsonRecordReader r(v, "SpeechSpan");
    r.field("started_at_ms", s.started_at_ms);
    r.field("ended_at_ms", s.ended_at_ms);
    r.field("continuity", s.continuity);
    return r.finish(s);
}

std::expected<HistoryRow, std::string> parse_history_row(const json& v) {
    HistoryRow row;
    JsonRecordReader r(v, "HistoryRow");
    r.field("primary", row.primary);
    r.field("secondary", row.secondary);
    r.field("tag", row.tag);
    return r.finish(std::move(row));
}

std::expected<OverlayBounds, std::string> parse_overlay_bounds(const json& v) {
    OverlayBounds b;
    JsonRecordReader r(v, "OverlayBounds");
    r.field("x", b.x);
    r.field("y", b.y);
    r.field("width", b.width);
    r.field("height", b.height);
    r.field("scale", b.scale);
    return r.finish(b);
}

ordered_json serialize_overlay_bounds(const OverlayBounds& b) {
    ordered_json j = ordered_json::object();
    j["x"] = b.x;
    j["y"] = b.y;
    j["width"] = b.width;
    j["height"] = b.height;
    j["scale"] = json_f64_or_null(b.scale);
    return j;
}

std::string dump(const ordered_json& j) {
    // Replace rather than throw on text that is not UTF-8: the frame still
    // goes out and the rest of the message is kept.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- Unions ----

std::string unknown_variant(std::string_view what, const std::string& name) {
    return "unknown " + std::string(what) + " \"" + name + "\"";
}

std::string needs_data(std::string_view what, const std::string& name) {
    return std::string(what) + " \"" + name + "\" needs data";
}

std::string takes_no_data(std::string_view what, const std::string& name) {
    return std::string(what) + " \"" + name + "\" takes no data";
}

// Reads a union value whose variants are listed by name. `with_data` is
// called with the variant's data for variants that carry it; `unit` builds a
// variant without data.
template <class T, class WithData, class Unit>
std::expected<T, std::string> read_union(const json& v, std::string_view what, WithData with_data, Unit unit) {
    auto var = read_json_variant(v, what);
    if (!var) return std::unexpected(var.error());
    // The unit variants first: they accept both written forms.
    std::optional<T> u = unit(var->name);
    if (u) {
        if (!json_variant_is_unit(*var)) return std::unexpected(takes_no_data(what, var->name));
        return std::move(*u);
    }
    if (!var->data) return std::unexpected(needs_data(what, var->name));
    return with_data(var->name, *var->data);
}

template <class T>
std::expected<T, std::string> with_data_error(std::string_view record, const std::string& why) {
    return std::unexpected("data of " + std::string(record) + ": " + why);
}

// Maps a typed reader over the data of one variant.
template <class T, class R, class Make>
std::expected<T, std::string> read_data(const std::string& name, R&& parsed, Make make) {
    if (!parsed) return with_data_error<T>(name, parsed.error());
    return T(make(std::move(*parsed)));
}

template <class Int, std::size_t N>
std::expected<std::array<Int, N>, std::string> read_fixed_array(const json& v) {
    if (!v.is_array() || v.size() != N)
        return std::unexpected("expected an array of " + std::to_string(N) + " elements");
    std::array<Int, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto e = read_json_scalar<Int>(v[i]);
        if (!e) return std::unexpected("element " + std::to_string(i) + ": " + e.error());
        out[i] = *e;
    }
    return out;
}

// ---- Commands ----

ordered_json command_data(const Command& c) {
    return std::visit(
        Overloaded{
            [](const command::Initialize& x) -> ordered_json {
                ordered_json j = ordered_json::object();
                j["protocol"] = x.protocol;
                j["version"] = x.version;
                j["settings"] = serialize_render_settings(x.settings);
                return j;
            },
            [](const command::Design& x) -> ordered_json { return optional_design(x.design); },
            [](const command::Settings& x) -> ordered_json { return serialize_render_settings(x.settings); },
            [](const command::ValidateFixed& x) -> ordered_json {
                return ordered_json::array({serialize_render_settings(x.settings), optional_design(x.design)});
            },
            [](const command::Translation& x) -> ordered_json { return serialize_subtitle_event(x.event); },
            [](const command::Show& x) -> ordered_json { return x.visible; },
            [](const command::LiveEdit& x) -> ordered_json { return serialize_live_edit_change(x.change); },
            [](const command::Hover& x) -> ordered_json { return x.hover; },
            [](const command::Setup& x) -> ordered_json {
                if (!x.mode) return nullptr;
                ordered_json j = ordered_json::object();
                j["resizable"] = x.mode->resizable;
                return j;
            },
            [](const command::SetupGeometry& x) -> ordered_json { return serialize_setup_geometry(x.geometry); },
            [](const command::RestorePosition& x) -> ordered_json { return serialize_overlay_position(x.position); },
            // Variants without data are written by name alone.
            [](const auto&) -> ordered_json { return ordered_json(); },
        },
        c);
}

// The commands without data are exactly the empty records.
bool command_has_data(const Command& c) {
    return std::visit([](const auto& x) { return !std::is_empty_v<std::remove_cvref_t<decltype(x)>>; }, c);
}

ordered_json serialize_command(const Command& c) {
    const std::string name(command_name(c));
    if (!command_has_data(c)) return name;
    ordered_json j = ordered_json::object();
    j[name] = command_data(c);
    return j;
}

std::optional<Command> unit_command(const std::string& name) {
    if (name == "BeginTranslation") return command::BeginTranslation{};
    if (name == "ToggleLock") return command::ToggleLock{};
    if (name == "RevealSetup") return command::RevealSetup{};
    if (name == "ResetPosition") return command::ResetPosition{};
    if (name == "Shutdown") return command::Shutdown{};
    return std::nullopt;
}

std::expected<command::Initialize, std::string> parse_initialize(const json& v) {
    command::Initialize init;
    JsonRecordReader r(v, "Initialize");
    r.field("protocol", init.protocol);
    r.field("version", init.version);
    r.field_with("settings", init.settings, parse_render_settings);
    return r.finish(std::move(init));
}

std::expected<command::ValidateFixed, std::string> parse_validate_fixed(const json& v) {
    if (!v.is_array() || v.size() != 2) return std::unexpected("expected an array of 2 elements");
    auto settings = parse_render_settings(v[0]);
    if (!settings) return std::unexpected("element 0: " + settings.error());
    auto design = read_optional_design(v[1]);
    if (!design) return std::unexpected("element 1: " + design.error());
    return command::ValidateFixed{std::move(*settings), std::move(*design)};
}

std::expected<Command, std::string> command_with_data(const std::string& name, const json& d) {
    using R = std::expected<Command, std::string>;
    if (name == "Initialize")
        return read_data<Command>(name, parse_initialize(d), [](command::Initialize x) { return x; });
    if (name == "Design")
        return read_data<Command>(name, read_optional_design(d),
                                  [](std::optional<SubtitleDesign> x) { return command::Design{std::move(x)}; });
    if (name == "Settings")
        return read_data<Command>(name, parse_render_settings(d),
                                  [](RenderSettings x) { return command::Settings{std::move(x)}; });
    if (name == "ValidateFixed")
        return read_data<Command>(name, parse_validate_fixed(d), [](command::ValidateFixed x) { return x; });
    if (name == "Translation")
        return read_data<Command>(name, parse_subtitle_event(d),
                                  [](SubtitleEvent x) { return command::Translation{std::move(x)}; });
    if (name == "Show")
        return read_data<Command>(name, read_json_scalar<bool>(d), [](bool x) { return command::Show{x}; });
    if (name == "LiveEdit")
        return read_data<Command>(name, parse_live_edit_change(d),
                                  [](LiveEditChange x) { return command::LiveEdit{std::move(x)}; });
    if (name == "Hover")
        return read_data<Command>(name, read_json_scalar<bool>(d), [](bool x) { return command::Hover{x}; });
    if (name == "Setup") {
        if (d.is_null()) return R(command::Setup{});
        return read_data<Command>(name, parse_setup_mode(d), [](SetupMode x) { return command::Setup{x}; });
    }
    if (name == "SetupGeometry")
        return read_data<Command>(name, parse_setup_geometry(d),
                                  [](SetupGeometry x) { return command::SetupGeometry{x}; });
    if (name == "RestorePosition")
        return read_data<Command>(name, parse_overlay_position(d),
                                  [](OverlayPosition x) { return command::RestorePosition{x}; });
    return std::unexpected(unknown_variant("command", name));
}

std::expected<Command, std::string> parse_command(const json& v) {
    return read_union<Command>(v, "command", command_with_data, unit_command);
}

// ---- Events ----

ordered_json event_data(const Event& e) {
    return std::visit(
        Overloaded{
            [](const event::Reply& x) -> ordered_json {
                ordered_json result = ordered_json::object();
                if (x.result)
                    result["Ok"] = nullptr;
                else
                    result["Err"] = x.result.error();
                ordered_json j = ordered_json::object();
                j["id"] = x.id;
                j["result"] = std::move(result);
                return j;
            },
            [](const event::State& x) -> ordered_json {
                ordered_json j = ordered_json::object();
                j["visible"] = x.visible;
                return j;
            },
            [](const event::SetupGeometry& x) -> ordered_json { return serialize_setup_geometry(x.geometry); },
            [](const event::LiveTools& x) -> ordered_json { return optional_design(x.design); },
            [](const event::LiveSaved& x) -> ordered_json { return serialize_subtitle_design(x.design); },
            [](const event::LiveFrame& x) -> ordered_json {
                return ordered_json::array({x.rect[0], x.rect[1], x.rect[2], x.rect[3]});
            },
            [](const event::CaptionPressed& x) -> ordered_json {
                ordered_json j = ordered_json::object();
                j["x"] = x.x;
                j["y"] = x.y;
                j["scale"] = json_f64_or_null(x.scale);
                return j;
            },
            [](const event::History& x) -> ordered_json { return serialize_history_overlay(x.overlay); },
            [](const event::Bounds& x) -> ordered_json { return serialize_overlay_bounds(x.bounds); },
            [](const event::PositionChanged& x) -> ordered_json { return serialize_overlay_position(x.position); },
            [](const event::Action&) -> ordered_json { return "StopTranslation"; },
            [](const event::Fault& x) -> ordered_json { return x.message; },
        },
        e);
}

std::expected<SubtitleResult, std::string> parse_reply_result(const json& v) {
    if (!v.is_object()) return std::unexpected(std::string("expected the reply result as an object"));
    auto var = read_json_variant(v, "reply result");
    if (!var) return std::unexpected(var.error());
    if (var->name == "Ok") {
        if (!var->data->is_null()) return std::unexpected(takes_no_data("reply result", var->name));
        return SubtitleResult{};
    }
    if (var->name == "Err") {
        auto text = read_json_scalar<std::string>(*var->data);
        if (!text) return std::unexpected("reply error: " + text.error());
        return SubtitleResult(std::unexpected(std::move(*text)));
    }
    return std::unexpected(unknown_variant("reply result", var->name));
}

std::expected<event::Reply, std::string> parse_reply(const json& v) {
    event::Reply reply;
    JsonRecordReader r(v, "Reply");
    r.field("id", reply.id);
    r.field_with("result", reply.result, parse_reply_result);
    return r.finish(std::move(reply));
}

std::expected<event::CaptionPressed, std::string> parse_caption_pressed(const json& v) {
    event::CaptionPressed p;
    JsonRecordReader r(v, "CaptionPressed");
    r.field("x", p.x);
    r.field("y", p.y);
    r.field("scale", p.scale);
    return r.finish(p);
}

std::expected<event::State, std::string> parse_state(const json& v) {
    event::State s;
    JsonRecordReader r(v, "State");
    r.field("visible", s.visible);
    return r.finish(s);
}

std::expected<Event, std::string> event_with_data(const std::string& name, const json& d) {
    if (name == "Reply") return read_data<Event>(name, parse_reply(d), [](event::Reply x) { return x; });
    if (name == "State") return read_data<Event>(name, parse_state(d), [](event::State x) { return x; });
    if (name == "SetupGeometry")
        return read_data<Event>(name, parse_setup_geometry(d), [](SetupGeometry x) { return event::SetupGeometry{x}; });
    if (name == "LiveTools")
        return read_data<Event>(name, read_optional_design(d),
                                [](std::optional<SubtitleDesign> x) { return event::LiveTools{std::move(x)}; });
    if (name == "LiveSaved")
        return read_data<Event>(name, parse_subtitle_design(d),
                                [](SubtitleDesign x) { return event::LiveSaved{std::move(x)}; });
    if (name == "LiveFrame")
        return read_data<Event>(name, read_fixed_array<std::int32_t, 4>(d),
                                [](std::array<std::int32_t, 4> x) { return event::LiveFrame{x}; });
    if (name == "CaptionPressed")
        return read_data<Event>(name, parse_caption_pressed(d), [](event::CaptionPressed x) { return x; });
    if (name == "History")
        return read_data<Event>(name, parse_history_overlay(d),
                                [](HistoryOverlay x) { return event::History{std::move(x)}; });
    if (name == "Bounds")
        return read_data<Event>(name, parse_overlay_bounds(d), [](OverlayBounds x) { return event::Bounds{x}; });
    if (name == "PositionChanged")
        return read_data<Event>(name, parse_overlay_position(d),
                                [](OverlayPosition x) { return event::PositionChanged{x}; });
    if (name == "Action")
        return read_data<Event>(name, parse_renderer_action(d), [](RendererAction x) { return event::Action{x}; });
    if (name == "Fault")
        return read_data<Event>(name, read_json_scalar<std::string>(d),
                                [](std::string x) { return event::Fault{std::move(x)}; });
    return std::unexpected(unknown_variant("event", name));
}

std::expected<Event, std::string> parse_event(const json& v) {
    // Every event carries data, so no event is read from a bare name.
    return read_union<Event>(v, "event", event_with_data, [](const std::string&) { return std::optional<Event>(); });
}

template <class T, class Parse>
std::expected<T, std::string> decode_body(std::string_view body, Parse parse) {
    auto j = parse_strict(body);
    if (!j) return std::unexpected(j.error().describe());
    return parse(*j);
}

}  // namespace

// ---- Records ----

SubtitleResult validate_render_settings(const RenderSettings& s) {
    if (s.overlay_fixed_height && (*s.overlay_fixed_height < 160 || *s.overlay_fixed_height > 2160))
        return std::unexpected(std::string(kFixedHeightOutOfRangeMessage));
    const bool ok = s.overlay_width >= 350 && s.overlay_width <= 900 && s.overlay_height >= 120 &&
                    s.overlay_height <= 320 && s.overlay_scale >= 85 && s.overlay_scale <= 130 &&
                    s.overlay_opacity <= 99 && within_bytes(s.communication_language, 128) &&
                    within_bytes(s.overlay_lock_shortcut, 128) && within_bytes(s.teammate_pause_shortcut, 128) &&
                    all_hex_colors({s.overlay_cable_color, s.overlay_me_color});
    if (!ok) return std::unexpected(std::string(kInvalidRenderSettingsMessage));
    return {};
}

ordered_json serialize_render_settings(const RenderSettings& s) {
    ordered_json j = ordered_json::object();
    j["video_subtitles"] = s.video_subtitles;
    j["me_enabled"] = s.me_enabled;
    j["cable_enabled"] = s.cable_enabled;
    j["streamer_mode"] = s.streamer_mode;
    j["streamer_dual_subtitle_enabled"] = s.streamer_dual_subtitle_enabled;
    j["communication_language"] = s.communication_language;
    j["overlay_lock_shortcut"] = s.overlay_lock_shortcut;
    j["teammate_pause_shortcut"] = s.teammate_pause_shortcut;
    j["overlay_width"] = s.overlay_width;
    j["overlay_height"] = s.overlay_height;
    j["overlay_fixed_height"] = optional_json(s.overlay_fixed_height);
    j["overlay_scale"] = s.overlay_scale;
    j["overlay_opacity"] = s.overlay_opacity;
    j["overlay_cable_color"] = s.overlay_cable_color;
    j["overlay_me_color"] = s.overlay_me_color;
    return j;
}

std::expected<RenderSettings, std::string> parse_render_settings(const json& value) {
    RenderSettings s;
    JsonRecordReader r(value, "RenderSettings");
    r.field("video_subtitles", s.video_subtitles);
    r.field("me_enabled", s.me_enabled);
    r.field("cable_enabled", s.cable_enabled);
    r.field("streamer_mode", s.streamer_mode);
    // Older clients do not send it: missing means off, but null is refused.
    if (r.has("streamer_dual_subtitle_enabled"))
        r.field("streamer_dual_subtitle_enabled", s.streamer_dual_subtitle_enabled);
    r.field("communication_language", s.communication_language);
    r.field("overlay_lock_shortcut", s.overlay_lock_shortcut);
    r.field("teammate_pause_shortcut", s.teammate_pause_shortcut);
    r.field("overlay_width", s.overlay_width);
    r.field("overlay_height", s.overlay_height);
    r.optional("overlay_fixed_height", s.overlay_fixed_height);
    r.field("overlay_scale", s.overlay_scale);
    r.field("overlay_opacity", s.overlay_opacity);
    r.field("overlay_cable_color", s.overlay_cable_color);
    r.field("overlay_me_color", s.overlay_me_color);
    return r.finish(std::move(s));
}

ordered_json serialize_subtitle_event(const SubtitleEvent& e) {
    ordered_json j = ordered_json::object();
    j["kind"] = e.kind;
    j["state"] = optional_json(e.state);
    j["source"] = e.source;
    j["en"] = e.en;
    if (e.display_en) j["display_en"] = *e.display_en;
    j["zh"] = e.zh;
    j["message"] = e.message;
    j["running"] = optional_json(e.running);
    j["turn_id"] = optional_json(e.turn_id);
    j["client_turn_seq"] = optional_json(e.client_turn_seq);
    if (e.speech) {
        ordered_json s = ordered_json::object();
        s["started_at_ms"] = e.speech->started_at_ms;
        s["ended_at_ms"] = e.speech->ended_at_ms;
        s["continuity"] = e.speech->continuity;
        j["speech"] = std::move(s);
    }
    return j;
}

std::expected<SubtitleEvent, std::string> parse_subtitle_event(const json& value) {
    SubtitleEvent e;
    JsonRecordReader r(value, "SubtitleEvent");
    r.field("kind", e.kind);
    r.optional("state", e.state);
    r.field("source", e.source);
    r.field("en", e.en);
    r.optional("display_en", e.display_en);
    r.field("zh", e.zh);
    r.field("message", e.message);
    r.optional("running", e.running);
    r.optional("turn_id", e.turn_id);
    r.optional("client_turn_seq", e.client_turn_seq);
    r.optional_with("speech", e.speech, parse_speech_span);
    return r.finish(std::move(e));
}

ordered_json serialize_history_overlay(const HistoryOverlay& h) {
    ordered_json rows = ordered_json::array();
    for (const auto& row : h.rows) {
        ordered_json j = ordered_json::object();
        j["primary"] = row.primary;
        j["secondary"] = row.secondary;
        j["tag"] = row.tag;
        rows.push_back(std::move(j));
    }
    ordered_json j = ordered_json::object();
    j["design"] = optional_design(h.design);
    j["enabled"] = h.enabled;
    j["rows"] = std::move(rows);
    j["fontId"] = h.font_id;
    j["scale"] = json_f32_or_null(h.scale);
    j["marginX"] = json_f32_or_null(h.margin_x);
    j["marginY"] = json_f32_or_null(h.margin_y);
    j["spacing"] = json_f32_or_null(h.spacing);
    j["tagWidth"] = json_f32_or_null(h.tag_width);
    j["radius"] = json_f32_or_null(h.radius);
    j["background"] = h.background;
    j["color"] = h.color;
    j["secondaryColor"] = h.secondary_color;
    j["tagColor"] = h.tag_color;
    j["insetX"] = json_f32_or_null(h.inset_x);
    j["insetY"] = json_f32_or_null(h.inset_y);
    return j;
}

std::expected<HistoryOverlay, std::string> parse_history_overlay(const json& value) {
    HistoryOverlay h;
    JsonRecordReader r(value, "HistoryOverlay");
    r.optional_with("design", h.design, parse_subtitle_design);
    r.field("enabled", h.enabled);
    r.field_with("rows", h.rows, [](const json& v) -> std::expected<std::vector<HistoryRow>, std::string> {
        if (!v.is_array()) return std::unexpected(std::string("expected an array of rows"));
        std::vector<HistoryRow> rows;
        rows.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto row = parse_history_row(v[i]);
            if (!row) return std::unexpected("row " + std::to_string(i) + ": " + row.error());
            rows.push_back(std::move(*row));
        }
        return rows;
    });
    r.field("fontId", h.font_id);
    r.field("scale", h.scale);
    r.field("marginX", h.margin_x);
    r.field("marginY", h.margin_y);
    r.field("spacing", h.spacing);
    r.field("tagWidth", h.tag_width);
    r.field("radius", h.radius);
    r.field("background", h.background);
    r.field("color", h.color);
    r.field("secondaryColor", h.secondary_color);
    r.field("tagColor", h.tag_color);
    r.field("insetX", h.inset_x);
    r.field("insetY", h.inset_y);
    return r.finish(std::move(h));
}

ordered_json serialize_overlay_position(const OverlayPosition& p) {
    ordered_json j = ordered_json::object();
    j["x"] = p.x;
    j["bottom"] = p.bottom;
    return j;
}

std::expected<OverlayPosition, std::string> parse_overlay_position(const json& value) {
    OverlayPosition p;
    JsonRecordReader r(value, "OverlayPosition");
    r.field("x", p.x);
    r.field("bottom", p.bottom);
    return r.finish(p);
}

ordered_json serialize_live_edit_change(const LiveEditChange& change) {
    ordered_json j = ordered_json::object();
    if (const auto* style = std::get_if<LiveEditStyle>(&change))
        j["Style"] = serialize_subtitle_design(style->design);
    else
        j["Scale"] = std::get<LiveEditScale>(change).scale;
    return j;
}

std::expected<LiveEditChange, std::string> parse_live_edit_change(const json& value) {
    if (!value.is_object()) return std::unexpected(std::string("expected the live edit as an object"));
    auto var = read_json_variant(value, "live edit");
    if (!var) return std::unexpected(var.error());
    if (var->name == "Style") {
        auto d = parse_subtitle_design(*var->data);
        if (!d) return std::unexpected("Style: " + d.error());
        return LiveEditStyle{std::move(*d)};
    }
    if (var->name == "Scale") {
        auto s = read_json_scalar<std::uint32_t>(*var->data);
        if (!s) return std::unexpected("Scale: " + s.error());
        return LiveEditScale{*s};
    }
    return std::unexpected("unknown live edit \"" + var->name + "\", expected \"Style\" or \"Scale\"");
}

std::expected<RendererAction, std::string> parse_renderer_action(const json& value) {
    return read_union<RendererAction>(
        value, "renderer action",
        [](const std::string& name, const json&) -> std::expected<RendererAction, std::string> {
            return std::unexpected(unknown_variant("renderer action", name));
        },
        [](const std::string& name) -> std::optional<RendererAction> {
            if (name == "StopTranslation") return RendererAction::StopTranslation;
            return std::nullopt;
        });
}

// ---- Names ----

std::string_view command_name(const Command& c) {
    static constexpr std::array<std::string_view, std::variant_size_v<Command>> names = {
        "Initialize",       "Design",      "Settings",   "ValidateFixed",   "Translation",  "Show",
        "BeginTranslation", "ToggleLock",  "LiveEdit",   "Hover",           "Setup",        "RevealSetup",
        "SetupGeometry",    "ResetPosition", "RestorePosition", "Shutdown",
    };
    return names[c.index()];
}

bool command_asks_reply(const Command& c) {
    return !(std::holds_alternative<command::Translation>(c) || std::holds_alternative<command::ToggleLock>(c) ||
             std::holds_alternative<command::Shutdown>(c));
}

std::string_view event_name(const Event& e) {
    static constexpr std::array<std::string_view, std::variant_size_v<Event>> names = {
        "Reply",  "State",  "SetupGeometry",   "LiveTools", "LiveSaved", "LiveFrame",
        "CaptionPressed", "History", "Bounds", "PositionChanged", "Action", "Fault",
    };
    return names[e.index()];
}

// ---- Bodies ----

std::string encode_request(const Request& request) {
    ordered_json j = ordered_json::object();
    j["id"] = request.id;
    j["command"] = serialize_command(request.command);
    return dump(j);
}

std::string encode_event(const Event& e) {
    ordered_json j = ordered_json::object();
    j[std::string(event_name(e))] = event_data(e);
    return dump(j);
}

std::expected<Request, std::string> decode_request(std::string_view body) {
    return decode_body<Request>(body, [](const json& v) -> std::expected<Request, std::string> {
        Request req;
        JsonRecordReader r(v, "request");
        r.field("id", req.id);
        r.field_with("command", req.command, parse_command);
        return r.finish(std::move(req));
    });
}

std::expected<Event, std::string> decode_event(std::string_view body) {
    return decode_body<Event>(body, parse_event);
}

// ---- Frames ----

std::expected<std::string, std::string> make_subtitle_frame(std::string_view body) {
    if (body.size() > kMaxSubtitleFrameLength) return std::unexpected(std::string(kFrameTooLarge));
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    frame.append(body);
    return frame;
}

SubtitleResult write_subtitle_frame(ByteWriter& out, std::string_view body, bool flush) {
    auto frame = make_subtitle_frame(body);
    if (!frame) return std::unexpected(frame.error());
    if (auto w = out.write_all(*frame); !w) return w;
    if (flush) return out.flush();
    return {};
}

std::expected<std::optional<std::string>, std::string> read_subtitle_frame_body(ByteReader& in) {
    std::array<char, 4> len_bytes{};
    // Zero bytes where a frame would start is the writer closing the pipe.
    auto first = in.read_some(std::span(len_bytes).first(1));
    if (!first) return std::unexpected(first.error());
    if (*first == 0) return std::optional<std::string>{};
    auto rest = read_exact(in, std::span(len_bytes).subspan(1));
    if (!rest) return std::unexpected(rest.error());
    if (!*rest) return std::unexpected(std::string("subtitle frame ended inside its length"));
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(len_bytes[static_cast<std::size_t>(i)]);
    if (n == 0 || n > kMaxSubtitleFrameLength) return std::unexpected(std::string(kInvalidFrameLength));
    std::string body(n, '\0');
    auto got = read_exact(in, std::span(body));
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(std::string("subtitle frame ended inside its body"));
    return std::optional<std::string>(std::move(body));
}

namespace {
template <class T, class Decode>
std::expected<std::optional<T>, std::string> read_message(ByteReader& in, Decode decode) {
    auto body = read_subtitle_frame_body(in);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::optional<T>{};
    auto message = decode(**body);
    if (!message) return std::unexpected(message.error());
    return std::optional<T>(std::move(*message));
}
}  // namespace

SubtitleResult write_subtitle_command(ByteWriter& renderer_input, const Request& request) {
    return write_subtitle_frame(renderer_input, encode_request(request), false);
}

std::expected<std::optional<Event>, std::string> read_subtitle_frame(ByteReader& renderer_output) {
    return read_message<Event>(renderer_output, decode_event);
}

std::expected<std::optional<Request>, std::string> read_request_frame(ByteReader& input) {
    return read_message<Request>(input, decode_request);
}

SubtitleResult write_event_frame(ByteWriter& output, const Event& event) {
    return write_subtitle_frame(output, encode_event(event), true);
}

}  // namespace tsr
