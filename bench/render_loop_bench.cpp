// The built renderer as the client runs it: tessarin-subtitle started on its
// pipes, its own render thread and frame loop drawing into its window on an X
// display, fed the pipe's records of a match. For each theme it runs
//
//   moving  a two-line teammate partial growing every 120 ms, the teammate's
//           final every 1.2 s and an own final every 1.5 s;
//   still   the last captions left standing;
//   idle    shown with nothing new for the idle time, then hidden;
//
// and prints the render thread's CPU time per drawn frame and the frames per
// second. Frames are counted outside the renderer, by the X server's damage
// reports on the overlay window (one per picture put in it); CPU time is the
// scheduler's run time of the render thread (the program's main thread).
// The figures carry the load average: taken beside other work they say so.
//
//   render_loop_bench [--themes a,b,...] [--seconds S] [--still-seconds S]
//                     [--idle-seconds S] [--cores LIST] [--busy N]
//                     [--busy-cores LIST] [--outside [--outside-events E]]
//                     [--renderer-prefix "TOOL ARGS"] [--callgrind-still DIR]
//                     [--callgrind-moving DIR]
//                     [--settle-seconds S]
//
// --cores pins the renderer (and its X server, when the bench starts one, is
// kept off them); --busy starts N spinning loops on --busy-cores (default:
// the cores not given to the renderer). --outside runs `perf stat -t` on the
// render thread over each moving run and again over each still run, and
// prints its counts beside the bench's (per frame of that run);
// --outside-events adds perf events to it (instructions:u where the machine
// counts them, a uprobe on the frame drawing), whose counts are printed too.
// --renderer-prefix starts the renderer under a tool (valgrind's callgrind,
// for counts of instructions that hold whatever else the machine does).
//
// --callgrind-still starts the renderer under callgrind with its counting
// off, turns it on (callgrind_control) for the still run only and dumps it
// to DIR/<theme>.out; the render thread's instructions over the still run,
// divided by the still frames the X server saw, are printed as Ir/frame.
// Under callgrind the renderer is slower, so it draws fewer frames; a theme
// whose frame's work depends on how far its animation moved between frames
// counts a little differently than it would run plainly, but alike for any
// two builds run so. --callgrind-moving counts the moving run the same way
// (after the warm-up, so the fonts' unpacking and the first layouts are left
// out) and prints its Ir/frame; with both, the moving run is the first dump
// and the still run the second. --settle-seconds is the wait between the moving and the
// still run (1 s: the last finals' reveals end within it).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_display.hpp"
#include "bench/bench_machine.hpp"
#include "common/subtitle_design.hpp"
#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/fd_stream.hpp"
#include "platform/overlay_window.hpp"
#include "platform/process.hpp"
#include "platform/testing/x11_probe.hpp"

namespace {

using namespace tsr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::parse_cores;
using bench::start_busy_loops;

struct Options {
    std::vector<std::string> themes;
    double seconds = 5;
    double still_seconds = 3;
    double idle_seconds = 1;
    std::optional<std::string> cores;
    int busy = 0;
    std::optional<std::string> busy_cores;
    bool outside = false;
    std::string outside_events;
    std::vector<std::string> renderer_prefix;
    std::optional<fs::path> callgrind_still;
    std::optional<fs::path> callgrind_moving;
    double settle_seconds = 1;
};

[[noreturn]] void fail(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "render_loop_bench: %s\n", why.c_str());
    std::_Exit(1);
}

std::vector<std::string> split(const std::string& list, char by) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, by);)
        if (!part.empty()) out.push_back(part);
    return out;
}

