/*
 * Turns renderer commands and events into length-prefixed JSON frames and back. Writing goes from
 * a record through its field table or codec into a JsonWriter, and make_subtitle_frame puts the
 * length in front; reading takes the length, then the body, and feeds the JSON to sinks that fill
 * the target in place. Sinks hold references into that target, so it must outlive them and its
 * variants must not change alternative under them. A failure comes back as text, to which
 * enclosing sinks can add where it happened; an input that ends between frames comes back as an
 * empty optional instead.
 */
#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"

#include <array>
#include <functional>
#include <type_traits>

#include "common/json_record_fields.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// The variants' names, in the protocol's fixed order.
constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "Initialize",       "Design",     "Settings",   "ValidateFixed", "Translation",   "Show",
    "BeginTranslation", "ToggleLock", "LiveEdit",   "Hover",         "Setup",         "RevealSetup",
    "SetupGeometry",    "ResetPosition", "RestorePosition", "Shutdown",
};
// Position i names alternative i of Event, so a new or moved alternative needs the same change
// here. A surplus name does not compile, but a short list does: the missing entries become empty
// names. The same holds for kCommandNames.
constexpr std::array<std::string_view, std::variant_size_v<Event>> kEventNames = {
    "Reply",          "State",   "SetupGeometry", "LiveTools",       "LiveSaved", "LiveFrame",
    "CaptionPressed", "History", "Bounds",        "PositionChanged", "Action",    "Fault",
};

}  // namespace

// ---- Field tables ----------------------------------------------------------
// Each record's keys once: the writer and the reader both work from these.

template <>
struct RecordFields<RenderSettings> {
    using R = RenderSettings;
    static constexpr std::string_view name = "RenderSettings";
    // Keys are written in this order. A field with no third argument must be present and not null.
    // overlay_fixed_height may be null, which stands for no fixed height; validate_render_settings
    // then skips its range.
    static constexpr auto fields = std::make_tuple(
        json_field("video_subtitles", &R::video_subtitles), json_field("me_enabled", &R::me_enabled),
        json_field("cable_enabled", &R::cable_enabled), json_field("streamer_mode", &R::streamer_mode),
        // Older clients do not send it: missing means off, but null is refused.
        json_field("streamer_dual_subtitle_enabled", &R::streamer_dual_subtitle_enabled, JsonPresence::Defaulted),
        json_field("communication_language", &R::communication_language),
        json_field("overlay_lock_shortcut", &R::overlay_lock_shortcut),
        json_field("teammate_pause_shortcut", &R::teammate_pause_shortcut),
        json_field("overlay_width", &R::overlay_width), json_field("overlay_height", &R::overlay_height),
        json_field("overlay_fixed_height", &R::overlay_fixed_height, JsonPresence::Nullable),
        json_field("overlay_scale", &R::overlay_scale), json_field("overlay_opacity", &R::overlay_opacity),
        json_field("overlay_cable_color", &R::overlay_cable_color),
        json_field("overlay_me_color", &R::overlay_me_color));
};

template <>
struct RecordFields<SpeechSpan> {
    static constexpr std::string_view name = "SpeechSpan";
    static constexpr auto fields = std::make_tuple(json_field("started_at_ms", &SpeechSpan::started_at_ms),
                                                   json_field("ended_at_ms", &SpeechSpan::ended_at_ms),
                                                   json_field("continuity", &SpeechSpan::continuity));
};

template <>
struct RecordFields<SubtitleEvent> {
    using R = SubtitleEvent;
    static constexpr std::string_view name = "SubtitleEvent";
    // Optional fields are written as null, except the two that are left out.
    static constexpr auto fields = std::make_tuple(
        json_field("kind", &R::kind), json_field("state", &R::state, JsonPresence::Nullable),
        json_field("source", &R::source), json_field("en", &R::en),
        json_field("display_en", &R::display_en, JsonPresence::Omitted), json_field("zh", &R::zh),
        json_field("message", &R::message), json_field("running", &R::running, JsonPresence::Nullable),
        json_field("turn_id", &R::turn_id, JsonPresence::Nullable),
        json_field("client_turn_seq", &R::client_turn_seq, JsonPresence::Nullable),
        json_field("speech", &R::speech, JsonPresence::Omitted));
};

template <>
struct RecordFields<SetupMode> {
    static constexpr std::string_view name = "SetupMode";
    static constexpr auto fields = std::make_tuple(json_field("resizable", &SetupMode::resizable));
};

template <>
struct RecordFields<SetupGeometry> {
    static constexpr std::string_view name = "SetupGeometry";
    static constexpr auto fields =
        std::make_tuple(json_field("width", &SetupGeometry::width), json_field("scale", &SetupGeometry::scale));
};

