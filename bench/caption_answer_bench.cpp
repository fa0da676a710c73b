#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/fd_stream.hpp"
#include "platform/process.hpp"

// How long the built renderer takes to answer the command after a teammate's
// caption: the caption is taken and laid out before the answer comes, and the
// frame that draws it is drawn before the next caption's. Captions of one
// letter and many combining marks, single graphemes of the other kinds that
// grow one, and ordinary text from a short line to what the pipe carries. The
// renderer answers within 3 s or the client gives up on it; a case that times
// out is reported as an error.
// Needs an X display: without one it runs itself again inside
// scripts/test-env. Pinned with taskset beside busy loops it shows what a
// loaded machine makes of it.

namespace {

namespace fs = std::filesystem;
using namespace tsr;
using namespace std::chrono_literals;

fs::path build_dir() {
    if (const char* d = std::getenv("TSR_BUILD_DIR")) return d;
    return fs::canonical("/proc/self/exe").parent_path().parent_path();
}

// One started renderer with a shown overlay.
class Renderer {
  public:
    Renderer() {
        ::signal(SIGPIPE, SIG_IGN);
        platform::SpawnOptions o;
        o.argv = {(build_dir() / "subtitle" / "tessarin-subtitle").string()};
        o.in = platform::Stdio::pipe();
        o.out = platform::Stdio::pipe();
        o.parent_death_signal = SIGKILL;
        auto child = platform::spawn(o);
        if (!child) {
            error = child.error().text();
            return;
        }
        child_.emplace(std::move(*child));
        if (!ask(command::Initialize{kSubtitleProtocolNumber, std::string(kSubtitleProtocolVersion),
                                     testing::sample_render_settings()}))
            return;
        (void)ask(command::Show{true});
    }
    // Queues without asking for an answer.
    void post(Command c) {
        platform::FdWriter w(child_->stdin_pipe().get());
        if (auto sent = write_subtitle_command(w, {0, std::move(c)}); !sent) error = sent.error();
    }
    // Sends and reads until the answer; false with `error` set otherwise.
    bool ask(Command c) {
        const std::uint64_t id = next_id_++;
        platform::FdWriter w(child_->stdin_pipe().get());
        if (auto sent = write_subtitle_command(w, {id, std::move(c)}); !sent) {
            error = sent.error();
            return false;
        }
        platform::FdReader r(child_->stdout_pipe().get());
        while (true) {
            pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) {
                error = "the renderer said nothing for 10 s";
                return false;
            }
            auto e = read_subtitle_frame(r);
            if (!e || !*e) {
                error = e ? "the renderer ended" : e.error();
                return false;
            }
            if (auto* f = std::get_if<event::Fault>(&**e)) {
                error = "Fault: " + f->message;
                return false;
            }
            if (auto* reply = std::get_if<event::Reply>(&**e); reply && reply->id == id) {
                if (!reply->result) error = "refused: " + reply->result.error();
                return reply->result.has_value();
            }
        }
    }
    std::string error;

  private:
    std::optional<platform::Child> child_;
    std::uint64_t next_id_ = 1;
};

// A teammate's final; two sources in turn, so each caption takes the lane.
SubtitleEvent caption(std::uint64_t i, std::string zh) {
    SubtitleEvent e;
    e.kind = "subtitle";
    e.source = i % 2 ? "cable.a" : "cable.b";
    e.turn_id = "t" + std::to_string(i);
    e.client_turn_seq = i;
    e.zh = std::move(zh);
    return e;
}

void answer_after(benchmark::State& st, const std::string& text) {
    Renderer r;
    if (!r.error.empty()) return st.SkipWithError(r.error.c_str());
    std::uint64_t i = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        r.post(command::Translation{caption(++i, text)});
        if (!r.ask(command::Show{true})) return st.SkipWithError(r.error.c_str());
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    st.counters["bytes"] = static_cast<double>(text.size());
}

std::string acute_accents(std::int64_t n) {
    std::string marks;
    for (std::int64_t i = 0; i < n; ++i) marks += "\u0301";
    return marks;
}

// One letter carrying `marks` acute accents: one grapheme.
void BM_AnswerAfterCombiningMarks(benchmark::State& st) { answer_after(st, "a" + acute_accents(st.range(0))); }
BENCHMARK(BM_AnswerAfterCombiningMarks)->Arg(1)->Arg(30)->Arg(1000)->Arg(16000)->Arg(32000)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Grapheme {
    std::string base;
    std::string unit;  // repeated until the text has the bench's bytes
};
// 64 KB of one kind of text: one grapheme of each kind that extends one, and
// letters that each carry the 30 marks a grapheme keeps.
void BM_AnswerAfterLongGraphemes(benchmark::State& st, Grapheme g) {
    std::string text = g.base;
    while (text.size() < static_cast<std::size_t>(st.range(0))) text += g.unit;
    answer_after(st, text);
}
#define GRAPHEME_CASE(name, base, unit) \
    BENCHMARK_CAPTURE(BM_AnswerAfterLongGraphemes, name, Grapheme{base, unit}) \
        ->Arg(64 * 1024)->UseManualTime()->Unit(benchmark::kMillisecond)
GRAPHEME_CASE(hangul_vowels, "\u1100", "\u1161");
GRAPHEME_CASE(joined_emoji, "\U0001F44D", "\u200D\U0001F44D");
GRAPHEME_CASE(variation_selectors, "a", "\uFE0F");
GRAPHEME_CASE(spacing_marks, "\u0915", "\u093E");
GRAPHEME_CASE(letters_of_30_marks, "", "a" + acute_accents(30))->Arg(256 * 1024)->Arg(900 * 1024);

void BM_AnswerAfterOrdinaryText(benchmark::State& st) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(st.range(0)))
        text += "Rotate to B, they are stacking site. 转 B，他们在包点架了狙。";
    answer_after(st, text);
}
BENCHMARK(BM_AnswerAfterOrdinaryText)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Arg(900 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs this program again inside the test session, which brings the display.
int run_in_test_env(int argc, char** argv) {
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", std::string(TSR_SOURCE_DIR) + "/scripts/test-env",
              fs::canonical("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) o.argv.emplace_back(argv[i]);
    o.env["TSR_BUILD_DIR"] = build_dir().string();
    auto child = platform::spawn(o);
    if (!child) return 1;
    auto done = child->wait();
    return done && done->code ? *done->code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* d = std::getenv("DISPLAY"); !d || !*d) return run_in_test_env(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
