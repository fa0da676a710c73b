/*
 * Leaves a non-empty DISPLAY as it is; otherwise starts Xvfb, learns its number over a pipe and
 * exports it as DISPLAY. The work happens in the constructor, so bench_display() must be called,
 * and error() checked, before anything opens a display.
 */
#pragma once
// An X display for the benches that open windows: the session's, or a
// private Xvfb started for the bench's run.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace tsr::bench {

class BenchDisplay {
  public:
    BenchDisplay() {
        if (const char* d = std::getenv("DISPLAY"); d && *d) return;
        platform::SpawnOptions o;
        o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        o.out = platform::Stdio::pipe();
        o.err = platform::Stdio::null();
        o.parent_death_signal = SIGKILL;
        auto child = platform::spawn(o);
        if (!child) {
            error_ = "no X display and no Xvfb: " + child.error().text();
            return;
        }
        // Xvfb picks a free number and writes it to its stdout with a newline: "99\n" becomes
        // ":99". The read blocks until then, or until the pipe closes.
        std::string number;
        char c = 0;
        while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') number += c;
        if (number.empty()) {
            error_ = "Xvfb named no display";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        // Kept only on success, so after an error xvfb_pid() stays empty.
        xvfb_.emplace(std::move(*child));
    }
    const std::string& error() const { return error_; }
    std::optional<pid_t> xvfb_pid() const { return xvfb_ ? std::optional<pid_t>(xvfb_->pid()) : std::nullopt; }

  private:
    std::optional<platform::Child> xvfb_;
    std::string error_;
};

inline BenchDisplay& bench_display() {
    static BenchDisplay d;
    return d;
}

}  // namespace tsr::bench
