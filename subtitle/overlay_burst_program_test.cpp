// The built renderer on the test display under what a translation brings:
// bursts of lines faster than a busy render thread takes them or a client
// reads what it says back, lines nobody can see, texts as long as the pipe
// carries and graphemes of thousands of code points. In each it answers
// every command, sends no Fault, stays on the screen and ends up drawing the
// newest line.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "subtitle/overlay_probe_support.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using namespace overlay_testing;
using platform::PixelRect;
using platform::testing::ProbeImage;
using testing::sample_design;
using testing::sample_render_settings;

// Xvfb's one screen; it names no smaller work area.
constexpr PixelRect kScreen{0, 0, 1920, 1080};

// Each command costs the render thread this much: a game beside it.
const std::map<std::string, std::optional<std::string>> kBusy{{"TESSARIN_TEST_RENDER_DELAY_MS", "2"}};

// A final line of a lane. Teammates' lines alternate between two sources so
// that each one takes the caption for itself instead of joining the last.
SubtitleEvent line(std::string_view lane, std::uint64_t i, std::string zh, std::string en = "") {
    SubtitleEvent e;
    e.kind = "subtitle";
    e.source = lane == "me" ? "me" : (i % 2 ? "cable.a" : "cable.b");
    e.turn_id = std::string(lane) + std::to_string(i);
    e.client_turn_seq = i;
    e.zh = std::move(zh);
    e.en = std::move(en);
    return e;
}

bool inside(const PixelRect& r, const PixelRect& area) {
    return r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom;
}

std::optional<ProbeImage> picture(X11Probe& probe) {
    auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
    if (!seen) return std::nullopt;
    return image_now(probe, seen->id);
}

// The overlay's picture once a fresh renderer shows `newest` alone.
std::optional<ProbeImage> picture_of(X11Probe& probe, const RenderSettings& settings,
                                     const std::optional<SubtitleDesign>& design, const SubtitleEvent& newest) {
    Session s(settings);
    if (design) s.call(command::Design{*design});
    s.call(command::Show{true});
    s.renderer.send({0, command::Translation{newest}});
    // Drawn once the picture stops being the empty caption.
    auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
    if (!seen) return std::nullopt;
    const auto empty = image_now(probe, seen->id);
    return settled_image(probe, seen->id, empty ? &empty->pixels : nullptr);
}

// Sends on a thread of its own while the test reads: the renderer's history
// panels must be read as it writes them, as the client does.
class Sender {
  public:
    Sender(Renderer& r, std::vector<Request> requests)
        : thread_([&r, requests = std::move(requests), this] {
              for (const auto& q : requests) r.send(q);
              done_ = true;
          }) {}
    ~Sender() { thread_.join(); }
    bool done() const { return done_; }

  private:
    std::atomic<bool> done_{false};
    std::jthread thread_;
};

// Reads until the reply to `id` came; false on a Fault, the end or the limit.
::testing::AssertionResult replied(Renderer& r, std::uint64_t id, std::chrono::milliseconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
        for (; seen < r.others.size(); ++seen) {
            const Event& e = r.others[seen];
            if (auto* f = std::get_if<event::Fault>(&e)) return ::testing::AssertionFailure() << "Fault: " << f->message;
            if (auto* reply = std::get_if<event::Reply>(&e); reply && reply->id == id) {
                if (!reply->result) return ::testing::AssertionFailure() << "refused: " << reply->result.error();
                return ::testing::AssertionSuccess();
            }
        }
        if (std::chrono::steady_clock::now() >= until) return ::testing::AssertionFailure() << "no reply to " << id;
        if (!r.read_for(100ms)) return ::testing::AssertionFailure() << "the renderer ended";
    }
}

// Whether nothing read so far was a Fault.
bool no_fault(const Renderer& r) {
    return std::ranges::none_of(r.others, [](const Event& e) { return std::holds_alternative<event::Fault>(e); });
}

// Until the window shows `want`, reading what the renderer says meanwhile.
bool shows(X11Probe& probe, Renderer& r, const ProbeImage& want) {
    return tsr::testing::wait_until(
        [&] {
            (void)r.read_for(20ms);
            auto now = picture(probe);
            return now && now->width == want.width && now->height == want.height && now->pixels == want.pixels;
        },
        tsr::testing::kPatience, 30ms);
}

// Teammates' finals "第1句" to "第n句".
std::vector<SubtitleEvent> numbered_finals(std::uint64_t n) {
    std::vector<SubtitleEvent> lines;
    for (std::uint64_t i = 1; i <= n; ++i) lines.push_back(line("cable", i, "第" + std::to_string(i) + "句"));
    return lines;
}

