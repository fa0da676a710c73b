#pragma once
// A scripted system for application audio: a process table, a window list
// and loopback sources whose packets the test queues. Everything is guarded
// by one lock, since the capture thread reads while the test writes.
#include <deque>
#include <map>
#include <mutex>

#include "platform/app_audio.hpp"

namespace tsr::platform::app_audio {

class FakeAppAudio final : public System {
  public:
    struct ScriptedPacket {
        std::vector<float> f32;           // used when the format is F32
        std::vector<std::int16_t> i16;    // used when the format is I16
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        std::uint64_t age_ns = 0;
    };

    std::uint32_t windows_build() override;
    std::uint32_t own_pid() override;
    Result<std::vector<ProcessEntry>> processes() override;
    std::optional<FileTime> running_since(std::uint32_t pid) override;
    Result<std::vector<WindowEntry>> windows() override;
    Result<void> probe_loopback() override;
    Result<std::unique_ptr<LoopbackSource>> open_loopback(std::uint32_t pid, std::function<void()> waker) override;

    // The script; change it only through these while a capture runs.
    void set_build(std::uint32_t build);
    void set_processes(std::vector<ProcessEntry> processes, std::uint32_t own_pid);
    void set_windows(Result<std::vector<WindowEntry>> windows);
    void fail_processes(std::optional<Error> error);
    void fail_probe(std::optional<Error> error);
    void fail_open(std::optional<Error> error);
    void set_format(PacketFormat format);
    // Queues a packet for the capture of `pid` (0: the system) and wakes it.
    void push_packet(std::uint32_t pid, ScriptedPacket packet);
    // The next read of that capture fails.
    void fail_source(std::uint32_t pid, Error error);
    // Whether a source for `pid` is open, and how many were opened in all.
    bool source_open(std::uint32_t pid) const;
    std::size_t opened() const;

  private:
    friend class FakeSource;
    struct Feed {
        std::deque<ScriptedPacket> packets;
        std::optional<Error> failure;
        std::function<void()> waker;
        bool open = false;
    };

    mutable std::mutex mu_;
    std::uint32_t build_ = 19041;
    std::uint32_t own_pid_ = 1;
    std::vector<ProcessEntry> processes_;
    Result<std::vector<WindowEntry>> windows_{std::vector<WindowEntry>{}};
    std::optional<Error> processes_error_, probe_error_, open_error_;
    PacketFormat format_{SampleFormat::I16, 48000, 2};
    std::map<std::uint32_t, Feed> feeds_;
    std::size_t opened_ = 0;
};

}  // namespace tsr::platform::app_audio