cpu_set_t all_cores_but(const cpu_set_t& taken) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0) fail("cannot read the bench's cores");
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all) && !CPU_ISSET(c, &taken)) CPU_SET(c, &rest);
    return CPU_COUNT(&rest) > 0 ? rest : all;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        auto seconds = [&]() {
            const double s = std::atof(value().c_str());
            if (!(s > 0) || s > 600) fail(a + " takes 0 to 600 seconds");
            return s;
        };
        if (a == "--themes") o.themes = split(value(), ',');
        else if (a == "--seconds") o.seconds = seconds();
        else if (a == "--still-seconds") o.still_seconds = seconds();
        else if (a == "--idle-seconds") o.idle_seconds = seconds();
        else if (a == "--cores") o.cores = value();
        else if (a == "--busy") o.busy = std::max(0, std::atoi(value().c_str()));
        else if (a == "--busy-cores") o.busy_cores = value();
        else if (a == "--outside") o.outside = true;
        else if (a == "--outside-events") o.outside_events = value();
        else if (a == "--renderer-prefix") o.renderer_prefix = split(value(), ' ');
        else if (a == "--callgrind-still") o.callgrind_still = fs::absolute(value());
        else if (a == "--callgrind-moving") o.callgrind_moving = fs::absolute(value());
        else if (a == "--settle-seconds") o.settle_seconds = seconds();
        else fail("unknown argument " + a);
    }
    if (o.themes.empty())
        for (std::string_view t : kSubtitleThemeIds) o.themes.emplace_back(t);
    for (const std::string& t : o.themes)
        if (!is_subtitle_theme_id(t)) fail("no theme " + t);
    if (o.callgrind_still && o.callgrind_moving && *o.callgrind_still != *o.callgrind_moving)
        fail("--callgrind-still and --callgrind-moving write to one folder");
    if ((o.callgrind_still || o.callgrind_moving) && !o.renderer_prefix.empty())
        fail("--callgrind-still and --callgrind-moving make their own renderer prefix");
    return o;
}

// Nanoseconds the thread has run, as the scheduler counts them.
std::uint64_t thread_run_ns(pid_t pid, pid_t tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

std::uint64_t process_run_ns(pid_t pid) {
    std::uint64_t sum = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sum += thread_run_ns(pid, static_cast<pid_t>(std::atoi(task.path().filename().c_str())));
    return sum;
}

// ---- the renderer on its pipes ----

class Renderer {
  public:
    Renderer(const fs::path& program, const std::optional<cpu_set_t>& cores, const std::vector<std::string>& prefix) {
        platform::SpawnOptions o;
        o.argv = prefix;
        o.argv.push_back(program.string());
        o.in = platform::Stdio::pipe();
        o.out = platform::Stdio::pipe();
        o.parent_death_signal = SIGKILL;
        // The child takes the bench's cores at the fork: they are the
        // renderer's for that moment.
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ::sched_getaffinity(0, sizeof mine, &mine);
        if (cores) ::sched_setaffinity(0, sizeof *cores, &*cores);
        auto child = platform::spawn(o);
        if (cores) ::sched_setaffinity(0, sizeof mine, &mine);
        if (!child) fail("cannot start the renderer: " + child.error().text());
        child_.emplace(std::move(*child));
        reader_ = std::thread([this] { read_events(); });
    }
    ~Renderer() {
        child_->stdin_pipe().reset();
        if (auto done = child_->wait_for(10s); !done || !*done) ::kill(child_->pid(), SIGKILL);
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return child_->pid(); }

    void send(const Request& r) {
        platform::FdWriter w(child_->stdin_pipe().get());
        if (auto sent = write_subtitle_command(w, r); !sent) fail("the renderer's input: " + sent.error());
    }
    // A request that answers, and its answer.
    void call(Command c) {
        const std::uint64_t id = next_id_++;
        send({id, std::move(c)});
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 20s, [&] { return replies_.contains(id) || ended_; }))
            fail("the renderer did not answer request " + std::to_string(id));
        if (!replies_.contains(id)) fail("the renderer ended: " + end_text_);
        if (!replies_[id]) fail("the renderer refused request " + std::to_string(id) + ": " + replies_[id].error());
    }

  private:
    // Everything the renderer writes is read at once, as the client does: a
    // full pipe would hold its writer thread.
    void read_events() {
        platform::FdReader r(child_->stdout_pipe().get());
        while (true) {
            auto e = read_subtitle_frame(r);
            std::lock_guard lock(mu_);
            if (!e || !*e) {
                ended_ = true;
                end_text_ = e ? "end of its output" : e.error();
                cv_.notify_all();
                return;
            }
            if (auto* reply = std::get_if<event::Reply>(&**e)) {
                replies_[reply->id] = reply->result;
                cv_.notify_all();
            } else if (auto* fault = std::get_if<event::Fault>(&**e)) {
                end_text_ = fault->message;
            }
        }
    }

    std::optional<platform::Child> child_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, SubtitleResult> replies_;
    bool ended_ = false;
    std::string end_text_;
    std::uint64_t next_id_ = 1;
};

