// The loopback module over the platform's application-audio system. Each
// capture runs on a thread of its own, which reports its start through the
// session's status and ready flag and its end through the callback. The
// inference runtime is loaded with dlopen here, so the module carries no
// delay-load hook.
#include "client/native/loopback_capture.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "platform/app_audio.hpp"

namespace app = tsr::platform::app_audio;

// Shared by the caller's thread and the capture thread; `mu` guards the flags and the status. One
// condition variable serves both directions: start_loopback_capture waits for `ready`, the capture
// loop for `stop` or `woken`. The status stays TSR_E_PENDING until the start is decided, which is
// how capture_thread tells a failed start from a later end. The session must outlive the thread,
// so it is freed after the join.
struct LoopbackSession {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool ready = false;
    bool woken = false;  // a packet may be waiting
    int32_t status = TSR_E_PENDING;
    std::thread thread;
};

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFirstLoopbackBuild = 19041;
constexpr std::size_t kMaxIconBytes = 131072;
constexpr std::size_t kMaxTitleUnits = 259;

int32_t hresult_of(const app::Error& e) { return static_cast<int32_t>(e.hr); }

// Code points above the basic plane become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
// giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. The loop relies on decode_utf8_at
// moving `at` forward.
std::u16string to_utf16(std::string_view text, std::size_t max_units = SIZE_MAX) {
    std::u16string out;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = tsr::decode_utf8_at(text, at);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        // Tested after a whole character, so a pair can overshoot by one unit: 258 units plus a
        // pair make 260, which the resize below cuts to 259.
        if (out.size() >= max_units) break;
    }
    // A title is cut like a fixed 260-unit buffer cuts it, halves included.
    if (out.size() > max_units) out.resize(max_units);
    return out;
}

// Handed to the thread by value, so the thread does not depend on the starter's stack. What `user`
// points to must stay valid until stop_loopback_capture has returned.
struct ThreadStart {
    LoopbackSession* session;
    std::uint32_t pid;
    std::uint64_t created;
    void* user;
    LoopbackPacketCallback callback;
};

// The capture loop converts these two sample formats and no others, and it divides by the rate, so
// a zero rate must not get past here.
bool format_supported(const app::PacketFormat& f) {
    return (f.format == app::SampleFormat::F32 || f.format == app::SampleFormat::I16) && f.channels > 0 && f.rate > 0;
}