// A burst of `n` numbered finals for a busy renderer: the lines, what the
// renderer must end up drawing (the newest alone), and that renderer,
// started and shown. No picture without the display.
struct Burst {
    std::vector<SubtitleEvent> lines;
    std::optional<ProbeImage> want;
    std::unique_ptr<Session> session;
};
Burst busy_burst(X11Probe& probe, std::uint64_t n) {
    Burst b{numbered_finals(n), std::nullopt, nullptr};
    EXPECT_TRUE(probe.connected());
    if (!probe.connected()) return b;
    probe.clear_resources();
    b.want = picture_of(probe, sample_render_settings(), std::nullopt, b.lines.back());
    b.session = std::make_unique<Session>(sample_render_settings(), program_testing::program_path(), kBusy);
    b.session->call(command::Show{true});
    return b;
}

std::vector<Request> translations(const std::vector<SubtitleEvent>& lines) {
    std::vector<Request> out;
    for (const auto& l : lines) out.push_back({0, command::Translation{l}});
    return out;
}

TEST(SubtitleOverlayUnderLoadOnX11Display, TwoThousandCaptionsInOneBurstToABusyRenderThread) {
    X11Probe probe;
    auto [lines, want, session] = busy_burst(probe, 2000);
    ASSERT_TRUE(want);
    Session& s = *session;
    // Questions among the lines, answered by the render thread in turn; the
    // reader waits for each answer, so they are far enough apart that the
    // lines between them overfill the command channel.
    std::vector<Request> requests;
    std::vector<std::uint64_t> asked;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        requests.push_back({0, command::Translation{lines[i]}});
        if (i % 1000 == 999) {
            asked.push_back(s.id++);
            requests.push_back({asked.back(), command::Show{true}});
        }
    }
    {
        Sender sender(s.renderer, std::move(requests));
        for (const std::uint64_t id : asked) EXPECT_TRUE(replied(s.renderer, id));
    }
    EXPECT_TRUE(shows(probe, s.renderer, *want)) << "the newest line, alone";
    auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(inside(seen->rect, kScreen));
    EXPECT_TRUE(no_fault(s.renderer));
    s.call(command::Show{false});
}

TEST(SubtitleOverlayUnderLoadOnX11Display, AThousandFinalsNobodySeesKeepOnlyTheNewest) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    SubtitleDesign hides_me = sample_design();
    hides_me.theme = "neon";
    hides_me.show_me = false;
    SubtitleDesign shows_me = hides_me;
    shows_me.show_me = true;
    struct Case {
        const char* what;
        std::string_view lane;
        std::optional<SubtitleDesign> design;  // while the lines come
        std::vector<Command> then;             // to see them
        std::optional<SubtitleDesign> seen_with;
    };
    const Case cases[] = {
        {"teammates' lines while the overlay is hidden", "cable", std::nullopt, {command::Show{true}}, std::nullopt},
        {"own lines hidden by the design", "me", hides_me, {command::Show{true}, command::Design{shows_me}}, shows_me},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SubtitleEvent> lines;
        for (std::uint64_t i = 1; i <= 1000; ++i) lines.push_back(line(c.lane, i, "句" + std::to_string(i)));
        const auto want = picture_of(probe, sample_render_settings(), c.seen_with, lines.back());
        ASSERT_TRUE(want);

        Session s(sample_render_settings(), program_testing::program_path(), kBusy);
        if (c.design) s.call(command::Design{*c.design});
        if (c.design) s.call(command::Show{true});
        auto requests = translations(lines);
        requests.push_back({s.id, command::Hover{false}});
        {
            Sender sender(s.renderer, std::move(requests));
            EXPECT_TRUE(replied(s.renderer, s.id));
        }
        ++s.id;
        for (const auto& command : c.then) {
            s.renderer.send({s.id, command});
            EXPECT_TRUE(replied(s.renderer, s.id));
            ++s.id;
        }
        EXPECT_TRUE(shows(probe, s.renderer, *want)) << "the newest line at once";
        auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
        ASSERT_TRUE(seen);
        EXPECT_TRUE(inside(seen->rect, kScreen));
    }
}

