/*
 * Plays a scripted audio system from memory: the setters store answers and errors, the System
 * overrides hand them back, and packets pushed for a pid are read out through the source opened
 * for that pid. Source and fake meet in feeds_, keyed by pid, so packets can be queued before or
 * after the source is opened. Every access to that state takes mu_, while wakers run only after it
 * is released. A source keeps a reference to the fake and locks its mutex even in the destructor,
 * so the fake must outlive its sources.
 */
#include "platform/app_audio_fake.hpp"

namespace tsr::platform::app_audio {

class FakeSource final : public LoopbackSource {
  public:
    FakeSource(FakeAppAudio& fake, std::uint32_t pid, PacketFormat format) : fake_(fake), pid_(pid), format_(format) {}
    ~FakeSource() override {
        std::lock_guard lock(fake_.mu_);
        auto& feed = fake_.feeds_[pid_];
        // Only the open mark and the waker go; queued packets and a failure stay in the feed and
        // meet the next source opened for this pid.
        feed.open = false;
        feed.waker = nullptr;
    }
    PacketFormat format() const override { return format_; }
    Result<std::optional<Packet>> next() override {
        std::lock_guard lock(fake_.mu_);
        auto& feed = fake_.feeds_[pid_];
        // Packets queued before a failure still arrive, as a real stream's would.
        if (feed.packets.empty()) {
            // The failure is not cleared, so once the queue is empty each further read reports it
            // again.
            if (feed.failure) return std::unexpected(*feed.failure);
            return std::optional<Packet>{};
        }
        // The returned Packet points into current_, so its data holds only until the next packet
        // is read or the source is destroyed.
        current_ = std::move(feed.packets.front());
        feed.packets.pop_front();
        Packet p;
        p.data = format_.format == SampleFormat::I16 ? static_cast<const void*>(current_.i16.data())
                                                     : static_cast<const void*>(current_.f32.data());
        p.frames = current_.frames;
        p.flags = current_.flags;
        p.age_ns = current_.age_ns;
        return std::optional<Packet>{p};
    }

  private:
    FakeAppAudio& fake_;
    std::uint32_t pid_;
    PacketFormat format_;
    FakeAppAudio::ScriptedPacket current_;
};

std::uint32_t FakeAppAudio::windows_build() {
    std::lock_guard lock(mu_);
    return build_;
}
std::uint32_t FakeAppAudio::own_pid() {
    std::lock_guard lock(mu_);
    return own_pid_;
}
Result<std::vector<ProcessEntry>> FakeAppAudio::processes() {
    std::lock_guard lock(mu_);
    if (processes_error_) return std::unexpected(*processes_error_);
    return processes_;
}
std::optional<FileTime> FakeAppAudio::running_since(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    // Looks at the table directly, so an error set by fail_processes() does not affect it.
    for (const auto& p : processes_)
        if (p.pid == pid && p.running) return p.created;
    return std::nullopt;
}
Result<std::vector<WindowEntry>> FakeAppAudio::windows() {
    std::lock_guard lock(mu_);
    return windows_;
}
Result<void> FakeAppAudio::probe_loopback() {
    std::lock_guard lock(mu_);
    if (probe_error_) return std::unexpected(*probe_error_);
    return {};
}
Result<std::unique_ptr<LoopbackSource>> FakeAppAudio::open_loopback(std::uint32_t pid, std::function<void()> waker) {
    std::lock_guard lock(mu_);
    if (open_error_) return std::unexpected(*open_error_);
    auto& feed = feeds_[pid];
    feed.open = true;
    feed.waker = std::move(waker);
    ++opened_;
    // The source copies the format, so a later set_format() reaches only sources opened after it.
    return std::unique_ptr<LoopbackSource>(std::make_unique<FakeSource>(*this, pid, format_));
}

void FakeAppAudio::set_build(std::uint32_t build) {
    std::lock_guard lock(mu_);
    build_ = build;
}
void FakeAppAudio::set_processes(std::vector<ProcessEntry> processes, std::uint32_t own_pid) {
    std::lock_guard lock(mu_);
    processes_ = std::move(processes);
    own_pid_ = own_pid;
}
void FakeAppAudio::set_windows(Result<std::vector<WindowEntry>> windows) {
    std::lock_guard lock(mu_);
    windows_ = std::move(windows);
}
void FakeAppAudio::fail_processes(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    processes_error_ = std::move(error);
}
void FakeAppAudio::fail_probe(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    probe_error_ = std::move(error);
}
void FakeAppAudio::fail_open(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(error);
}
void FakeAppAudio::set_format(PacketFormat format) {
    std::lock_guard lock(mu_);
    format_ = format;
}
void FakeAppAudio::push_packet(std::uint32_t pid, ScriptedPacket packet) {
    std::function<void()> waker;
    {
        std::lock_guard lock(mu_);
        auto& feed = feeds_[pid];
        feed.packets.push_back(std::move(packet));
        // Copied so that it can run unlocked: a waker that reads the source at once would
        // otherwise lock mu_ twice and hang.
        waker = feed.waker;
    }
    if (waker) waker();
}
void FakeAppAudio::fail_source(std::uint32_t pid, Error error) {
    std::function<void()> waker;
    {
        std::lock_guard lock(mu_);
        auto& feed = feeds_[pid];
        feed.failure = std::move(error);
        waker = feed.waker;
    }
    if (waker) waker();
}
bool FakeAppAudio::source_open(std::uint32_t pid) const {
    std::lock_guard lock(mu_);
    auto it = feeds_.find(pid);
    // Uses find() because operator[] would add a feed for a pid that was only asked about.
    return it != feeds_.end() && it->second.open;
}
std::size_t FakeAppAudio::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

}  // namespace tsr::platform::app_audio
