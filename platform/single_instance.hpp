#pragma once
// One running copy per user: the first launch holds a lock file and listens
// on a socket beside it; a later launch finds the lock taken, hands its
// arguments and working directory to the first over the socket, and ends.
// A copy on its way out answers that it is ending and keeps the lock until
// its process is gone; a launch that meets it waits for the lock and then
// becomes the running copy itself.
//
// The user is the one the process serves (session_user.hpp): a copy elevated
// for a user and that user's unelevated copy are one instance.
// Both live in a folder only the user can reach: $XDG_RUNTIME_DIR when it is
// the user's own private folder, else /tmp/tessarin-UID, made private.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

// The private per-user folder, created when missing; an error when it is not
// owned by this user or open to others.
tsr::Result<std::filesystem::path> private_runtime_folder();

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
  public:
    using OnSecondLaunch = std::function<void(SecondLaunch)>;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts answering later launches; `on_second` runs on the listener's
    // thread for every launch of this user that hands over.
    void listen(OnSecondLaunch on_second);
    // From now on later launches are told this copy is ending: they are not
    // handed to `on_second` and wait for the lock instead. Thread-safe.
    void begin_ending();
    // The destructor then stops listening but leaves the lock to the end of
    // the process, which releases it: a copy on its way out is held as the
    // running one until it is really gone.
    void keep_lock_until_exit() { keep_lock_ = true; }

  private:
    friend struct SingleInstanceClaim;
    SingleInstance(int lock_fd, int listen_fd);
    void serve();

    int lock_fd_;
    int listen_fd_;
    int wake_fd_;  // ends the listener
    OnSecondLaunch on_second_;
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ending_{false};
    bool keep_lock_ = false;
};

// The outcome of a launch: the first copy gets its instance; a later one has
// handed over (or found the first unreachable) and should end.
struct SingleInstanceClaim {
    std::unique_ptr<SingleInstance> first;
    bool handed_over = false;

    // `id` names the lock and the socket in `folder`. `wait` bounds how long
    // a later launch tries to reach a first copy that is still starting, and
    // `ending_wait` how long it waits, after the last word from a copy that
    // is ending, for that copy to be gone.
    static tsr::Result<SingleInstanceClaim> claim(
        const std::filesystem::path& folder, std::string_view id, const SecondLaunch& launch,
        std::chrono::milliseconds wait = std::chrono::seconds(5),
        std::chrono::milliseconds ending_wait = std::chrono::seconds(30));
};

}  // namespace tsr::platform
