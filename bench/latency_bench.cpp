// How long a push-to-talk turn waits inside the client, on both uplink
// protocols, against the stand-in service on loopback and a private sound
// server, all on one monotonic clock:
//  - a 1 kHz tone marker played into the microphone, its first sample found
//    in the microphone source; the stand-in notes when each audio message
//    arrives and which samples it holds, so the marker's arrival and every
//    later message's delay beyond its own fill are known;
//  - the key release (XTEST) against the end-of-turn message's arrival;
//  - the answer is a tone marker too: the first speech frame's sending
//    against its first sample on the game-microphone sink's monitor, beside
//    the same measure for a plain PulseAudio stream with a 20 ms buffer;
//  - the final subtitle's sending against the overlay's first changed pixels.
// Prints the medians and 90th percentiles as a table.
//
//   latency_bench [--turns N] [--protocols pcm,opus]
//   latency_bench --soak-minutes M [--busy K] [--cores LIST] [--protocols opus]
// The soak pins the client (and its renderer) to LIST (default 0,1) beside K
// busy loops (default 4) and counts the speech output's under-runs.
//
// It runs itself inside scripts/test-env (display, session bus and keyring)
// and a network namespace of its own, where the stand-in listens on the
// client's built-in back-end port.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_machine.hpp"
#include "bench/latency/client_keys.hpp"
#include "bench/latency/display_rig.hpp"
#include "bench/latency/figures.hpp"
#include "bench/latency/sound_rig.hpp"
#include "common/result.hpp"
#include "platform/overlay_window.hpp"
#include "platform/process.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/standin.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tsr;
using namespace tsr::bench;
namespace tt = tsr::testing;

constexpr int kBackendPort = 38443;
constexpr auto kMarker = 1200ms;  // the spoken turn's tone
constexpr auto kAnswerTone = 400ms;
// The service's thinking time: the overlay's redraw at the key release is
// over before the subtitle comes.
constexpr auto kTranslationTime = 300ms;

struct Options {
    int turns = 30;
    std::vector<std::string> protocols = {"pcm", "opus"};
    double soak_minutes = 0;
    int busy = 4;
    std::string cores = "0,1";
};