// ---- frames counted by the X server ----

class FrameCounter {
  public:
    FrameCounter() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) fail("cannot open the X display");
        int error = 0;
        if (!XDamageQueryExtension(dpy_, &event_base_, &error)) fail("the display has no DAMAGE");
        if (::pipe(wake_) != 0) fail("no pipe");
    }
    ~FrameCounter() {
        stop();
        XCloseDisplay(dpy_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    void watch(unsigned long window) {
        stop();
        damage_ = XDamageCreate(dpy_, window, XDamageReportRawRectangles);
        XSync(dpy_, False);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (!running_) return;
        running_ = false;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        XDamageDestroy(dpy_, damage_);
        XSync(dpy_, True);
    }
    std::uint64_t frames() const { return frames_.load(); }

  private:
    void run() {
        pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (running_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != event_base_ + XDamageNotify) continue;
                // One picture put in the window is one report (its last
                // rectangle).
                if (!reinterpret_cast<const XDamageNotifyEvent&>(ev).more) frames_.fetch_add(1);
            }
            if (::poll(p, 2, 200) > 0 && (p[1].revents & POLLIN)) {
                char c;
                (void)!::read(wake_[0], &c, 1);
            }
        }
    }
    Display* dpy_ = nullptr;
    int event_base_ = 0;
    int wake_[2] = {-1, -1};
    Damage damage_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::atomic<std::uint64_t> frames_{0};
};

// ---- an outside count: perf stat on the render thread ----

class OutsideCount {
  public:
    OutsideCount(pid_t tid, double seconds, const std::string& events) {
        platform::SpawnOptions o;
        std::string list = "task-clock";
        if (!events.empty()) list += "," + events;
        char s[32];
        std::snprintf(s, sizeof s, "%.3f", seconds);
        o.argv = {"perf", "stat", "-x", ",", "-e", list, "-t", std::to_string(tid), "--", "sleep", s};
        o.out = platform::Stdio::null();
        o.err = platform::Stdio::pipe();
        o.parent_death_signal = SIGKILL;
        auto child = platform::spawn(o);
        if (!child) fail("cannot start perf: " + child.error().text());
        child_.emplace(std::move(*child));
    }
    // Each event's count (task-clock in ms).
    std::map<std::string, double> finish() {
        std::string text;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(child_->stderr_pipe().get(), buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        (void)child_->wait();
        std::map<std::string, double> counts;
        for (const std::string& line : split(text, '\n')) {
            // value,unit,event,...: empty fields kept, so an event without a
            // unit and a row with no metric both stay in place.
            std::vector<std::string> fields;
            std::stringstream in(line);
            for (std::string part; std::getline(in, part, ',');) fields.push_back(part);
            if (fields.size() < 3 || line.starts_with("#")) continue;
            // "<not counted>": the thread never ran while perf looked (a
            // still theme's still run), which is no time at all.
            counts[fields[2]] = std::atof(fields[0].c_str());
        }
        if (!counts.contains("task-clock")) fail("perf counted nothing: " + text);
        return counts;
    }

  private:
    std::optional<platform::Child> child_;
};

// ---- callgrind's count over the still run ----

void callgrind_control(const std::string& what, pid_t pid) {
    platform::SpawnOptions o;
    o.argv = {"callgrind_control", what, std::to_string(pid)};
    o.out = platform::Stdio::null();
    auto child = platform::spawn(o);
    if (!child) fail("cannot start callgrind_control: " + child.error().text());
    auto done = child->wait();
    if (!done || !done->success()) fail("callgrind_control " + what + " failed");
}

std::vector<std::string> callgrind_prefix(const fs::path& out) {
    // The render thread is the main one; its own dump is thread 01's.
    return {"valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=yes",
            "--callgrind-out-file=" + out.string()};
}

// The render thread's instructions in dump `n` (from 1) of `out`.
double callgrind_dumped_ir(const fs::path& out, int n) {
    const fs::path file = out.string() + "." + std::to_string(n) + "-01";
    for (auto until = Clock::now() + 20s; !fs::exists(file) && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    std::ifstream f(file);
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("totals:")) return std::atof(line.c_str() + 7);
    fail("no totals in " + file.string());
}

// ---- the captions of a match ----

// A text cut into the steps a partial grows by: characters of Chinese,
// words of English.
std::vector<std::string> utf8_chars(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0) n = 4;
        else if (c >= 0xE0) n = 3;
        else if (c >= 0xC0) n = 2;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string prefix(const std::vector<std::string>& steps, std::size_t count, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < count && i < steps.size(); ++i) {
        if (i > 0) out += sep;
        out += steps[i];
    }
    return out;
}