// Returns 0 when asked to stop and an error code otherwise. Before `ready` is set the result
// becomes the session's status; after that capture_thread passes an error to the callback.
int32_t run_loopback_capture(const ThreadStart& start) {
    LoopbackSession& s = *start.session;
    app::System& sys = app::system_app_audio();
    if (start.pid != 0) {
        auto since = sys.running_since(start.pid);
        // A process id can be reused, so the creation time must match as well. Id 0 stands for the
        // default device and has no process to check.
        if (!since || *since != start.created) return TSR_E_PROCESS_NOT_FOUND;
    }
    // The flag is set under the lock, so a packet that arrives between the loop's test and its
    // sleep is not missed. The source is local to this function and the session lives longer, so
    // the captured reference holds.
    auto source = sys.open_loopback(start.pid, [&s] {
        {
            std::lock_guard lock(s.mu);
            s.woken = true;
        }
        s.cv.notify_all();
    });
    if (!source) return hresult_of(source.error());
    const app::PacketFormat format = (*source)->format();
    // Checked before the start is announced, so the caller gets this error as the result of
    // start_loopback_capture.
    if (!format_supported(format)) return TSR_E_UNSUPPORTED_FORMAT;
    {
        std::lock_guard lock(s.mu);
        s.status = 0;
        s.ready = true;
    }
    s.cv.notify_all();

    std::vector<float> samples;
    for (;;) {
        {
            std::unique_lock lock(s.mu);
            // The 20 ms limit keeps the loop turning without packets, so an ended process is
            // noticed even when it no longer wakes the thread.
            s.cv.wait_for(lock, 20ms, [&] { return s.stop || s.woken; });
            if (s.stop) return 0;
            // Cleared before the queue is drained: a packet arriving during the drain sets it
            // again and the next wait returns at once.
            s.woken = false;
        }
        if (start.pid != 0) {
            auto since = sys.running_since(start.pid);
            if (!since || *since != start.created) return TSR_E_PROCESS_ENDED;
        }
        for (;;) {
            // Three outcomes: an error ends the capture, an empty value means the queue is
            // drained, and otherwise there is a packet.
            auto next = (*source)->next();
            if (!next) return hresult_of(next.error());
            if (!*next) break;
            const app::Packet& p = **next;
            std::size_t count = std::size_t(p.frames) * format.channels;
            // The buffer grows and never shrinks, so once it fits the largest packet no more
            // memory is requested. It may be longer than `count`, and the callback goes by frames
            // × channels.
            if (samples.size() < count) samples.resize(count);
            if (p.flags & app::kPacketSilent || !p.data) {
                std::fill_n(samples.begin(), count, 0.0f);
            } else if (format.format == app::SampleFormat::F32) {
                std::copy_n(static_cast<const float*>(p.data), count, samples.begin());
            } else {
                auto* v = static_cast<const std::int16_t*>(p.data);
                // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; the largest value,
                // 32767, stays just below 1.0.
                for (std::size_t i = 0; i < count; ++i) samples[i] = float(v[i]) / 32768.0f;
            }
            // Without an age from the platform, the packet's own length is used: 480 frames at
            // 48000 Hz are 10,000,000 ns. The product of a 32-bit frame count and 10^9 fits in 64
            // bits.
            std::uint64_t age = p.age_ns ? p.age_ns : std::uint64_t(p.frames) * 1'000'000'000ULL / format.rate;
            // Called without the lock, so another thread can set `stop` while the callback is
            // busy. The check below then ends the drain after this packet.
            start.callback(start.user, samples.data(), p.frames, format.rate, format.channels,
                           static_cast<int32_t>(p.flags), age);
            std::lock_guard lock(s.mu);
            if (s.stop) return 0;
        }
    }
}

void capture_thread(ThreadStart start) {
    int32_t result;
    // An exception leaving a thread's function would terminate the process, so it becomes
    // TSR_E_FAIL.
    try {
        result = run_loopback_capture(start);
    } catch (...) {
        result = TSR_E_FAIL;
    }
    LoopbackSession& s = *start.session;
    bool report = false;
    {
        std::lock_guard lock(s.mu);
        // Still pending means the start never succeeded: the waiting starter gets the result and
        // the callback stays silent. Otherwise an error is reported once through the callback,
        // outside the lock; a requested stop gives 0 and no report.
        if (s.status == TSR_E_PENDING) {
            s.status = result;
            s.ready = true;
        } else {
            report = result < 0;
        }
    }
    s.cv.notify_all();
    if (report) start.callback(start.user, nullptr, 0, 0, 0, result, 0);
}

}  // namespace