Options parse(int argc, char** argv) {
    Options o;
    bool protocols_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "latency_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--turns") o.turns = std::max(1, std::atoi(value().c_str()));
        else if (a == "--soak-minutes") o.soak_minutes = std::atof(value().c_str());
        else if (a == "--busy") o.busy = std::max(0, std::atoi(value().c_str()));
        else if (a == "--cores") o.cores = value();
        else if (a == "--protocols") {
            o.protocols.clear();
            std::stringstream list(value());
            for (std::string p; std::getline(list, p, ',');)
                if (p == "pcm" || p == "opus") o.protocols.push_back(p);
            protocols_given = true;
        } else {
            std::fprintf(stderr, "latency_bench: unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.soak_minutes > 0 && !protocols_given) o.protocols = {"opus"};
    return o;
}

[[noreturn]] void fail(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Runs this program again inside the test session and a network namespace;
// the namespace script's 77 means no rights for one here.
int run_outside(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::string source = TSR_SOURCE_DIR;
    std::vector<std::string> args = {"/bin/bash", source + "/scripts/test-env",
                                     source + "/tests/pages/run_in_private_network.sh", self.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::setenv("TSR_LATENCY_INSIDE", "1", 1);
    if (!std::getenv("TSR_BUILD_DIR")) ::setenv("TSR_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        std::printf("latency_bench: skipped (no private network namespace here)\n");
        return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = tt::command_output(argv);
    if (!out) {
        std::string line;
        for (auto& a : argv) line += a + " ";
        fail("failed: " + line);
    }
    return *out;
}

// A sound server of the bench's own, laid out as a player's machine: the
// microphone fed through "mic_feed", headphones, and the own driver's send
// and receive pairs, all at 48 kHz so that nothing is resampled.
platform::Child start_sound_server(const fs::path& dir) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::create_directories(dir / "programdata");
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "run" / "pulse" / "native").string()).c_str(), 1);
    ::setenv("TESSARIN_PROGRAMDATA", (dir / "programdata").c_str(), 1);
    platform::SpawnOptions o;
    // Debug lines name each stream's under-run: counted there, they do not
    // depend on what the client reports.
    o.argv = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
              "--disable-shm=yes", "--load=module-native-protocol-unix auth-anonymous=1", "--log-level=debug",
              "--log-time=1",
              "--log-target=file:" + (dir / "pulse.log").string()};
    o.env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    o.out = o.err = platform::Stdio::null();
    o.parent_death_signal = SIGTERM;
    auto child = platform::spawn(o);
    if (!child) fail("pulseaudio did not start: " + child.error().text());
    const bool up = tt::wait_until([] { return tt::command_output({"sh", "-c", "pactl info 2>/dev/null"}).has_value(); },
                                        tt::kPatience, 50ms);
    if (!up) fail("pulseaudio did not answer: " + tt::read_text(dir / "pulse.log"));
    pactl({"load-module", "module-null-sink", "sink_name=headphones", "rate=48000",
           "sink_properties='device.description=\"Headphones\"'"});
    pactl({"load-module", "module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=1",
           "sink_properties='device.description=\"Microphone Feed\"'"});
    pactl({"load-module", "module-remap-source", "master=mic_feed.monitor", "source_name=mic",
           "source_properties='device.description=\"Microphone\"'"});
    for (const auto& [side, title] : {std::pair{"send", "Send"}, std::pair{"receive", "Receive"}}) {
        const std::string keys = std::string("tessarin.matching_device_id=\"ROOT\\\\DERORODEVEVAZ\" ") +
                                 "tessarin.adapter_hardware_ids=\"ROOT\\\\DERORODEVEVAZ\" " +
                                 "tessarin.adapter_service=\"derorodevevaz\" " +
                                 "tessarin.adapter_instance_id=\"ROOT\\\\MEDIA\\\\0000\" ";
        auto connected = [&](const char* filter) {
            return std::string("tessarin.connected_device_id=\"ROOT\\\\MEDIA\\\\0000\\\\topology") + side + filter +
                   "\"";
        };
        pactl({"load-module", "module-null-sink", std::string("sink_name=tessarin_") + side + "_input", "rate=48000",
               std::string("sink_properties='device.description=\"Tessarin ") + title + " Input\" " + keys +
                   connected("render") + "'"});
        pactl({"load-module", "module-remap-source", std::string("master=tessarin_") + side + "_input.monitor",
               std::string("source_name=tessarin_") + side + "_output",
               std::string("source_properties='device.description=\"Tessarin ") + title + " Output\" " + keys +
                   connected("capture") + "'"});
    }
    pactl({"set-default-sink", "headphones"});
    pactl({"set-default-source", "mic"});
    return std::move(*child);
}

class Bench {
  public:
    explicit Bench(Options o) : options_(std::move(o)) {}