template <>
struct RecordFields<OverlayPosition> {
    static constexpr std::string_view name = "OverlayPosition";
    static constexpr auto fields =
        std::make_tuple(json_field("x", &OverlayPosition::x), json_field("bottom", &OverlayPosition::bottom));
};

template <>
struct RecordFields<OverlayBounds> {
    using R = OverlayBounds;
    static constexpr std::string_view name = "OverlayBounds";
    static constexpr auto fields =
        std::make_tuple(json_field("x", &R::x), json_field("y", &R::y), json_field("width", &R::width),
                        json_field("height", &R::height), json_field("scale", &R::scale));
};

template <>
struct RecordFields<HistoryRow> {
    static constexpr std::string_view name = "HistoryRow";
    static constexpr auto fields = std::make_tuple(json_field("primary", &HistoryRow::primary),
                                                   json_field("secondary", &HistoryRow::secondary),
                                                   json_field("tag", &HistoryRow::tag));
};

// camelCase keys: the panel goes on to the page.
template <>
struct RecordFields<HistoryOverlay> {
    using R = HistoryOverlay;
    static constexpr std::string_view name = "HistoryOverlay";
    // design and rows are read and written by the JsonCodec specializations below, one for the
    // design and one for the list of rows. A null design means the panel has none.
    static constexpr auto fields = std::make_tuple(
        json_field("design", &R::design, JsonPresence::Nullable), json_field("enabled", &R::enabled),
        json_field("rows", &R::rows), json_field("fontId", &R::font_id), json_field("scale", &R::scale),
        json_field("marginX", &R::margin_x), json_field("marginY", &R::margin_y), json_field("spacing", &R::spacing),
        json_field("tagWidth", &R::tag_width), json_field("radius", &R::radius),
        json_field("background", &R::background), json_field("color", &R::color),
        json_field("secondaryColor", &R::secondary_color), json_field("tagColor", &R::tag_color),
        json_field("insetX", &R::inset_x), json_field("insetY", &R::inset_y));
};

template <>
struct RecordFields<command::Initialize> {
    using R = command::Initialize;
    static constexpr std::string_view name = "Initialize";
    static constexpr auto fields = std::make_tuple(json_field("protocol", &R::protocol),
                                                   json_field("version", &R::version),
                                                   json_field("settings", &R::settings));
};

template <>
struct RecordFields<event::State> {
    static constexpr std::string_view name = "State";
    static constexpr auto fields = std::make_tuple(json_field("visible", &event::State::visible));
};

template <>
struct RecordFields<event::CaptionPressed> {
    using R = event::CaptionPressed;
    static constexpr std::string_view name = "CaptionPressed";
    static constexpr auto fields =
        std::make_tuple(json_field("x", &R::x), json_field("y", &R::y), json_field("scale", &R::scale));
};

template <>
struct RecordFields<event::Reply> {
    static constexpr std::string_view name = "Reply";
    static constexpr auto fields =
        std::make_tuple(json_field("id", &event::Reply::id), json_field("result", &event::Reply::result));
};

template <>
struct RecordFields<Request> {
    static constexpr std::string_view name = "request";
    // command goes through JsonCodec<Command>, so the body holds "command":"ToggleLock" for a
    // command without data and "command":{"Show":true} for one with data.
    static constexpr auto fields =
        std::make_tuple(json_field("id", &Request::id), json_field("command", &Request::command));
};

namespace {

// ---- Unions ------------------------------------------------------------------

// A union as written on the pipe: the bare variant name when the variant has
// no data, else an object whose one key is the name, holding the data.
class UnionSink : public JsonSink {
  public:
    // what names the union in error texts and is kept as a view, so callers pass a literal or
    // something else that outlives the sink.
    explicit UnionSink(std::string_view what) : what_(what) {}

