#pragma once
// One running copy per user: the first launch holds a lock file and listens
// on a socket beside it; a later launch finds the lock taken, hands its
// arguments and working directory to the first over the socket, and ends.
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

namespace tsr::platform {

// The private per-user folder, created when missing; an error when it is not
// owned by this user or open to others.
std::expected<std::filesystem::path, std::string> private_runtime_folder();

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
};

// The outcome of a launch: the first copy gets its instance; a later one has
// handed over (or found the first unreachable) and should end.
struct SingleInstanceClaim {
    std::unique_ptr<SingleInstance> first;
    bool handed_over = false;

    // `id` names the lock and the socket in `folder`. `wait` bounds how long
    // a later launch tries to reach a first copy that is still starting.
    static std::expected<SingleInstanceClaim, std::string> claim(
        const std::filesystem::path& folder, std::string_view id, const SecondLaunch& launch,
        std::chrono::milliseconds wait = std::chrono::seconds(5));
};

}  // namespace tsr::platform
