#pragma once
// Starts the built tessarin-subtitle the way the client does (pipes on its
// standard input and output, no arguments) and speaks the protocol with it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/fd_stream.hpp"
#include "platform/process.hpp"

namespace tsr::program_testing {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 20s;

inline std::filesystem::path program_path() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    if (!dir) return {};
    return std::filesystem::path(dir) / "subtitle" / "tessarin-subtitle";
}

// Reads the child's output, but never waits longer than `patience` for it.
class PatientReader final : public ByteReader {
  public:
    PatientReader(int fd, std::chrono::milliseconds patience) : fd_(fd), patience_(patience) {}
    tsr::Result<std::size_t> read_some(std::span<char> buf) override {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(patience_.count()));
        if (ready == 0) return std::unexpected(std::string("the renderer said nothing in time"));
        if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
        return platform::FdReader(fd_).read_some(buf);
    }

  private:
    int fd_;
    std::chrono::milliseconds patience_;
};

// The window's own reports, kept aside so that tests of the protocol read
// the replies and the events they are about.
inline bool is_window_report(const Event& e) {
    return std::holds_alternative<event::Bounds>(e) || std::holds_alternative<event::LiveFrame>(e) ||
           std::holds_alternative<event::LiveTools>(e) || std::holds_alternative<event::PositionChanged>(e) ||
           std::holds_alternative<event::SetupGeometry>(e) || std::holds_alternative<event::State>(e) ||
           std::holds_alternative<event::CaptionPressed>(e);
}

class Renderer {
  public:
    explicit Renderer(const std::filesystem::path& path = program_path(),
                      std::map<std::string, std::optional<std::string>> env = {}) {
        // A renderer that ended early must fail the test, not kill it.
        ::signal(SIGPIPE, SIG_IGN);
        if (path.empty() || !std::filesystem::exists(path)) {
            ADD_FAILURE() << "the program is not built: " << path;
            return;
        }
        platform::SpawnOptions o;
        o.argv = {path.string()};
        o.env = std::move(env);
        o.in = platform::Stdio::pipe();
        o.out = platform::Stdio::pipe();
        o.parent_death_signal = SIGKILL;
        auto child = platform::spawn(o);
        if (!child) {
            ADD_FAILURE() << child.error().text();
            return;
        }
        child_.emplace(std::move(*child));
    }
    bool started() const { return child_.has_value(); }

    void send(const Request& r) {
        platform::FdWriter w(child_->stdin_pipe().get());
        auto sent = write_subtitle_command(w, r);
        ASSERT_TRUE(sent) << sent.error();
    }
    void send_bytes(std::string_view bytes) {
        ASSERT_TRUE(platform::FdWriter(child_->stdin_pipe().get()).write_all(bytes));
    }

    // The next event but a history panel or a window report; nullopt at the
    // end of the output. The panels are kept in `histories`, the reports in
    // `reports`.
    std::optional<Event> next() {
        while (true) {
            auto e = read_one(kPatience);
            if (!e) return std::nullopt;
            if (!is_window_report(*e) && !std::holds_alternative<event::History>(*e)) return e;
        }
    }
    // Reads for `time`, keeping everything as `next` does; false at the end.
    bool read_for(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return true;
            pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
            auto e = read_one(kPatience);
            if (!e) return false;
            if (!is_window_report(*e) && !std::holds_alternative<event::History>(*e)) others.push_back(*e);
        }
    }
    // Reads until a report satisfies `want`.
    template <class F>
    std::optional<Event> wait_report(F want, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (std::size_t seen = 0;;) {
            for (; seen < reports.size(); ++seen)
                if (want(reports[seen])) return reports[seen];
            if (std::chrono::steady_clock::now() >= until || !read_for(100ms)) return std::nullopt;
        }
    }
    std::vector<HistoryOverlay> histories;
    std::vector<Event> reports;
    std::vector<Event> others;  // what read_for met besides reports
    std::optional<bool> last_state() const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (auto* s = std::get_if<event::State>(&*it)) return s->visible;
        return std::nullopt;
    }
    void expect_no_more_output() { EXPECT_EQ(next(), std::nullopt); }

    void close_input() { child_->stdin_pipe().reset(); }
    void close_output() { child_->stdout_pipe().reset(); }

    // The exit code; -1 when it was ended by a signal or did not end in time.
    int exit_code() {
        auto done = child_->wait_for(kPatience);
        if (!done || !*done) {
            ADD_FAILURE() << "the renderer did not end";
            return -1;
        }
        return (*done)->code.value_or(-1);
    }

  private:
    // One frame: a panel, a report or another event. A panel read last
    // must not hold the reader until a later frame comes.
    std::optional<Event> read_one(std::chrono::milliseconds patience) {
        PatientReader r(child_->stdout_pipe().get(), patience);
        auto e = read_subtitle_frame(r);
        EXPECT_TRUE(e) << e.error();
        if (!e || !*e) return std::nullopt;
        if (auto* h = std::get_if<event::History>(&**e)) histories.push_back(h->overlay);
        if (is_window_report(**e)) reports.push_back(**e);
        return **e;
    }
    std::optional<platform::Child> child_;  // killed and reaped when still running at the end
};

inline Request initialize(std::uint64_t id, std::uint32_t protocol = 11, std::string version = "3.7.0",
                          RenderSettings settings = testing::sample_render_settings()) {
    return {id, command::Initialize{protocol, std::move(version), std::move(settings)}};
}

inline Event ok_reply(std::uint64_t id) { return event::Reply{id, {}}; }

}  // namespace tsr::program_testing