    void scalar(JsonReadState& state, JsonScalar& value) override {
        // A scalar can only be a bare variant name, so a number, a boolean, a null, or a string
        // where bare names are not allowed, is refused.
        if (value.kind != JsonScalar::Kind::String || !bare_allowed()) return refuse(state, value.kind_name());
        name_ = *value.text;
        // Only variants without data may stand as a bare name.
        if (unit(name_)) return state.done();
        state.fail(std::string(what_) + " \"" + text_excerpt(name_) + "\" needs data");
    }
    void start_object(JsonReadState&) override {}
    void key(JsonReadState& state, std::string& key) override {
        // Further keys are read and dropped so that end_object can report how many there were.
        // Returning before name_ is assigned also keeps the first name, which NoDataSink refers
        // to.
        if (++keys_ > 1) return state.push(std::make_unique<SkipSink>());
        name_ = key;
        // A variant without data may also be written as a key, so {"ToggleLock":null} reads the
        // same as "ToggleLock".
        if (unit(name_)) {
            unit_ = true;
            return state.push(std::make_unique<NoDataSink>(what_, name_));
        }
        if (auto sink = data(name_)) return state.push(std::move(sink));
        // An unknown name is only noted here and its value skipped; end_object fails on it, after
        // the key count. So {"Foo":1,"Bar":2} is reported for its 2 keys and not for the name Foo.
        unknown_ = true;
        state.push(std::make_unique<SkipSink>());
    }
    void end_object(JsonReadState& state) override {
        // Zero keys fail here too: {} names no variant.
        if (keys_ != 1)
            return state.fail("expected " + std::string(what_) + " as one key, found an object with " +
                              std::to_string(keys_) + " keys");
        if (unknown_) return state.fail(unknown_message(name_));
        state.done();
    }
    // Adds where an inner failure happened: a fault in the data of Show begins "data of Show: ". A
    // variant without data is already named in NoDataSink's text, so it gets no prefix.
    std::string wrap(std::string inner) const override { return unit_ ? inner : data_prefix(name_) + inner; }

  protected:
    void refuse(JsonReadState& state, const char* found) override {
        state.fail("expected " + std::string(what_) + " as a string or an object, found " + found);
    }
    virtual bool bare_allowed() const { return true; }
    // Makes the variant without data of that name, if there is one.
    virtual bool unit(const std::string&) { return false; }
    // A sink for the data of that variant, or null for an unknown name.
    virtual std::unique_ptr<JsonSink> data(const std::string& name) = 0;
    virtual std::string unknown_message(const std::string& name) const {
        return "unknown " + std::string(what_) + " \"" + text_excerpt(name) + "\"";
    }
    virtual std::string data_prefix(const std::string& name) const { return "data of " + name + ": "; }

  private:
    // The data of a variant without data: null or nothing.
    class NoDataSink final : public JsonSink {
      public:
        NoDataSink(std::string_view what, const std::string& name) : what_(what), name_(name) {}
        void scalar(JsonReadState& state, JsonScalar& value) override {
            if (value.kind != JsonScalar::Kind::Null) return refuse(state, nullptr);
            state.done();
        }

      protected:
        void refuse(JsonReadState& state, const char*) override {
            state.fail(std::string(what_) + " \"" + name_ + "\" takes no data");
        }

      private:
        std::string_view what_;
        const std::string& name_;
    };

    std::string_view what_;
    std::string name_;
    int keys_ = 0;
    bool unit_ = false;
    bool unknown_ = false;
};

// Unions given only as an object, with their own words for the other forms.
class ObjectUnionSink : public UnionSink {
  public:
    ObjectUnionSink(std::string_view what, std::string not_object)
        : UnionSink(what), not_object_(std::move(not_object)) {}

  protected:
    // Sends strings to refuse as well, so a bare "Ok" gets not_object_ just as a number would.
    bool bare_allowed() const override { return false; }
    void refuse(JsonReadState& state, const char*) override { state.fail(not_object_); }

  private:
    std::string not_object_;
};

template <class T>
std::unique_ptr<JsonSink> sink_for(T& out) {
    return JsonCodec<T>::sink(out);
}

template <class T>
std::unique_ptr<JsonSink> optional_sink_for(std::optional<T>& out) {
    // Emptied first, so a null leaves no value behind from an earlier use of the object.
    out.reset();
    return std::make_unique<OptionalSink<T>>(out);
}

// A fixed-length array whose elements have their own sinks.
template <std::size_t N>
class TupleSink final : public JsonSink {
  public:
    using Element = std::function<std::unique_ptr<JsonSink>(std::size_t)>;
    // element is called once per element with its index, in order, and returns the sink that fills
    // that place.
    explicit TupleSink(Element element) : element_(std::move(element)) {}

    void scalar(JsonReadState& state, JsonScalar& value) override {
        // Before the opening bracket anything but an array is refused; after it, each value
        // belongs to the next element.
        if (!open_) return refuse(state, nullptr);
        if (auto* s = next(state)) s->scalar(state, value);
    }
    void start_object(JsonReadState& state) override {
        if (!open_) return refuse(state, nullptr);
        if (auto* s = next(state)) s->start_object(state);
    }
    void start_array(JsonReadState& state) override {
        if (!open_) {
            open_ = true;
            return;
        }
        if (auto* s = next(state)) s->start_array(state);
    }
    void end_array(JsonReadState& state) override {
        // Catches too few elements; next() has already refused a surplus one.
        if (count_ != N) return refuse(state, nullptr);
        state.done();
    }
    std::string wrap(std::string inner) const override {
        // count_ moved on when the element's sink was made, so count_ - 1 is the index being read:
        // a fault in the second element begins "element 1: ".
        return "element " + std::to_string(count_ - 1) + ": " + inner;
    }