extern "C" {

uint32_t get_windows_build_number(void) {
    try {
        std::uint32_t b = app::system_app_audio().windows_build();
        return b;
    } catch (...) {
        // A build of 0 lies below kFirstLoopbackBuild, so a failed query makes
        // probe_process_loopback answer unsupported.
        return 0;
    }
}

int32_t probe_process_loopback(void) {
    if (get_windows_build_number() < kFirstLoopbackBuild) return TSR_LOOPBACK_UNSUPPORTED;
    int32_t result = TSR_E_FAIL;
    try {
        std::thread t([&result] {
            try {
                auto r = app::system_app_audio().probe_loopback();
                result = r ? 0 : hresult_of(r.error());
            } catch (...) {
                result = TSR_E_FAIL;
            }
        });
        // The join comes before `result` is read and before it goes out of scope, so the thread
        // may write to it by reference.
        t.join();
    } catch (...) {
        return TSR_E_OUTOFMEMORY;
    }
    return result;
}

int32_t enumerate_audio_source_processes(void* context, ProcessEntryCallback callback, bool windows_only) {
    try {
        app::System& sys = app::system_app_audio();
        std::map<std::uint32_t, std::string> titles;
        std::map<std::uint32_t, std::vector<std::uint8_t>> window_icons;
        if (windows_only) {
            auto windows = sys.windows();
            if (!windows) return TSR_E_FAIL;
            for (auto& w : *windows) {
                if (!w.title.empty()) titles.emplace(w.pid, w.title);  // the first window found wins
                if (!w.png.empty()) window_icons.emplace(w.pid, std::move(w.png));
            }
        }
        auto procs = sys.processes();
        if (!procs) return hresult_of(procs.error());
        const std::uint32_t self = sys.own_pid();
        // Found in a pass of its own, since this process may come anywhere in the list. If it is
        // not listed the session stays empty, and the filter below skips every entry.
        std::string own_session;
        for (const auto& p : *procs)
            if (p.pid == self) own_session = p.session;
        // Processes with the same path share the icon of the first one reached. Those without a
        // path get a key of their own, such as "#1234". Pointers into the map stay valid as it
        // grows, so `icon` can point at an entry.
        std::map<std::string, std::vector<std::uint8_t>> icon_cache;  // by executable path
        for (const auto& p : *procs) {
            if (p.pid == 0 || p.pid == self || p.session.empty() || p.session != own_session || !p.running) continue;
            auto title = titles.find(p.pid);
            if (windows_only && title == titles.end()) continue;
            const std::vector<std::uint8_t>* icon = nullptr;
            if (windows_only) {
                auto found = icon_cache.end();
                if (!p.exe_path.empty()) found = icon_cache.find(p.exe_path);
                if (found == icon_cache.end()) {
                    std::vector<std::uint8_t> bytes;
                    if (auto w = window_icons.find(p.pid); w != window_icons.end() && !w->second.empty() &&
                                                           w->second.size() <= kMaxIconBytes)
                        bytes = w->second;
                    found = icon_cache.insert_or_assign(p.exe_path.empty() ? "#" + std::to_string(p.pid) : p.exe_path,
                                                        std::move(bytes))
                                .first;
                }
                icon = &found->second;
            }
            // Both strings are locals of this iteration, which is why the callback must copy what
            // it wants to keep.
            std::u16string name = to_utf16(p.exe_name);
            std::u16string text = title == titles.end() ? std::u16string() : to_utf16(title->second, kMaxTitleUnits);
            callback(context, p.pid, p.created, name.c_str(), text.c_str(),
                     icon && !icon->empty() ? icon->data() : nullptr, icon ? icon->size() : 0);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return TSR_E_FAIL;
    } catch (...) {
        return TSR_E_FAIL;
    }
}

int32_t start_loopback_capture(uint32_t pid, uint64_t creation_time, void* user, LoopbackPacketCallback callback,
                               LoopbackSession** out) {
    if (out) *out = nullptr;
    LoopbackSession* s = new (std::nothrow) LoopbackSession();
    if (!s) return TSR_E_OUTOFMEMORY;
    try {
        s->thread = std::thread(capture_thread, ThreadStart{s, pid, creation_time, user, callback});
    } catch (...) {
        // No thread was started, so there is nothing to join and the session is deleted directly.
        delete s;
        return TSR_E_OUTOFMEMORY;
    }
    bool ready;
    int32_t status;
    {
        std::unique_lock lock(s->mu);
        // The status is copied under the same lock as the flag, so the two belong together.
        ready = s->cv.wait_for(lock, 10s, [s] { return s->ready; });
        status = s->status;
    }
    if (!ready) {
        // Stopping joins the thread, so this returns when the thread has left, which can be later
        // than the 10 seconds.
        stop_loopback_capture(s);
        return TSR_E_TIMEOUT;
    }
    if (status < 0) {
        stop_loopback_capture(s);
        return status;
    }
    if (out) *out = s;
    return 0;
}

// After the join the callback is not called again, so the caller may then release its user data.
// The flag is set under the lock so that the capture loop cannot test it and fall asleep in
// between.
void stop_loopback_capture(LoopbackSession* session) {
    if (!session) return;
    {
        std::lock_guard lock(session->mu);
        session->stop = true;
    }
    session->cv.notify_all();
    if (session->thread.joinable()) {
        // Joining itself would never return: a caller broke the contract.
        if (session->thread.get_id() == std::this_thread::get_id()) std::terminate();
        session->thread.join();
    }
    delete session;
}

}  // extern "C"