struct TeamLine {
    std::string_view zh;
    std::string_view en;
};
constexpr TeamLine kTeamLines[] = {
    {"转 B，他们在包点架了狙，先别急着冲，等我的闪光弹再一起进。",
     "Rotate to B, they are stacking site with an Operator, wait for my flash and we go in together."},
    {"中路有两个人在拉扯，我这边残血，谁来帮我补一下枪？",
     "Two of them are playing mid, I am one shot, can someone come trade me?"},
    {"别买了，这把存钱，下回合我们全起长枪打快攻。",
     "Don't buy this round, save money, next round we all get rifles and rush."},
};
constexpr std::string_view kMeLines[][2] = {
    {"收到，我去 A 点。", "Copy, heading to A."},
    {"我补你，等我三秒。", "I'll trade you, give me three seconds."},
    {"好，下把一起冲。", "Okay, we push together next round."},
};

SubtitleEvent caption(std::string kind, std::string source, std::string turn, std::uint64_t seq, std::string zh,
                      std::string en) {
    SubtitleEvent e;
    e.kind = std::move(kind);
    if (e.kind == "subtitle") e.state = "final";
    e.source = std::move(source);
    e.turn_id = std::move(turn);
    e.client_turn_seq = seq;
    e.zh = std::move(zh);
    e.en = std::move(en);
    e.running = true;
    return e;
}

// The pipe's records of a match, sent as their moments come.
class Match {
  public:
    explicit Match(Renderer& r) : r_(r), start_(Clock::now()) {}
    // Sends what is due until `until`.
    void play_until(Clock::time_point until) {
        constexpr auto kPartial = 120ms, kTeamFinal = 1200ms, kMeFinal = 1500ms;
        constexpr int kSteps = static_cast<int>(kTeamFinal / kPartial);
        while (true) {
            const auto team_at = start_ + kPartial * team_step_;
            const auto me_at = start_ + kMeFinal * (me_turn_ + 1);
            const auto next = std::min(team_at, me_at);
            if (next > until) break;
            std::this_thread::sleep_until(next);
            if (team_at <= me_at) {
                const TeamLine& line = kTeamLines[team_turn_ % std::size(kTeamLines)];
                const auto zh = utf8_chars(line.zh);
                const auto en = split(std::string(line.en), ' ');
                const int step = team_step_ % kSteps + 1;  // 1 .. kSteps: the last is the final
                const std::string turn = "team-" + std::to_string(team_turn_);
                const std::uint64_t seq = static_cast<std::uint64_t>(team_turn_) + 1;
                if (step < kSteps)
                    r_.send({0, command::Translation{caption(
                                    "subtitle_partial", "cable", turn, seq,
                                    prefix(zh, zh.size() * static_cast<std::size_t>(step) / kSteps, ""),
                                    prefix(en, en.size() * static_cast<std::size_t>(step) / kSteps, " "))}});
                else
                    r_.send({0, command::Translation{caption("subtitle", "cable", turn, seq, std::string(line.zh),
                                                             std::string(line.en))}});
                if (step == kSteps) ++team_turn_;
                ++team_step_;
            } else {
                const auto& line = kMeLines[me_turn_ % std::size(kMeLines)];
                ++me_turn_;
                r_.send({0, command::Translation{caption("subtitle", "me", "me-" + std::to_string(me_turn_),
                                                         static_cast<std::uint64_t>(me_turn_), std::string(line[0]),
                                                         std::string(line[1]))}});
            }
        }
        std::this_thread::sleep_until(until);
    }

  private:
    Renderer& r_;
    Clock::time_point start_;
    int team_step_ = 1;
    int team_turn_ = 0;
    int me_turn_ = 0;
};