  protected:
    void refuse(JsonReadState& state, const char*) override {
        state.fail("expected an array of " + std::to_string(N) + " elements");
    }

  private:
    Element element_;
    bool open_ = false;
    std::size_t count_ = 0;
    // Makes the sink of the next element and pushes it, then gives it back so that the caller can
    // pass on the event in hand, which the new sink would otherwise miss. Null means a surplus
    // element was refused, and the caller must stop.
    JsonSink* next(JsonReadState& state) {
        if (count_ == N) {
            refuse(state, nullptr);
            return nullptr;
        }
        auto sink = element_(count_++);
        JsonSink* raw = sink.get();
        state.push(std::move(sink));
        return raw;
    }
};

}  // namespace

template <>
struct JsonCodec<SubtitleDesign> {
    // The design's field table is private to its own source file, so both directions call the
    // functions that file offers.
    static void write(JsonWriter& w, const SubtitleDesign& d) { write_subtitle_design(w, d); }
    static std::unique_ptr<JsonSink> sink(SubtitleDesign& d) { return subtitle_design_sink(d); }
};

template <>
struct JsonCodec<std::vector<HistoryRow>> {
    static void write(JsonWriter& w, const std::vector<HistoryRow>& rows) {
        w.begin_array();
        for (const auto& row : rows) write_json_record(w, row);
        w.end_array();
    }
    static std::unique_ptr<JsonSink> sink(std::vector<HistoryRow>& rows) {
        return std::make_unique<ListSink<HistoryRow>>(rows, "row", "rows");
    }
};

// A reply's result: {"Ok":null} or {"Err":"why"}.
template <>
struct JsonCodec<SubtitleResult> {
    // A success has no value to send, so Ok carries null; the key alone tells the two apart.
    static void write(JsonWriter& w, const SubtitleResult& r) {
        w.begin_object();
        if (r) {
            w.key("Ok");
            w.null();
        } else {
            w.key("Err");
            w.string(r.error());
        }
        w.end_object();
    }
    class Sink final : public ObjectUnionSink {
      public:
        explicit Sink(SubtitleResult& out) : ObjectUnionSink("reply result", "expected the reply result as an object"), out_(out) {}

      protected:
        bool unit(const std::string& name) override {
            if (name != "Ok") return false;
            // Overwrites whatever out_ held, so a reused result cannot keep an old error.
            out_ = SubtitleResult{};
            return true;
        }
        std::unique_ptr<JsonSink> data(const std::string& name) override {
            if (name != "Err") return nullptr;
            // The failure must exist before error() is called: error() on a result that holds
            // success is undefined. The sink then writes the text straight into it.
            out_ = std::unexpected(std::string());
            return std::make_unique<ScalarSink<std::string>>(out_.error());
        }
        std::string data_prefix(const std::string&) const override { return "reply error: "; }

      private:
        SubtitleResult& out_;
    };
    static std::unique_ptr<JsonSink> sink(SubtitleResult& r) { return std::make_unique<Sink>(r); }
};

template <>
struct JsonCodec<LiveEditChange> {
    static void write(JsonWriter& w, const LiveEditChange& change) {
        w.begin_object();
        if (const auto* style = std::get_if<LiveEditStyle>(&change)) {
            w.key("Style");
            write_subtitle_design(w, style->design);
        } else {
            // std::get throws when the change is neither style nor scale, so a third alternative
            // needs its own branch above this one.
            w.key("Scale");
            w.unsigned_number(std::get<LiveEditScale>(change).scale);
        }
        w.end_object();
    }
    class Sink final : public ObjectUnionSink {
      public:
        explicit Sink(LiveEditChange& out) : ObjectUnionSink("live edit", "expected the live edit as an object"), out_(out) {}

      protected:
        std::unique_ptr<JsonSink> data(const std::string& name) override {
            // emplace switches the variant first, and the sink is then bound to the new
            // alternative's member; out_ must keep that alternative until the sink is done.
            if (name == "Style") return subtitle_design_sink(out_.emplace<LiveEditStyle>().design);
            if (name == "Scale") return sink_for(out_.emplace<LiveEditScale>().scale);
            return nullptr;
        }
        std::string unknown_message(const std::string& name) const override {
            return "unknown live edit \"" + text_excerpt(name) + "\", expected \"Style\" or \"Scale\"";
        }
        std::string data_prefix(const std::string& name) const override { return name + ": "; }

