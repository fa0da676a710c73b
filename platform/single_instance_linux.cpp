#include "common/result.hpp"
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <cstdlib>
#include <cstring>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
// A launch hands over in one short line: these bound what silent or flooding
// connections of the same user can hold.
constexpr auto kLaunchReadLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxPendingLaunches = 16;
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool is_private_folder(const std::filesystem::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == session_uid() && (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to a line feed, within the deadline and the size limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (out.size() <= kMaxMessage) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto lf = out.find('\n'); lf != std::string::npos) return out.substr(0, lf);
    }
    return std::nullopt;
}

constexpr std::string_view kHandedOver = "ok";
constexpr std::string_view kEnding = "ending";

enum class HandOver { Done, Ending, Unreachable };

HandOver hand_over(const sockaddr_un& addr, const SecondLaunch& launch) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::Unreachable;
    HandOver out = HandOver::Unreachable;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
        if (send_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
            auto answer = read_line(fd, std::chrono::seconds(5));
            if (answer == kHandedOver) out = HandOver::Done;
            else if (answer == kEnding) out = HandOver::Ending;
        }
    }
    ::close(fd);
    return out;
}

std::optional<SecondLaunch> read_launch(std::string_view text) {
    auto v = parse_strict(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto args = v->find("args");
    auto cwd = v->find("cwd");
    if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string()) return std::nullopt;
    SecondLaunch launch;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

}  // namespace

tsr::Result<std::filesystem::path> private_runtime_folder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && is_private_folder(xdg))
        return std::filesystem::path(xdg);
    std::filesystem::path dir = std::filesystem::path("/tmp") / ("tessarin-" + std::to_string(session_uid()));
    // Made with the served user's identity, so it is the user's.
    UserFileAccess as_user(UserFileAccess::Anywhere::Yes);
    // Not a result: the identity that could not be taken, for this folder.
    if (as_user.error()) return std::unexpected("cannot create " + dir.string() + ": " + *as_user.error());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(sys_error("cannot create " + dir.string()));
    }
    if (!is_private_folder(dir)) return std::unexpected(dir.string() + " is not a private folder of this user");
    return dir;
}