struct Figures {
    double seconds = 0;
    std::uint64_t frames = 0;
    std::uint64_t render_ns = 0;
    std::uint64_t process_ns = 0;
    // No frame drawn reads as 0.
    double ms_per_frame() const { return frames ? static_cast<double>(render_ns) / 1e6 / static_cast<double>(frames) : 0; }
    double fps() const { return static_cast<double>(frames) / seconds; }
    double busy_percent() const { return static_cast<double>(render_ns) / 1e7 / seconds; }
};

// Counts over `seconds` while `during` plays until its end.
template <class F>
Figures measure(Renderer& r, FrameCounter& frames, double seconds, F during) {
    const std::uint64_t f0 = frames.frames();
    const std::uint64_t t0 = thread_run_ns(r.pid(), r.pid()), p0 = process_run_ns(r.pid());
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    during(until);
    Figures fig;
    fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fig.render_ns = thread_run_ns(r.pid(), r.pid()) - t0;
    fig.process_ns = process_run_ns(r.pid()) - p0;
    fig.frames = frames.frames() - f0;
    return fig;
}

struct ThemeRow {
    std::string theme;
    Figures moving, still, idle_shown, hidden;
    std::optional<std::map<std::string, double>> outside, outside_still;
    std::optional<double> still_ir, moving_ir;
};