      private:
        LiveEditChange& out_;
    };
    static std::unique_ptr<JsonSink> sink(LiveEditChange& c) { return std::make_unique<Sink>(c); }
};

template <>
struct JsonCodec<RendererAction> {
    // The value is not looked at: whatever the action, this one name is written, so a second
    // action needs a name of its own here and in unit().
    static void write(JsonWriter& w, RendererAction) { w.string("StopTranslation"); }
    class Sink final : public UnionSink {
      public:
        explicit Sink(RendererAction& out) : UnionSink("renderer action"), out_(out) {}

      protected:
        bool unit(const std::string& name) override {
            if (name != "StopTranslation") return false;
            out_ = RendererAction::StopTranslation;
            return true;
        }
        std::unique_ptr<JsonSink> data(const std::string&) override { return nullptr; }

      private:
        RendererAction& out_;
    };
    static std::unique_ptr<JsonSink> sink(RendererAction& a) { return std::make_unique<Sink>(a); }
};

namespace {

void write_optional_design(JsonWriter& w, const std::optional<SubtitleDesign>& d) {
    // An absent design is written as an explicit null, which optional_sink_for reads back as
    // empty.
    if (d)
        write_subtitle_design(w, *d);
    else
        w.null();
}

// The data of each command: written by `write_data`, read by `data_sink`.
struct CommandData {
    static void write(JsonWriter& w, const command::Initialize& x) { write_json_record(w, x); }
    static void write(JsonWriter& w, const command::Design& x) { write_optional_design(w, x.design); }
    static void write(JsonWriter& w, const command::Settings& x) { write_json_record(w, x.settings); }
    // An array of two, settings then design, with null for no design; the sink below tells them
    // apart by position alone.
    static void write(JsonWriter& w, const command::ValidateFixed& x) {
        w.begin_array();
        write_json_record(w, x.settings);
        write_optional_design(w, x.design);
        w.end_array();
    }
    static void write(JsonWriter& w, const command::Translation& x) { write_json_record(w, x.event); }
    static void write(JsonWriter& w, const command::Show& x) { w.boolean(x.visible); }
    static void write(JsonWriter& w, const command::LiveEdit& x) { JsonCodec<LiveEditChange>::write(w, x.change); }
    static void write(JsonWriter& w, const command::Hover& x) { w.boolean(x.hover); }
    static void write(JsonWriter& w, const command::Setup& x) {
        // Null stands for a Setup without a mode. Setup still counts as a variant with data, so it
        // is written {"Setup":null} and the bare name is refused.
        if (x.mode)
            write_json_record(w, *x.mode);
        else
            w.null();
    }
    static void write(JsonWriter& w, const command::SetupGeometry& x) { write_json_record(w, x.geometry); }
    static void write(JsonWriter& w, const command::RestorePosition& x) { write_json_record(w, x.position); }

    static std::unique_ptr<JsonSink> sink(command::Initialize& x) { return sink_for(x); }
    static std::unique_ptr<JsonSink> sink(command::Design& x) { return optional_sink_for(x.design); }
    static std::unique_ptr<JsonSink> sink(command::Settings& x) { return sink_for(x.settings); }
    static std::unique_ptr<JsonSink> sink(command::ValidateFixed& x) {
        // x is captured by reference and used as each element arrives, so the command must stay in
        // place until the array has ended. Index 0 is settings; the only other index TupleSink<2>
        // gives is 1.
        return std::make_unique<TupleSink<2>>([&x](std::size_t i) -> std::unique_ptr<JsonSink> {
            if (i == 0) return sink_for(x.settings);
            return optional_sink_for(x.design);
        });
    }
    static std::unique_ptr<JsonSink> sink(command::Translation& x) { return sink_for(x.event); }
    static std::unique_ptr<JsonSink> sink(command::Show& x) { return sink_for(x.visible); }
    static std::unique_ptr<JsonSink> sink(command::LiveEdit& x) { return sink_for(x.change); }
    static std::unique_ptr<JsonSink> sink(command::Hover& x) { return sink_for(x.hover); }
    static std::unique_ptr<JsonSink> sink(command::Setup& x) { return optional_sink_for(x.mode); }
    static std::unique_ptr<JsonSink> sink(command::SetupGeometry& x) { return sink_for(x.geometry); }
    static std::unique_ptr<JsonSink> sink(command::RestorePosition& x) { return sink_for(x.position); }
};

// The data of each event, in the same pairs as CommandData: a write and a sink for each
// alternative, which must agree on the JSON shape. The overload is picked by the type of the
// active alternative, so a new event with data needs both before this file compiles.
struct EventData {
    static void write(JsonWriter& w, const event::Reply& x) { write_json_record(w, x); }
    static void write(JsonWriter& w, const event::State& x) { write_json_record(w, x); }
    static void write(JsonWriter& w, const event::SetupGeometry& x) { write_json_record(w, x.geometry); }
    static void write(JsonWriter& w, const event::LiveTools& x) { write_optional_design(w, x.design); }
    static void write(JsonWriter& w, const event::LiveSaved& x) { write_subtitle_design(w, x.design); }
    static void write(JsonWriter& w, const event::LiveFrame& x) {
        w.begin_array();
        for (auto v : x.rect) w.signed_number(v);
        w.end_array();
    }
    static void write(JsonWriter& w, const event::CaptionPressed& x) { write_json_record(w, x); }
    static void write(JsonWriter& w, const event::History& x) { write_json_record(w, x.overlay); }
    static void write(JsonWriter& w, const event::Bounds& x) { write_json_record(w, x.bounds); }
    static void write(JsonWriter& w, const event::PositionChanged& x) { write_json_record(w, x.position); }
    static void write(JsonWriter& w, const event::Action& x) { JsonCodec<RendererAction>::write(w, x.action); }
    static void write(JsonWriter& w, const event::Fault& x) { w.string(x.message); }