tsr::Result<SingleInstanceClaim> SingleInstanceClaim::claim(const std::filesystem::path& folder,
                                                                           std::string_view id,
                                                                           const SecondLaunch& launch,
                                                                           std::chrono::milliseconds wait,
                                                                           std::chrono::milliseconds ending_wait) {
    const auto lock_path = folder / (std::string(id) + ".lock");
    const auto sock_path = folder / (std::string(id) + ".sock");
    auto addr = socket_address(sock_path);
    if (!addr)
        return std::unexpected("the runtime folder " + folder.string() + " is too long for the instance socket: " +
                               sock_path.string() + " takes " + std::to_string(sock_path.string().size()) +
                               " bytes, and a socket's name holds at most " +
                               std::to_string(sizeof(sockaddr_un::sun_path) - 1));

    // The lock and the socket belong to the user the process serves, so the
    // user's own unelevated copy can use them too: both are made with the
    // user's identity, and the folder's links and files are met with the
    // user's rights only.
    UserFileAccess as_user(UserFileAccess::Anywhere::Yes);
    // Not a result: the identity that could not be taken, for this file.
    if (as_user.error()) return std::unexpected("cannot open " + lock_path.string() + ": " + *as_user.error());
    // A link, pipe or anything but a file at the lock's name is refused,
    // and as no copy can hold a lock on it, it is taken away (unfollowed)
    // and the lock made anew.
    auto take_lock = [&] {
        auto locked = lock_file(lock_path, true, false, 0600);
        if (!locked && (locked.error().code == ELOOP || locked.error().code == ENXIO) && remove_file(lock_path))
            locked = lock_file(lock_path, true, false, 0600);
        return locked;
    };
    // Another copy runs: it may still be on its way to listening, or on its
    // way out, in which case the lock is this launch's once it is gone.
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto locked = take_lock();
    while (!locked) {
        if (locked.error().code != EWOULDBLOCK)
            return std::unexpected("cannot lock " + lock_path.string() + ": " + locked.error().description());
        const HandOver answer = hand_over(*addr, launch);
        if (answer == HandOver::Done) {
            SingleInstanceClaim later;
            later.handed_over = true;
            return later;
        }
        const auto now = std::chrono::steady_clock::now();
        if (answer == HandOver::Ending) deadline = std::max(deadline, now + ending_wait);
        if (now >= deadline) return SingleInstanceClaim{};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        locked = take_lock();
    }

    // First copy: a socket left by an earlier copy that ended is stale, and
    // whatever else holds the name (a link) goes as it is, unfollowed.
    (void)remove_file(sock_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(sys_error("cannot create the instance socket"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
        std::string e = sys_error("cannot listen on " + sock_path.string());
        ::close(fd);
        return std::unexpected(e);
    }
    ::chmod(sock_path.c_str(), 0600);
    SingleInstanceClaim first;
    first.first.reset(new SingleInstance(locked->release(), fd));
    return first;
}

void SingleInstance::listen(OnSecondLaunch on_second) {
    if (listener_.joinable()) return;
    on_second_ = std::move(on_second);
    listener_ = std::thread([this] { serve(); });
}

void SingleInstance::begin_ending() { ending_ = true; }

void SingleInstance::serve() {
    using Clock = std::chrono::steady_clock;
    // Launches being read, each with its own deadline: a silent one holds
    // only itself, never the listener.
    struct Pending {
        int fd;
        std::string text;
        Clock::time_point deadline;
    };
    std::deque<Pending> pending;
    auto drop = [&](std::size_t i) {
        ::close(pending[i].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    };
    Clock::time_point accept_again{};
    std::vector<pollfd> fds;
    while (!stopping_) {
        const auto now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        const bool accepting = now >= accept_again;
        fds.push_back(pollfd{listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
        if (!accepting) wake = accept_again;
        for (const auto& p : pending) {
            fds.push_back(pollfd{p.fd, POLLIN, 0});
            wake = std::min(wake, p.deadline);
        }
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping_ || fds[0].revents) break;

        // Reads first: their slots in `fds` follow `pending` as it was.
        for (std::size_t i = pending.size(); i-- > 0;) {
            const short ev = fds[i + 2].revents;
            if (!ev) {
                if (Clock::now() >= pending[i].deadline) drop(i);
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(pending[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                drop(i);
                continue;
            }
            pending[i].text.append(buf, static_cast<std::size_t>(n));
            const auto lf = pending[i].text.find('\n');
            if (lf == std::string::npos) {
                if (pending[i].text.size() > kMaxMessage) drop(i);
                continue;
            }
            if (auto launch = read_launch(std::string_view(pending[i].text).substr(0, lf))) {
                if (ending_) {
                    send_all(pending[i].fd, std::string(kEnding) + "\n");
                } else {
                    send_all(pending[i].fd, std::string(kHandedOver) + "\n");
                    if (on_second_) on_second_(std::move(*launch));
                }
            }
            drop(i);
        }

        if (fds[1].revents) {
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the connection waits in the queue
                    // while this thread rests instead of spinning.
                    accept_again = Clock::now() + kAcceptBackOff;
                } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                    break;
                }
                continue;
            }
            // Only launches of the same user may call the window forward: the
            // user's own copies, and root, which is how the user's elevated
            // copies arrive.
            ucred peer{};
            socklen_t len = sizeof peer;
            const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                                   (peer.uid == session_uid() || peer.uid == 0);
            if (!same_user) {
                ::close(conn);
                continue;
            }
            if (pending.size() >= kMaxPendingLaunches) drop(0);  // the oldest
            pending.push_back(Pending{conn, {}, Clock::now() + kLaunchReadLimit});
        }
    }
    for (auto& p : pending) ::close(p.fd);
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake-up the listener could not be ended.
    if (wake_fd_ < 0) std::abort();
}

SingleInstance::~SingleInstance() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (listener_.joinable()) listener_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    if (!keep_lock_) ::close(lock_fd_);
}

}  // namespace tsr::platform
