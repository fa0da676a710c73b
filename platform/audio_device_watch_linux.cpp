// The device watch on PulseAudio: a connection of its own subscribed to
// sinks, sources and the server record (defaults), and a thread that tells
// each burst of changes once it has settled. A lost server is tried again;
// the first connection is the state the caller already read, a later one a
// change.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_device_watch.hpp"
#include "platform/pulse_linux.hpp"

namespace tsr::platform::audio {

namespace {

class PulseDeviceWatch final : public DeviceWatch {
  public:
    PulseDeviceWatch(std::function<void()> changed, DeviceWatchOptions options)
        : changed_(std::move(changed)), options_(options), thread_([this] { run(); }) {}

    ~PulseDeviceWatch() override {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    bool connected() const override {
        std::lock_guard lock(m_);
        return conn_ && !lost_;
    }

  private:
    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        static_cast<PulseDeviceWatch*>(self)->mark([](PulseDeviceWatch& w) { w.pending_ = true; });
    }

    static void on_state(pa_context* c, void* self) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
            static_cast<PulseDeviceWatch*>(self)->mark([](PulseDeviceWatch& w) { w.lost_ = true; });
    }

    template <class F>
    void mark(F f) {
        {
            std::lock_guard lock(m_);
            f(*this);
        }
        cv_.notify_all();
    }

    bool connect() {
        auto conn = pulse::Connection::open();
        if (!conn) return false;
        pa_threaded_mainloop_lock((*conn)->loop());
        pa_context_set_state_callback((*conn)->context(), on_state, this);
        pa_context_set_subscribe_callback((*conn)->context(), on_event, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        pa_operation* op = pa_context_subscribe((*conn)->context(), mask, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        pa_threaded_mainloop_unlock((*conn)->loop());
        if (!op) return false;
        pulse::Connection& c = **conn;
        {
            std::lock_guard lock(m_);
            lost_ = false;
            conn_ = std::move(*conn);
        }
        // A failure before the store found no connection to mark.
        pa_threaded_mainloop_lock(c.loop());
        const bool good = PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context()));
        pa_threaded_mainloop_unlock(c.loop());
        if (!good) mark([](PulseDeviceWatch& w) { w.lost_ = true; });
        return true;
    }

    // The connection goes outside the lock: its loop thread may be waiting
    // for it in a callback.
    void disconnect() {
        std::unique_ptr<pulse::Connection> conn;
        {
            std::lock_guard lock(m_);
            conn = std::move(conn_);
        }
        if (!conn) return;
        pa_threaded_mainloop_lock(conn->loop());
        pa_context_set_subscribe_callback(conn->context(), nullptr, nullptr);
        pa_context_set_state_callback(conn->context(), nullptr, nullptr);
        pa_threaded_mainloop_unlock(conn->loop());
    }

    void run() {
        bool connected_once = false;
        std::unique_lock lock(m_);
        while (!stopping_) {
            if (!conn_) {
                lock.unlock();
                const bool ok = connect();
                lock.lock();
                if (ok) {
                    if (connected_once) pending_ = true;
                    connected_once = true;
                } else {
                    cv_.wait_for(lock, options_.reconnect, [&] { return stopping_; });
                    continue;
                }
            }
            cv_.wait(lock, [&] { return stopping_ || pending_ || lost_; });
            if (stopping_) break;
            if (lost_) {
                lock.unlock();
                disconnect();
                lock.lock();
                continue;
            }
            // Let the burst settle: a device comes as a sink, its monitor and
            // a source, each its own event.
            while (pending_ && !stopping_) {
                pending_ = false;
                cv_.wait_for(lock, options_.settle, [&] { return stopping_ || pending_; });
            }
            if (stopping_) break;
            lock.unlock();
            changed_();
            lock.lock();
        }
        lock.unlock();
        disconnect();
    }

    std::function<void()> changed_;
    DeviceWatchOptions options_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool pending_ = false;
    bool lost_ = false;
    std::unique_ptr<pulse::Connection> conn_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_audio_devices(std::function<void()> changed, DeviceWatchOptions options) {
    return std::make_unique<PulseDeviceWatch>(std::move(changed), options);
}

}  // namespace tsr::platform::audio