    static std::unique_ptr<JsonSink> sink(event::Reply& x) { return sink_for(x); }
    static std::unique_ptr<JsonSink> sink(event::State& x) { return sink_for(x); }
    static std::unique_ptr<JsonSink> sink(event::SetupGeometry& x) { return sink_for(x.geometry); }
    static std::unique_ptr<JsonSink> sink(event::LiveTools& x) { return optional_sink_for(x.design); }
    static std::unique_ptr<JsonSink> sink(event::LiveSaved& x) { return sink_for(x.design); }
    static std::unique_ptr<JsonSink> sink(event::LiveFrame& x) {
        // TupleSink<4> refuses a fifth element before asking for its sink, so i stays within 0 to
        // 3.
        return std::make_unique<TupleSink<4>>([&x](std::size_t i) { return sink_for(x.rect[i]); });
    }
    static std::unique_ptr<JsonSink> sink(event::CaptionPressed& x) { return sink_for(x); }
    static std::unique_ptr<JsonSink> sink(event::History& x) { return sink_for(x.overlay); }
    static std::unique_ptr<JsonSink> sink(event::Bounds& x) { return sink_for(x.bounds); }
    static std::unique_ptr<JsonSink> sink(event::PositionChanged& x) { return sink_for(x.position); }
    static std::unique_ptr<JsonSink> sink(event::Action& x) { return sink_for(x.action); }
    static std::unique_ptr<JsonSink> sink(event::Fault& x) { return sink_for(x.message); }
};

// Whether the alternative carries data: the commands without data are
// exactly the empty records.
template <class T>
constexpr bool kHasData = !std::is_empty_v<T>;

// The alternative of `V` named `name`, made in `out`; false when none is.
template <class V, std::size_t N>
bool emplace_by_name(V& out, const std::string& name, const std::array<std::string_view, N>& names,
                     bool with_data) {
    // Goes through the alternatives in turn; names are compared at run time, but each step knows
    // its type T at compile time. Asked for a bare "Show", step 5 matches the name, but Show has
    // data, so nothing is made and out keeps its value.
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using T = std::variant_alternative_t<I, V>;
                if (found || kHasData<T> != with_data || names[I] != name) return;
                // This line is compiled for every alternative, matching or not, so each must be
                // default constructible.
                out.template emplace<I>();
                found = true;
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return found;
}

// Binds UnionSink to a real variant: V is the variant, Data supplies the sink overloads, and
// names_ refers to one of the arrays at the top, which live as long as the program.
template <class V, class Data, std::size_t N>
class VariantSink final : public UnionSink {
  public:
    VariantSink(V& out, std::string_view what, const std::array<std::string_view, N>& names)
        : UnionSink(what), out_(out), names_(names) {}

  protected:
    bool unit(const std::string& name) override { return emplace_by_name(out_, name, names_, false); }
    std::unique_ptr<JsonSink> data(const std::string& name) override {
        if (!emplace_by_name(out_, name, names_, true)) return nullptr;
        return std::visit(
            [](auto& x) -> std::unique_ptr<JsonSink> {
                // Data has no sink overload for empty records, so the call must not be compiled
                // for them; the null branch is not reached, as emplace_by_name has just made an
                // alternative with data.
                if constexpr (kHasData<std::remove_cvref_t<decltype(x)>>)
                    return Data::sink(x);
                else
                    return nullptr;
            },
            out_);
    }

