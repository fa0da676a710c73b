// Starts the built tessarin-subtitle the way the client does (pipes on its
// standard input and output, no arguments) and speaks the protocol with it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/fd_stream.hpp"

extern char** environ;

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::sample_design;
using testing::sample_final_subtitle;
using testing::sample_render_settings;

constexpr auto kPatience = 20s;

std::filesystem::path program_path() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    if (!dir) return {};
    return std::filesystem::path(dir) / "subtitle" / "tessarin-subtitle";
}

// Reads the child's output, but never waits longer than kPatience for it.
class PatientReader final : public ByteReader {
  public:
    explicit PatientReader(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::string> read_some(std::span<char> buf) override {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
        if (ready == 0) return std::unexpected(std::string("the renderer said nothing in time"));
        if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
        return platform::FdReader(fd_).read_some(buf);
    }

  private:
    int fd_;
};

class Renderer {
  public:
    Renderer() {
        // A renderer that ended early must fail the test, not kill it.
        ::signal(SIGPIPE, SIG_IGN);
        const auto path = program_path();
        if (path.empty() || !std::filesystem::exists(path)) {
            ADD_FAILURE() << "the program is not built: " << path;
            return;
        }
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = path.string();
        char* argv[] = {program.data(), nullptr};
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
            pid_ = -1;
        }
    }
    ~Renderer() {
        close_input();
        close_output();
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    void send(const Request& r) {
        platform::FdWriter w(stdin_);
        auto sent = write_subtitle_command(w, r);
        ASSERT_TRUE(sent) << sent.error();
    }
    void send_bytes(std::string_view bytes) { ASSERT_TRUE(platform::FdWriter(stdin_).write_all(bytes)); }

    // The next event; nullopt at the end of the output.
    std::optional<Event> next() {
        PatientReader r(stdout_);
        auto e = read_subtitle_frame(r);
        EXPECT_TRUE(e) << e.error();
        if (!e) return std::nullopt;
        return *e;
    }
    void expect_no_more_output() { EXPECT_EQ(next(), std::nullopt); }

    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void close_output() {
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    // The exit code; -1 when it was ended by a signal or did not end in time.
    int exit_code() {
        if (exit_code_) return *exit_code_;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return *exit_code_;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "the renderer did not end";
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::optional<int> exit_code_;
};

Request initialize(std::uint64_t id, std::uint32_t protocol = 11, std::string version = "3.7.0") {
    return {id, command::Initialize{protocol, std::move(version), sample_render_settings()}};
}

Event ok_reply(std::uint64_t id) { return event::Reply{id, {}}; }

TEST(SubtitleProgram, AnswersEveryCommandThatAsksAndEndsCleanlyAtEndOfInput) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));