    int run() {
        std::printf("latency_bench: load average at start %s\n", load_average().c_str());
        char pattern[] = "/tmp/tsr-latency-XXXXXX";
        if (!::mkdtemp(pattern)) fail("mkdtemp failed");
        dir_ = pattern;
        server_started_at_ = monotonic_ns();
        sound_server_.emplace(start_sound_server(dir_ / "pulse"));
        open_rig();

        Spread floor;
        if (options_.soak_minutes <= 0) floor = measure_sink_floor();

        auto standin = tt::StandinService::start(kBackendPort);
        if (!standin) fail(standin.error());
        standin_ = std::move(*standin);
        ::setenv("SSL_CERT_FILE", standin_->ca_file().c_str(), 1);
        standin_->control("POST", "/__control/users", json{{"account", kAccount}, {"password", kPassword}});
        standin_->control("POST", "/__control/translate/config",
                          json{{"speech", {{"tone_ms", kAnswerTone.count()}, {"hz", 1000}}},
                               {"answer_delay_ms", kTranslationTime.count()}});

        auto keys = KeyPresser::open("F8");
        if (!keys) fail(keys.error());
        keys_ = std::move(*keys);
        auto watcher = OverlayWatcher::start(std::string(platform::kOverlayWindowClass));
        if (!watcher) fail(watcher.error());
        overlay_ = std::move(*watcher);

        std::vector<pid_t> busy;
        cpu_set_t all;
        ::sched_getaffinity(0, sizeof all, &all);
        if (options_.soak_minutes > 0) {
            // The client and what it starts run on the pinned cores; the
            // bench, the stand-in and the sound server stay off them.
            const cpu_set_t pinned = parse_cores(options_.cores);
            busy = start_busy_loops(options_.busy, pinned);
            ::sched_setaffinity(0, sizeof pinned, &pinned);
            start_client();
            cpu_set_t rest = all;
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &pinned)) CPU_CLR(c, &rest);
            const cpu_set_t& others = CPU_COUNT(&rest) ? rest : all;
            ::sched_setaffinity(0, sizeof others, &others);
            // The sound server started before the pinning: every one of its threads moves off too.
            const fs::path tasks = "/proc/" + std::to_string(sound_server_->pid()) + "/task";
            std::error_code ec;
            for (const auto& task : fs::directory_iterator(tasks, ec))
                ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof others, &others);
        } else {
            start_client();
        }
        sign_in_and_set_up();

        FigureColumns columns[2];
        const auto soak_end = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::int64_t(options_.soak_minutes * 60'000));
        int asked = 0, counted = 0;
        for (const auto& protocol : options_.protocols) {
            FigureColumns& column = columns[protocol == "opus" ? 1 : 0];
            start_session(protocol);
            // The first turn of a session warms the path up: shown, not counted.
            if (auto f = one_turn()) show_turn("warm-up turn, left out of the table", *f);
            auto counted_turn = [&] {
                ++asked;
                if (auto f = one_turn()) {
                    column.add(*f);
                    ++counted;
                }
            };
            if (options_.soak_minutes > 0) {
                while (std::chrono::steady_clock::now() < soak_end) counted_turn();
            } else {
                for (int i = 0; i < options_.turns; ++i) counted_turn();
            }
            stop_session();
        }
        for (pid_t p : busy) ::kill(p, SIGKILL);
        for (pid_t p : busy) ::waitpid(p, nullptr, 0);

        std::printf("\n%s\n", figure_table(columns[0], columns[1], floor).c_str());
        std::printf("latency_bench: speech start → first audio, at the service: raw PCM %s, Opus %s\n",
                    spread_text(spread(columns[0].start_to_audio)).c_str(),
                    spread_text(spread(columns[1].start_to_audio)).c_str());
        if (options_.soak_minutes > 0)
            std::printf("latency_bench: soak of %.1f minutes, %d busy loops on cores %s\n", options_.soak_minutes,
                        options_.busy, options_.cores.c_str());
        std::printf("latency_bench: %d turns asked for the table, %d in it; %zu turns lost, warm-up turns included\n",
                    asked, counted, lost_.size());
        report_underruns();
        std::printf("latency_bench: load average at the end %s\n", load_average().c_str());
        client_->process.kill_now();
        client_.reset();
        std::error_code ec;
        if (!std::getenv("TSR_LATENCY_KEEP")) fs::remove_all(dir_, ec);
        else std::printf("latency_bench: kept %s\n", dir_.c_str());
        if (lost_.empty()) return 0;
        std::fflush(stdout);
        std::fprintf(stderr, "latency_bench: FAILED: %zu turns lost\n", lost_.size());
        for (const std::string& why : lost_) std::fprintf(stderr, "  %s\n", why.c_str());
        return 1;
    }

  private:
    static constexpr const char* kAccount = "bench@example.com";
    static constexpr const char* kPassword = "correct-horse-1";

    template <class T>
    static T need(tsr::Result<T> v) {
        if (!v) fail(v.error());
        return *v;
    }

    // A plain stream with a 20 ms buffer on the game-microphone sink: from
    // asking for a tone to its first sample on the sink's monitor.
    Spread measure_sink_floor() {
        TonePlayer* floor_player = need(rig_->player("tessarin_send_input", 20ms));
        std::this_thread::sleep_for(300ms);  // the stream settles after its start
        std::vector<double> values;
        for (int i = 0; i < 30; ++i) {
            wait_quiet(*sink_probe_);
            sink_probe_->arm();
            const std::int64_t asked = floor_player->play(100ms);
            if (auto onset = sink_probe_->wait(3s)) values.push_back(double(*onset - asked) / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(60 + jitter_(random_)));
        }
        if (values.size() < 30)
            std::printf("latency_bench: the plain stream's floor heard %zu of its 30 tones\n", values.size());
        rig_.reset();  // its queue would set the sink's latency for the client's stream
        open_rig();
        return spread(values);
    }

    // The rig with the marker's player and the probes on the microphone and
    // the game's microphone. The marker's own way into the microphone is
    // timed at the source: a long queue keeps it whole on a busy machine and
    // costs no figure.
    void open_rig() {
        auto rig = SoundRig::open();
        if (!rig) fail(rig.error());
        rig_ = std::move(*rig);
        mic_player_ = need(rig_->player("mic_feed", 100ms));
        mic_probe_ = need(rig_->probe("mic", 10ms));
        sink_probe_ = need(rig_->probe("tessarin_send_input.monitor", 10ms));
    }

    static bool wait_quiet(const OnsetProbe& probe) {
        return tt::wait_until([&] { return probe.quiet_for() >= 150ms; }, 10s, 10ms);
    }

    void start_client() {
        home_ = std::make_unique<tt::ClientHome>();
        key_log_ = std::make_unique<ClientKeyLog>(home_->log_file());
        auto client = tt::start_loopback_client(*home_);
        if (!client) fail(client.error());
        client_ = std::make_unique<tt::LoopbackClient>(std::move(*client));
    }

    json call(const std::string& cmd, const json& args = json::object()) {
        const auto id = client_->main->send(cmd, args);
        auto reply = client_->main->reply(id);
        if (!reply)
            fail(cmd + ": no reply (the client " + (client_->process.running() ? "runs" : "ended") + ")\n" +
                 client_->process.err());
        if (reply->contains("err")) fail(cmd + ": " + (*reply)["err"].dump());
        return json::parse((*reply)["ok"].dump());
    }

    void sign_in_and_set_up() {
        call("login", {{"payload", {{"account", kAccount}, {"password", kPassword}}}});
        json settings = call("get_settings");
        settings["meEnabled"] = true;
        settings["cableEnabled"] = true;
        settings["cableDeviceName"] = "Tessarin Receive Output";
        settings["micDeviceName"] = "Microphone";
        settings["headphoneDeviceName"] = "Headphones";
        settings["ttsEnabled"] = true;
        settings["ttsOutputToGame"] = true;
        settings["pttVkCode"] = 0x77;  // F8
        for (const char* done : {"tutorialHeadphoneCheckDone", "tutorialMicCheckDone", "tutorialCableCheckDone",
                                 "tutorialWindowedDone", "tutorialGameAudioDone"})
            settings[done] = true;
        call("save_settings", {{"settings", settings}});
    }

    json turns_record() { return standin_->control("GET", "/__control/translate/turns"); }

    std::size_t me_turns() {
        std::size_t n = 0;
        const json record = turns_record();
        for (const auto& t : record["turns"])
            if (t["channel"] == "me") ++n;
        return n;
    }

    void start_session(const std::string& protocol) {
        ++policy_revision_;
        standin_->control("POST", "/__control/translate/config",
                          json{{"policy",
                                {{"revision", policy_revision_},
                                 {"protocol", protocol == "opus" ? "tessarin.audio.v3" : "tessarin.audio.v2"}}}});
        const std::size_t connections = turns_record()["connections"].size();
        call("start_translation", json::object());
        if (!first_session_at_) first_session_at_ = monotonic_ns();
        // Ready once the service has the microphone channel on the asked protocol.
        const bool ready = tt::wait_until(
            [&] {
                const json record = turns_record();
                for (std::size_t i = connections; i < record["connections"].size(); ++i) {
                    const json& c = record["connections"][i];
                    if (c["channel"] == "me" && !c.contains("closed")) return true;
                }
                return false;
            },
            tt::kPatience, 100ms);
        if (!ready) fail("the microphone channel did not connect\n" + client_->process.err());
        if (!tt::wait_until([&] { return overlay_->watching(); }, 20s, 50ms))
            std::printf("latency_bench: no overlay window showed; its figure is left out\n");
        std::printf("latency_bench: %s session running\n", protocol.c_str());
        std::fflush(stdout);
    }

    void stop_session() {
        call("stop_translation");
    }

    // The client's own key state, once it holds; false after `limit`.
    bool client_key(bool down, std::chrono::milliseconds limit) {
        return tt::wait_until([&] { return key_log_->read().down() == down; }, limit, 2ms);
    }

    // Presses the key once the client took the last release, and waits for
    // the client to take the press: a press it never saw is a lost turn.
    std::optional<std::string> press_key() {
        if (!client_key(false, 10s)) return "the client still holds the key from before (no ptt_up in its log)";
        keys_->press();
        if (client_key(true, 10s)) return std::nullopt;
        release_key();
        return "the client did not take the key press within 10 s (no new ptt_down in its log)";
    }

    // Releases the key and waits for the client to take the release, so the
    // next press is a press of its own. The instant is the X server's.
    std::int64_t release_key() {
        const std::int64_t at = keys_->release();
        if (!client_key(false, 10s))
            std::printf("latency_bench: turn %d: the client did not take the key release within 10 s\n", turn_);
        return at;
    }

    // One turn: the marker spoken with the key held, the answer awaited.
    std::optional<TurnFigures> one_turn() {
        ++turn_;
        standin_->control("POST", "/__control/translate/config",
                          json{{"texts",
                                {{"src", "turn " + std::to_string(turn_) + " push the site"},
                                 {"zh", "第" + std::to_string(turn_) + "轮"}}}});
        // Reads what the page would have read meanwhile, through a reply.
        (void)call("get_settings");
        const std::size_t turns_before = me_turns();
        if (!wait_quiet(*mic_probe_)) return lost("the microphone did not go quiet before the turn");
        if (!wait_quiet(*sink_probe_)) return lost("the game's microphone did not go quiet before the turn");
        mic_probe_->arm();
        if (auto refused = press_key()) return lost(*refused);
        // The marker lands all over the client's 100 ms chunks, evenly: 37
        // steps through every millisecond of a chunk before one comes again.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + (turn_ * 37) % 100));
        mic_player_->play(kMarker);
        TurnSeen seen;
        auto marker = mic_probe_->wait(5s);
        if (!marker) {
            release_key();
            return lost("no marker in the microphone within 5 s of playing it");
        }
        seen.marker_in_mic = *marker;
        const auto release_at =
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*marker)) + kMarker + 100ms;
        std::this_thread::sleep_until(release_at);
        sink_probe_->arm();
        seen.released = release_key();

        json turn;
        const bool answered = tt::wait_until(
            [&] {
                std::size_t n = 0;
                const json record = turns_record();
                for (const auto& t : record["turns"]) {
                    if (t["channel"] != "me") continue;
                    if (++n > turns_before && t["timing"].value("done", false)) {
                        turn = t;
                        return true;
                    }
                }
                return false;
            },
            20s, 20ms);
        if (!answered) return lost("the stand-in never finished the turn within 20 s");
        seen.answer_on_sink = sink_probe_->wait(5s);
        const json& timing = turn["timing"];
        bool overlay_quiet_missing = false;
        if (timing.value("text_done_sent", json()).is_number_integer()) {
            const auto sent = timing["text_done_sent"].get<std::int64_t>();
            std::optional<OverlayWatcher::Change> change;
            (void)tt::wait_until([&] { return (change = overlay_->first_change_after(sent, 200'000'000)).has_value(); },
                                      2s, 10ms);
            if (change) {
                seen.overlay_changed = change->at;
                seen.overlay_quiet_before = change->quiet_before;
                overlay_quiet_missing = !change->quiet_before;
            }
        }
        TurnFigures f = turn_figures(seen, timing);
        // A figure a turn could not give is said, never just left out.
        std::string missing;
        auto lacks = [&](bool gone, const char* what) {
            if (gone) missing += std::string(missing.empty() ? "" : "; ") + what;
        };
        lacks(!f.first_sample_ms, "first sample (no message at the service held the marker)");
        lacks(!f.release_ms, "key release (the stand-in noted no end-of-turn message)");
        lacks(!seen.answer_on_sink, "downlink (no answer on the game's microphone within 5 s)");
        lacks(seen.answer_on_sink && !f.downlink_ms, "downlink (the stand-in noted no speech frame)");
        lacks(overlay_->watching() && !seen.overlay_changed, "overlay (no change of its pixels within 2 s)");
        lacks(overlay_quiet_missing, "overlay (it was still changing from before)");
        if (!missing.empty()) std::printf("latency_bench: turn %d lacks: %s\n", turn_, missing.c_str());
        if (std::getenv("TSR_LATENCY_VERBOSE")) {
            const std::string err = client_->process.err();
            for (auto at = err.find("[audio:me-tts]", err_seen_); at != std::string::npos;
                 at = err.find("[audio:me-tts]", at + 1))
                std::printf("  %s\n", err.substr(at, err.find('\n', at) - at).c_str());
            err_seen_ = err.size();
            const auto queue_at = err.rfind("play-out queue now ");
            const std::string queue = queue_at == std::string::npos ? "20 ms" : err.substr(queue_at + 19, err.find('\n', queue_at) - queue_at - 19);
            show_turn("queue " + queue, f);
        }
        return f;
    }

    void show_turn(const std::string& note, const TurnFigures& f) {
        auto v = [](const std::optional<double>& x) {
            char buf[32];
            if (!x) return std::string("-");
            std::snprintf(buf, sizeof buf, "%.1f", *x);
            return std::string(buf);
        };
        std::printf("latency_bench: turn %d (%s): first %s beyond-gate %s release %s downlink %s overlay %s "
                    "start-to-audio %s steady %zu\n",
                    turn_, note.c_str(), v(f.first_sample_ms).c_str(), v(f.beyond_gate_ms).c_str(),
                    v(f.release_ms).c_str(), v(f.downlink_ms).c_str(), v(f.overlay_ms).c_str(),
                    v(f.start_to_audio_ms).c_str(), f.steady_ms.size());
        std::fflush(stdout);
    }

    // Where each of the client's threads is, once, for a client that stopped answering.
    void show_client_threads() {
        if (threads_shown_) return;
        threads_shown_ = true;
        const std::string pid = std::to_string(client_->process.pid());
        const std::string file = "/tmp/tsr-latency-threads-" + pid + ".txt";
        const std::string cmd = "gdb -batch -p " + pid + " -ex 'thread apply all bt' >" + file + " 2>&1";
        if (std::system(cmd.c_str()) == 0) std::printf("latency_bench: the client's threads are in %s\n", file.c_str());
    }

    std::optional<TurnFigures> lost(const std::string& why) {
        lost_.push_back("turn " + std::to_string(turn_) + ": " + why);
        std::printf("latency_bench: turn %d LOST: %s\n", turn_, why.c_str());
        std::fflush(stdout);
        if (why.find("key press") != std::string::npos) show_client_threads();
        if (std::getenv("TSR_LATENCY_VERBOSE")) {
            const std::string log = tt::read_text(home_->log_file());
            std::printf("--- the stand-in's record\n%.3000s\n--- the client's log\n%s\n",
                        turns_record().dump().c_str(), log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        }
        return std::nullopt;
    }

    void report_underruns() {
        const std::string err = client_->process.err();
        std::size_t underruns = 0, late = 0;
        std::string last, queue;
        std::stringstream lines(err);
        const std::string queue_at = "play-out queue now ";
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[audio:me-tts]") == std::string::npos) continue;
            if (const auto at = line.find(queue_at); at != std::string::npos) queue = line.substr(at + queue_at.size());
            if (line.find(" late; play-out queue") != std::string::npos) ++late;
            if (line.find("under-run") == std::string::npos) continue;
            ++underruns;
            last = line;
        }
        std::printf("latency_bench: speech output under-runs reported by the client: %zu%s%s\n", underruns,
                    last.empty() ? "" : "; the last: ", last.c_str());
        // Each session opens its speech output afresh at 20 ms.
        std::printf("latency_bench: the speech output's play-out queue: %s%s; lengthened after a late refill %zu "
                    "times\n",
                    queue.empty() ? "never lengthened from 20 ms" : "lengthened at last to ", queue.c_str(), late);
        // The server's own count: one line per under-run of a stream, named
        // as the client names its streams.
        // Each line starts with the seconds since the server started.
        std::stringstream log(tt::read_text(dir_ / "pulse" / "pulse.log"));
        std::string when;
        std::size_t seen = 0;
        const double session_at = double(first_session_at_ - server_started_at_) / 1e9;
        for (std::string line; std::getline(log, line);) {
            if (line.find("underrun of 'tessarin'") == std::string::npos) continue;
            ++seen;
            const double t = std::atof(line.c_str() + line.find_first_not_of("( ")) - session_at;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%d:%04.1f", when.empty() ? "" : ", ", int(t) / 60, std::fmod(t, 60.0));
            when += buf;
        }
        std::printf("latency_bench: under-runs of the client's playback the sound server saw: %zu%s%s\n", seen,
                    seen ? ", at m:ss into the first session: " : "", when.c_str());
    }

    Options options_;
    fs::path dir_;
    std::optional<platform::Child> sound_server_;
    std::unique_ptr<SoundRig> rig_;
    TonePlayer* mic_player_ = nullptr;
    OnsetProbe* mic_probe_ = nullptr;
    OnsetProbe* sink_probe_ = nullptr;
    std::unique_ptr<tt::StandinService> standin_;
    std::unique_ptr<KeyPresser> keys_;
    std::unique_ptr<ClientKeyLog> key_log_;
    std::unique_ptr<OverlayWatcher> overlay_;
    std::unique_ptr<tt::ClientHome> home_;
    std::unique_ptr<tt::LoopbackClient> client_;
    int policy_revision_ = 1;
    int turn_ = 0;
    std::vector<std::string> lost_;
    std::int64_t server_started_at_ = 0, first_session_at_ = 0;
    bool threads_shown_ = false;
    std::size_t err_seen_ = 0;
    std::mt19937 random_{20240611};
    std::uniform_int_distribution<int> jitter_{0, 100};
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("TSR_LATENCY_INSIDE")) return run_outside(argc, argv);
    return Bench(parse(argc, argv)).run();
}