  private:
    V& out_;
    const std::array<std::string_view, N>& names_;
};

template <class V, class Data, std::size_t N>
void write_variant(JsonWriter& w, const V& v, const std::array<std::string_view, N>& names) {
    // names is indexed by the variant's position, the same rule emplace_by_name reads by. Without
    // data the result is "Shutdown"; with data, {"Hover":false}.
    std::visit(
        [&](const auto& x) {
            if constexpr (!kHasData<std::remove_cvref_t<decltype(x)>>) {
                w.string(names[v.index()]);
            } else {
                w.begin_object();
                w.key(names[v.index()]);
                Data::write(w, x);
                w.end_object();
            }
        },
        v);
}

}  // namespace

template <>
struct JsonCodec<Command> {
    static void write(JsonWriter& w, const Command& c) { write_variant<Command, CommandData>(w, c, kCommandNames); }
    static std::unique_ptr<JsonSink> sink(Command& c) {
        return std::make_unique<VariantSink<Command, CommandData, kCommandNames.size()>>(c, "command", kCommandNames);
    }
};

namespace {

// Counts bytes, not characters: 128 bytes hold 42 Chinese characters of three UTF-8 bytes each.
bool within_bytes(const std::string& s, std::size_t max) { return s.size() <= max; }

// Text for the old value-based entry points, which keep their signatures.
std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

template <class T>
tsr::Result<T> read_value(const json& value) {
    // The value is written out as text and read by the same sinks as a pipe frame, so the same
    // field rules apply to both. A failure returns before out is handed over, so callers do not
    // see a half-filled record.
    T out{};
    TSR_TRY(read_json_into(text_of(value), JsonCodec<T>::sink(out)));
    return out;
}

}  // namespace

// ---- Records ----

SubtitleResult validate_render_settings(const RenderSettings& s) {
    // Checked first because it has its own message: with a fixed height of 100 and a bad colour,
    // the caller is told about the height. No fixed height passes.
    if (s.overlay_fixed_height && (*s.overlay_fixed_height < 160 || *s.overlay_fixed_height > 2160))
        return std::unexpected(std::string(kFixedHeightOutOfRangeMessage));
    // overlay_height runs from 120 to 320, and the opacity ends at 99, while a design's runs from
    // 1 to 100. Both colours must be given in full, so an empty one is refused.
    const bool ok = overlay_width_in_range(s.overlay_width) && s.overlay_height >= 120 &&
                    s.overlay_height <= 320 && overlay_scale_in_range(s.overlay_scale) &&
                    s.overlay_opacity <= 99 && within_bytes(s.communication_language, 128) &&
                    within_bytes(s.overlay_lock_shortcut, 128) && within_bytes(s.teammate_pause_shortcut, 128) &&
                    all_hex_colors({s.overlay_cable_color, s.overlay_me_color});
    if (!ok) return std::unexpected(std::string(kInvalidRenderSettingsMessage));
    return {};
}

ordered_json serialize_render_settings(const RenderSettings& s) { return json_record_value(s); }
tsr::Result<RenderSettings> parse_render_settings(const json& value) {
    return read_value<RenderSettings>(value);
}
ordered_json serialize_subtitle_event(const SubtitleEvent& e) { return json_record_value(e); }
tsr::Result<SubtitleEvent> parse_subtitle_event(const json& value) {
    return read_value<SubtitleEvent>(value);
}
ordered_json serialize_history_overlay(const HistoryOverlay& h) { return json_record_value(h); }
tsr::Result<HistoryOverlay> parse_history_overlay(const json& value) {
    return read_value<HistoryOverlay>(value);
}
ordered_json serialize_overlay_position(const OverlayPosition& p) { return json_record_value(p); }
tsr::Result<OverlayPosition> parse_overlay_position(const json& value) {
    return read_value<OverlayPosition>(value);
}
ordered_json serialize_live_edit_change(const LiveEditChange& change) { return json_record_value(change); }
tsr::Result<LiveEditChange> parse_live_edit_change(const json& value) {
    return read_value<LiveEditChange>(value);
}
tsr::Result<RendererAction> parse_renderer_action(const json& value) {
    return read_value<RendererAction>(value);
}

// ---- Names ----

std::string_view command_name(const Command& c) { return kCommandNames[c.index()]; }

bool command_asks_reply(const Command& c) {
    // Answers yes for whatever is not listed, so a new command asks for a reply unless it is added
    // here.
    return !(std::holds_alternative<command::Translation>(c) || std::holds_alternative<command::ToggleLock>(c) ||
             std::holds_alternative<command::Shutdown>(c));
}

std::string_view event_name(const Event& e) { return kEventNames[e.index()]; }

// ---- Bodies ----

