/*
 * Keeps one process-wide owner record beside a file lock, so that threads and processes are both
 * kept apart. The first acquire opens and locks the file; later ones on the same thread only raise
 * the count, and the last release closes the descriptor. The record's mutex guards each of these
 * steps.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/install_mutex.hpp"
#include "platform/known_folders.hpp"

namespace tsr::platform {

namespace {

struct Owner {
    std::mutex mu;
    std::thread::id thread;
    unsigned count = 0;
    int fd = -1;
};

Owner& owner() {
    static Owner o;
    return o;
}

void release_one() {
    Owner& o = owner();
    std::lock_guard lock(o.mu);
    if (o.count == 0) return;
    if (--o.count == 0) {
        // Closing the descriptor drops the flock.
        ::close(o.fd);
        o.fd = -1;
        o.thread = {};
    }
}

}  // namespace

InstallMutexHold& InstallMutexHold::operator=(InstallMutexHold&& o) noexcept {
    if (this != &o) {
        if (held_) release_one();
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

InstallMutexHold::~InstallMutexHold() {
    if (held_) release_one();
}

InstallMutexAttempt acquire_audio_install_mutex() {
    Owner& o = owner();
    std::lock_guard lock(o.mu);
    // Holds that were moved from have held_ false, so temporaries here end without calling
    // release_one, which would lock o.mu a second time and deadlock.
    auto hold = [] { return InstallMutexAttempt{InstallMutexHold::make_held()}; };
    // A new open would clash with the flock this process already has, so a repeat is settled by
    // the count alone.
    if (o.count > 0) {
        if (o.thread != std::this_thread::get_id()) return {InstallMutexBusy{}};
        ++o.count;
        return hold();
    }
    auto base = known_folder(KnownFolder::ProgramData);
    if (!base) return {std::string("ProgramData folder unavailable")};
    const std::filesystem::path dir = *base / "tessarin" / "locks";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {"create " + dir.string() + ": " + ec.message()};
    // Anyone may take the lock: the folder holds only lock files.
    ::chmod(dir.c_str(), 01777);
    const std::string path = (dir / "audio-install.lock").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // flock needs no write access, so a file that this user may only read still serves.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {"open " + path + ": " + std::strerror(errno)};
    ::fchmod(fd, 0666);
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        // close may change errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return {InstallMutexBusy{}};
        return {std::string("无法确认声音组件安装状态，请稍后重新检测。")};
    }
    o.fd = fd;
    o.thread = std::this_thread::get_id();
    o.count = 1;
    return hold();
}

}  // namespace tsr::platform