    RenderSettings fixed = sample_render_settings();
    fixed.overlay_fixed_height = 512;
    // Every command, numbered as the client numbers them: the ones that ask
    // for a reply get an id, the others go with 0.
    const Command commands[] = {
        command::Design{sample_design()},
        command::Settings{fixed},
        command::ValidateFixed{fixed, std::nullopt},
        command::Show{true},
        command::BeginTranslation{},
        command::Translation{sample_final_subtitle()},
        command::LiveEdit{LiveEditScale{110}},
        command::ToggleLock{},
        command::Hover{true},
        command::Setup{SetupMode{true}},
        command::RevealSetup{},
        command::SetupGeometry{{640, 110}},
        command::Setup{},
        command::ResetPosition{},
        command::RestorePosition{{120, 1000}},
        command::Design{},
    };
    std::uint64_t next_id = 2;
    for (const auto& c : commands) {
        const std::uint64_t id = command_asks_reply(c) ? next_id++ : 0;
        renderer.send({id, c});
        if (std::holds_alternative<command::Show>(c)) {
            EXPECT_EQ(renderer.next(), Event(event::State{true}));
        }
        if (std::holds_alternative<command::LiveEdit>(c)) {
            // Unlocked by BeginTranslation, since a lock shortcut is set.
            auto saved = renderer.next();
            ASSERT_TRUE(saved && std::holds_alternative<event::LiveSaved>(*saved));
            EXPECT_EQ(std::get<event::LiveSaved>(*saved).design.scale, 110u);
        }
        if (id != 0) {
            EXPECT_EQ(renderer.next(), ok_reply(id)) << command_name(c);
        }
    }

    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgram, AWrongFirstRequestGivesExactlyOneFaultAndExitCode1) {
    struct Case {
        const char* what;
        Request first;
        const char* fault;
    } cases[] = {
        {"Show first", {7, command::Show{true}}, "字幕初始化参数无效。"},
        {"another version", initialize(1, 11, "3.7.1"), "字幕组件版本不一致，请重新安装客户端。"},
        {"another protocol", initialize(1, 10), "字幕组件版本不一致，请重新安装客户端。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(c.first);
        EXPECT_EQ(renderer.next(), Event(event::Fault{c.fault}));
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
}

TEST(SubtitleProgram, NoReadableFirstFrameEndsSilentlyWithExitCode1) {
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.close_input();
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send_bytes(std::string("\x01\x00\x10\x00", 4));  // 1,048,577
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
}

TEST(SubtitleProgram, ShutdownAndBadFramesEndWithExitCode0) {
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(initialize(0));
        EXPECT_EQ(renderer.next(), ok_reply(0));
        renderer.send({0, command::Shutdown{}});
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(initialize(1));
        EXPECT_EQ(renderer.next(), ok_reply(1));
        renderer.send_bytes(std::string("\x05\0\0\0{\"id\"", 9));
        EXPECT_EQ(renderer.next(), Event(event::Fault{"字幕通信消息无效。"}));
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
}

// Sends the events as a client does: a request that waits for its reply
// every 64 events keeps the renderer's command queue from filling up.
void send_paced(Renderer& renderer, const std::vector<SubtitleEvent>& events, std::uint64_t& next_id) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        renderer.send({0, command::Translation{events[i]}});
        if (i % 64 == 63) {
            const std::uint64_t id = next_id++;
            renderer.send({id, command::ResetPosition{}});
            ASSERT_EQ(renderer.next(), ok_reply(id));
        }
    }
}

SubtitleEvent subtitle_of(std::string kind, std::string source, std::string turn, std::uint64_t seq) {
    SubtitleEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    e.en = "hold";
    e.zh = "守住";
    e.turn_id = std::move(turn);
    e.client_turn_seq = seq;
    return e;
}

TEST(SubtitleProgram, RepeatedFinalsAndSupersededPartialsDoNotPileUp) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    // The user's lane holds one entry at a time, so either would pass 256
    // waiting entries if kept.
    std::vector<SubtitleEvent> events;
    for (std::uint64_t i = 1; i <= 300; ++i) events.push_back(subtitle_of("subtitle", "me", "one-turn", i));
    for (std::uint64_t i = 1; i <= 300; ++i)
        events.push_back(subtitle_of("subtitle_partial", "me", "p" + std::to_string(i), 1000 + i));
    std::uint64_t next_id = 10;
    send_paced(renderer, events, next_id);
    renderer.send({2, command::Show{false}});
    EXPECT_EQ(renderer.next(), Event(event::State{false}));
    EXPECT_EQ(renderer.next(), ok_reply(2));
    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgram, OwnFinalsFasterThanTheyCanBeReadEndItWithTheBacklogFault) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    // Each own final stays 1 s; the 257th waiting one is refused.
    std::vector<SubtitleEvent> finals;
    for (std::uint64_t i = 1; i <= 257; ++i) finals.push_back(subtitle_of("subtitle", "me", "m" + std::to_string(i), i));
    std::uint64_t next_id = 10;
    send_paced(renderer, finals, next_id);
    std::vector<Event> events;
    while (auto e = renderer.next()) events.push_back(*e);
    EXPECT_NE(std::ranges::find(events, Event(event::Fault{"字幕显示积压超过限制，请重新开始翻译。"})), events.end());
    EXPECT_EQ(renderer.exit_code(), 1);
}

TEST(SubtitleProgram, AClientThatStoppedReadingMakesItExitWithCode1) {
    // Writing into a pipe nobody reads must end the program with code 1, not
    // kill it with a signal.
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.close_output();
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.exit_code(), 1);
}

}  // namespace
}  // namespace tsr