std::string encode_request(const Request& request) {
    JsonWriter w;
    write_json_record(w, request);
    // out is a member, so a plain return would copy it; w is not used again.
    return std::move(w.out);
}

std::string encode_event(const Event& e) {
    JsonWriter w;
    // The object is opened for every event, with no bare-name form, which fits because each event
    // has data. A Fault gives {"Fault":"text"}.
    w.begin_object();
    w.key(event_name(e));
    std::visit([&](const auto& x) { EventData::write(w, x); }, e);
    w.end_object();
    return std::move(w.out);
}

tsr::Result<Request> decode_request(std::string_view body) {
    Request request;
    // The sink writes into request while the body is read; on failure TSR_TRY leaves with the
    // error and the half-filled request is dropped.
    TSR_TRY(read_json_into(body, std::make_unique<RecordSink<Request>>(request)));
    return request;
}

tsr::Result<Event> decode_event(std::string_view body) {
    Event e;
    TSR_TRY(read_json_into(body, std::make_unique<VariantSink<Event, EventData, kEventNames.size()>>(e, "event", kEventNames)));
    return e;
}

// ---- Frames ----

tsr::Result<std::string> make_subtitle_frame(std::string_view body) {
    // Compared at full size before the cast to 32 bits, which could otherwise cut a huge length
    // down to one that looks valid.
    if (body.size() > kMaxSubtitleFrameLength) return std::unexpected(std::string(kFrameTooLarge));
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // The length goes out lowest byte first, whatever the machine's own order: 300 is 0x012C and
    // becomes 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    frame.append(body);
    return frame;
}

SubtitleResult write_subtitle_frame(ByteWriter& out, std::string_view body, bool flush) {
    // A body that is too long fails before anything is written, so the stream is still at a frame
    // boundary.
    auto frame = TSR_TRY(make_subtitle_frame(body));
    if (auto w = out.write_all(frame); !w) return w;
    if (flush) return out.flush();
    return {};
}

tsr::Result<std::optional<std::string>> read_subtitle_frame_body(ByteReader& in) {
    // The first byte is read alone so that an end before it can be told from an end inside the
    // length: no byte gives an empty optional, one to three bytes give an error.
    std::array<char, 4> len_bytes{};
    // Zero bytes where a frame would start is the writer closing the pipe.
    if (TSR_TRY(in.read_some(std::span(len_bytes).first(1))) == 0) return std::optional<std::string>{};
    auto rest = TSR_TRY(read_exact(in, std::span(len_bytes).subspan(1)));
    if (!rest) return std::unexpected(std::string("subtitle frame ended inside its length"));
    std::uint32_t n = 0;
    // Undoes the write order from the top byte down: 2C 01 00 00 gives 0, 0, 1, then 1 * 256 + 44
    // = 300. The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise fill the upper bits with ones.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(len_bytes[static_cast<std::size_t>(i)]);
    // Must come before the body is allocated, or a damaged length could ask for nearly 4 GiB. Zero
    // is refused too, since an empty body is no JSON text.
    if (n == 0 || n > kMaxSubtitleFrameLength) return std::unexpected(std::string(kInvalidFrameLength));
    std::string body(n, '\0');
    auto got = TSR_TRY(read_exact(in, std::span(body)));
    if (!got) return std::unexpected(std::string("subtitle frame ended inside its body"));
    return std::optional<std::string>(std::move(body));
}

namespace {
template <class T, class Decode>
tsr::Result<std::optional<T>> read_message(ByteReader& in, Decode decode) {
    // Keeps three outcomes apart: an error from reading or decoding, an empty optional when the
    // input ended between frames, and a message. A loop over it must therefore test the result
    // first and the optional second.
    auto body = TSR_TRY(read_subtitle_frame_body(in));
    if (!body) return std::optional<T>{};
    auto message = TSR_TRY(decode(*body));
    return std::optional<T>(std::move(message));
}
}  // namespace

SubtitleResult write_subtitle_command(ByteWriter& renderer_input, const Request& request) {
    // Not flushed here, unlike an event, so flushing a writer that buffers is left to the caller.
    return write_subtitle_frame(renderer_input, encode_request(request), false);
}

tsr::Result<std::optional<Event>> read_subtitle_frame(ByteReader& renderer_output) {
    return read_message<Event>(renderer_output, decode_event);
}

tsr::Result<std::optional<Request>> read_request_frame(ByteReader& input) {
    return read_message<Request>(input, decode_request);
}

SubtitleResult write_event_frame(ByteWriter& output, const Event& event) {
    // Flushed at once so that an event does not wait in a buffer for the next one.
    return write_subtitle_frame(output, encode_event(event), true);
}

}  // namespace tsr