TEST(SubtitleOverlayUnderLoadOnX11Display, CaptionsLongerThanTheScreenOrOfHugeGraphemesStayOnIt) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    const SubtitleEvent next = line("cable", 3, "下一句");
    const auto want_next = picture_of(probe, sample_render_settings(), std::nullopt, next);
    ASSERT_TRUE(want_next);
    auto repeated = [](std::string_view unit, std::size_t bytes, std::string text = "") {
        while (text.size() < bytes) text += unit;
        return text;
    };
    std::string twenty_thousand;
    for (int i = 0; i < 2000; ++i) twenty_thousand += "第" + std::to_string(i % 10) + "段文字，";  // 10 characters
    const std::string nine_hundred_kb = repeated("很长的一句话。", 900'000);
    const std::string acute = "\u0301";
    struct Case {
        const char* what;
        std::string zh, en;
        bool grows;  // past what the screen holds
    } cases[] = {
        {"20,000 characters", twenty_thousand, "and " + twenty_thousand.substr(0, 3000), true},
        {"900 KB", nine_hundred_kb, "and " + nine_hundred_kb.substr(0, 3000), true},
        {"a letter and 32,000 accents", repeated(acute, 64'000, "a"), "", false},
        {"64 KB of emoji joined into one", repeated("\u200D\U0001F44D", 64'000, "\U0001F44D"), "", false},
        {"900 KB of letters of 30 accents each", repeated("a" + repeated(acute, 60), 900'000), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(sample_render_settings(), program_testing::program_path(), kBusy);
        s.call(command::Show{true});
        const auto normal = seen_when(probe, [](auto& w) { return w.viewable; });
        ASSERT_TRUE(normal);
        const auto waiting = settled_image(probe, normal->id);
        ASSERT_TRUE(waiting);
        s.renderer.send({0, command::Translation{line("cable", 2, c.zh, c.en)}});
        // Asked again and again until the line is on the screen: the answers
        // that wait for the frame laying it out come within the renderer's
        // own wait as well.
        const bool drawn = tsr::testing::wait_until(
            [&] {
                s.call(command::Show{true});
                auto now = image_now(probe, normal->id);
                return HasFailure() || (now && now->pixels != waiting->pixels);
            },
            tsr::testing::kPatience, 20ms);
        if (HasFailure()) return;  // an answer that did not come, reported above
        ASSERT_TRUE(drawn);
        // It grows as far as the screen lets it, and no further.
        auto seen = seen_when(probe, [&](auto& w) { return !c.grows || w.rect.height() > 600; });
        ASSERT_TRUE(seen);
        EXPECT_TRUE(inside(seen->rect, kScreen)) << seen->rect.top << " " << seen->rect.bottom;
        EXPECT_TRUE(inked(probe, *seen));
        // The next line takes the caption, back where it was.
        s.renderer.send({0, command::Translation{next}});
        EXPECT_TRUE(shows(probe, s.renderer, *want_next));
        EXPECT_EQ(seen_when(probe, [](auto& w) { return w.viewable; })->rect, normal->rect);
        s.call(command::Show{false});
        EXPECT_TRUE(no_fault(s.renderer));
    }
}

TEST(SubtitleOverlayUnderLoadOnX11Display, FinalsFasterThanTheClientReadsEndInTheNewestHistory) {
    X11Probe probe;
    auto [lines, want, session] = busy_burst(probe, 2000);
    ASSERT_TRUE(want);
    Session& s = *session;
    // Nothing is read while the lines go out: the pipe back fills at once and
    // every history panel after that waits in the renderer. A renderer that
    // gave up stops taking lines, so reading starts after a while anyway.
    auto requests = translations(lines);
    requests.push_back({s.id, command::Show{true}});
    {
        Sender sender(s.renderer, std::move(requests));
        (void)tsr::testing::wait_until([&] { return sender.done(); }, tsr::testing::kPatience, 20ms);
        EXPECT_TRUE(replied(s.renderer, s.id));
    }
    ++s.id;
    EXPECT_TRUE(shows(probe, s.renderer, *want)) << "the newest line";
    EXPECT_TRUE(no_fault(s.renderer));
    // The last panel is the newest: the five lines before the newest one.
    ASSERT_FALSE(s.renderer.histories.empty());
    EXPECT_LT(s.renderer.histories.size(), lines.size()) << "panels nobody read were replaced";
    std::vector<std::string> rows;
    for (const auto& r : s.renderer.histories.back().rows) rows.push_back(r.primary);
    EXPECT_EQ(rows, (std::vector<std::string>{"第1995句", "第1996句", "第1997句", "第1998句", "第1999句"}));
    s.call(command::Show{false});
}

TEST(SubtitleOverlayUnderLoadOnX11Display, HistoryOfSixLongLinesFitsThePipe) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    std::vector<SubtitleEvent> lines;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        std::string zh;
        while (zh.size() < 140'000) zh += "第" + std::to_string(i) + "句很长。";
        zh += "尾" + std::to_string(i);
        lines.push_back(line("cable", i, zh, std::string(70'000, 'x') + "end " + std::to_string(i)));
    }
    auto requests = translations(lines);
    // Answered by the render thread once it has taken the six lines.
    requests.push_back({s.id, command::Show{true}});
    {
        Sender sender(s.renderer, std::move(requests));
        EXPECT_TRUE(replied(s.renderer, s.id));
    }
    ++s.id;
    // The panel after the sixth line: the five before it, each keeping its end.
    ASSERT_FALSE(s.renderer.histories.empty());
    const auto& rows = s.renderer.histories.back().rows;
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_TRUE(rows[r].primary.starts_with("…")) << r;
        EXPECT_TRUE(rows[r].primary.ends_with("尾" + std::to_string(r + 1))) << r;
        EXPECT_TRUE(rows[r].secondary.ends_with("end " + std::to_string(r + 1))) << r;
    }
    auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(inside(seen->rect, kScreen));
    EXPECT_TRUE(inked(probe, *seen));
    s.call(command::Show{false});
}

}  // namespace
}  // namespace tsr