ThemeRow run_theme(const Options& o, const fs::path& program, const std::string& theme,
                   const std::optional<cpu_set_t>& cores, platform::testing::X11Probe& probe,
                   FrameCounter& counter) {
    ThemeRow row{theme, {}, {}, {}, {}, {}, {}, {}, {}};
    std::optional<fs::path> cg_out;
    const std::optional<fs::path>& cg_dir = o.callgrind_still ? o.callgrind_still : o.callgrind_moving;
    int dumps = 0;
    if (cg_dir) {
        cg_out = *cg_dir / (theme + ".out");
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(*cg_dir, ec))
            if (f.path().filename().string().starts_with(theme + ".out")) fs::remove(f.path());
    }
    Renderer r(program, cores, cg_out ? callgrind_prefix(*cg_out) : o.renderer_prefix);
    RenderSettings s = testing::sample_render_settings();
    s.overlay_width = 720;
    s.overlay_height = 160;
    s.overlay_scale = 100;
    r.call(command::Initialize{11, "3.7.0", s});
    SubtitleDesign d = testing::sample_design();
    d.theme = theme;
    d.width = 656;
    d.scale = 100;
    r.call(command::Design{d});
    r.call(command::Show{true});
    r.send({0, command::Translation{[] {
                SubtitleEvent running;
                running.kind = "status";
                running.source = "system";
                running.running = true;
                return running;
            }()}});
    std::optional<platform::testing::SeenWindow> seen;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
        if ((seen = probe.find(platform::kOverlayWindowClass)) && seen->viewable) break;
    if (!seen || !seen->viewable) fail("the overlay window did not show");
    counter.watch(seen->id);

    Match match(r);
    // Warm: fonts unpacked, layouts and layers made, a turn or two played.
    match.play_until(Clock::now() + 1500ms);
    std::optional<OutsideCount> outside;
    if (o.outside) outside.emplace(r.pid(), o.seconds, o.outside_events);
    if (o.callgrind_moving) callgrind_control("--instr=on", r.pid());
    row.moving = measure(r, counter, o.seconds, [&](auto until) { match.play_until(until); });
    if (o.callgrind_moving) {
        callgrind_control("--dump", r.pid());
        callgrind_control("--instr=off", r.pid());
        row.moving_ir = callgrind_dumped_ir(*cg_out, ++dumps);
    }
    if (outside) row.outside = outside->finish();
    // The last finals stay; their reveals end within a second.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_seconds));
    if (o.callgrind_still) callgrind_control("--instr=on", r.pid());
    if (o.outside) outside.emplace(r.pid(), o.still_seconds, o.outside_events);
    row.still = measure(r, counter, o.still_seconds, [](auto until) { std::this_thread::sleep_until(until); });
    if (outside) row.outside_still = outside->finish();
    if (o.callgrind_still) {
        callgrind_control("--dump", r.pid());
        callgrind_control("--instr=off", r.pid());
        row.still_ir = callgrind_dumped_ir(*cg_out, ++dumps);
    }
    row.idle_shown = measure(r, counter, o.idle_seconds, [](auto until) { std::this_thread::sleep_until(until); });
    r.call(command::Show{false});
    std::this_thread::sleep_for(200ms);
    row.hidden = measure(r, counter, o.idle_seconds, [](auto until) { std::this_thread::sleep_until(until); });
    counter.stop();
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    std::optional<cpu_set_t> cores;
    if (o.cores) cores = parse_cores(*o.cores);
    // The X server and the bench itself keep off the renderer's cores.
    if (cores) {
        const cpu_set_t rest = all_cores_but(*cores);
        ::sched_setaffinity(0, sizeof rest, &rest);
    }
    if (!bench::bench_display().error().empty()) fail(bench::bench_display().error());
    const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "subtitle" / "tessarin-subtitle";
    if (!fs::exists(program)) fail("the renderer is not built: " + program.string());
    std::vector<pid_t> busy;
    if (o.busy > 0) {
        const cpu_set_t where = o.busy_cores ? parse_cores(*o.busy_cores)
                                : cores      ? all_cores_but(*cores)
                                             : all_cores_but(cpu_set_t{});
        busy = start_busy_loops(o.busy, where);
    }

    platform::testing::X11Probe probe;
    if (!probe.connected()) fail("the probe cannot reach the X display");
    FrameCounter counter;
    std::printf("render_loop_bench: renderer %s on cores %s, %d busy loop(s) beside it\n", program.c_str(),
                o.cores ? o.cores->c_str() : "(any)", o.busy);
    std::printf("render_loop_bench: moving %.1f s, still %.1f s, idle %.1f s per theme; load average at start %s\n",
                o.seconds, o.still_seconds, o.idle_seconds, load_average().c_str());
    std::printf("%-11s %9s %6s %8s %9s %6s %6s %9s %9s", "theme", "moving", "fps", "process", "still", "fps",
                "frames", "idle-cpu", "hidden");
    if (o.outside) std::printf(" %9s %8s %9s %8s", "perf", "perf/fr", "perf", "perf/fr");
    if (o.callgrind_moving) std::printf(" %12s", "moving");
    if (o.callgrind_still) std::printf(" %12s", "still");
    std::printf("\n%-11s %9s %6s %8s %9s %6s %6s %9s %9s", "", "ms/frame", "", "ms/fr", "ms/frame", "", "still", "%",
                "%");
    if (o.outside) std::printf(" %9s %8s %9s %8s", "moving ms", "ms", "still ms", "ms");
    if (o.callgrind_moving) std::printf(" %12s", "Ir/frame");
    if (o.callgrind_still) std::printf(" %12s", "Ir/frame");
    std::printf("\n");
    auto per = [](double v, std::uint64_t frames) { return frames ? v / static_cast<double>(frames) : 0.0; };
    for (const std::string& theme : o.themes) {
        const ThemeRow row = run_theme(o, program, theme, cores, probe, counter);
        std::printf("%-11s %9.3f %6.1f %8.3f %9.3f %6.1f %6llu %9.2f %9.2f", theme.c_str(), row.moving.ms_per_frame(),
                    row.moving.fps(), per(static_cast<double>(row.moving.process_ns) / 1e6, row.moving.frames),
                    row.still.ms_per_frame(), row.still.fps(), static_cast<unsigned long long>(row.still.frames),
                    row.idle_shown.busy_percent(), row.hidden.busy_percent());
        if (row.outside && row.outside_still) {
            const double ms = row.outside->at("task-clock"), still_ms = row.outside_still->at("task-clock");
            std::printf(" %9.1f %8.3f %9.1f %8.3f", ms, per(ms, row.moving.frames), still_ms,
                        per(still_ms, row.still.frames));
        }
        if (row.moving_ir) std::printf(" %12.0f", per(*row.moving_ir, row.moving.frames));
        if (row.still_ir) std::printf(" %12.0f", per(*row.still_ir, row.still.frames));
        for (const auto* counts : {&row.outside, &row.outside_still})
            if (*counts)
                for (const auto& [name, count] : **counts)
                    if (name != "task-clock")
                        std::printf("  %s %s=%.0f (%.0f/frame)", counts == &row.outside ? "moving" : "still",
                                    name.c_str(), count,
                                    per(count, counts == &row.outside ? row.moving.frames : row.still.frames));
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("render_loop_bench: load average at end %s\n", load_average().c_str());
    for (pid_t p : busy) ::kill(p, SIGKILL);
    return 0;
}
