// The file layer: every path is turned into a folder descriptor and a last
// name, reached as the place demands (see files.hpp), and each call is the
// *at() form on that descriptor, so nothing resolves the path a second time.
#include "common/result.hpp"
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/secure_random.hpp"
#include "platform/session_user.hpp"

namespace tsr::platform {

namespace fs = std::filesystem;

namespace {

SystemError refusal(const char* call, int code, std::string reason) {
    return SystemError{call, code, std::move(reason)};
}

// Call this straight after the failing system call, since any later call, a cleanup among them,
// may overwrite errno.
SystemError errno_error(const char* call) { return last_error(call); }

// ELOOP is also what the kernel reports for an O_NOFOLLOW open of a link, so callers see one code
// whether the kernel or a check in this layer found it.
SystemError link_refused(const char* call, const fs::path& p) {
    return refusal(call, ELOOP, p.string() + " is a symbolic link, which is never followed there");
}

// The comparison goes part by part, not by characters: "/home/u/x" lies within "/home/u", but
// "/home/u2" does not, though its text begins the same way. A folder lies within itself, which
// user_base_of and parent_of count on.
bool path_within(const fs::path& path, const fs::path& folder) {
    auto pi = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) break;  // the trailing separator of "a/b/"
        if (pi == path.end() || *pi != part) return false;
        ++pi;
    }
    return true;
}

// Dots are resolved on the text alone, before any link is looked at: "/home/u/../v/" becomes
// "/home/v/" and then "/home/v". The root stays "/", whose parent is itself. If the working folder
// can't be read, the relative spelling is cleaned up and returned as it is.
fs::path normal_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    // "a/b/" names the folder b.
    if (!a.empty() && a.filename().empty()) a = a.parent_path();
    return a;
}

// A relative value counts as unset, because what it names would change with the working folder.
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v != '/') return std::nullopt;
    return fs::path(v);
}

// The served user's home comes first, because HOME and the password entry for getuid() describe
// the process itself. getpwuid answers from static storage, so its text is copied into a path
// before returning.
std::optional<fs::path> own_home() {
    if (const auto& user = served_user()) return user->home;
    if (auto h = env_path("HOME")) return h;
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
    return std::nullopt;
}

// The folders the desktop user owns, as this process spells them.
std::vector<fs::path> user_place_roots() {
    // The list is built anew on each call, so a change of served user or environment shows at
    // once. Roots may nest or repeat; user_base_of copes with both.
    std::vector<fs::path> roots;
    auto add = [&](std::optional<fs::path> p) {
        if (!p) return;
        fs::path n = normal_absolute(*p);
        // A home of "/" would make the whole machine the user's.
        if (n.empty() || n == n.root_path()) return;
        roots.push_back(std::move(n));
    };
    add(own_home());
    // The public desktop is the desktop user's own here (known_folders.hpp).
    for (KnownFolder f : {KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Desktop,
                          KnownFolder::PublicDesktop, KnownFolder::Downloads})
        add(known_folder(f));
    // The per-user folders are named by number: for uid 1000 these are "/run/user/1000" and
    // "/tmp/tessarin-1000". They count as the user's even when XDG_RUNTIME_DIR is unset or points
    // elsewhere.
    const std::string uid = std::to_string(session_uid());
    add(env_path("XDG_RUNTIME_DIR"));
    add(fs::path("/run/user") / uid);
    add(fs::path("/tmp") / ("tessarin-" + uid));
    add(env_path("TESSARIN_REGISTRY_USER"));
    return roots;
}

// The outermost user folder that holds `p`, where the link-free walk starts.
std::optional<fs::path> user_base_of(const fs::path& p) {
    // The root with the fewest parts wins. With "/home/u" (3 parts, the leading slash being one)
    // and "/home/u/.local/share" (5 parts) both holding the path, the walk starts at "/home/u", so
    // ".local" and "share" are checked for links too. Taking the inner root would let a link at
    // either of them be followed.
    std::optional<fs::path> best;
    for (auto& root : user_place_roots())
        if (path_within(p, root) && (!best || std::distance(root.begin(), root.end()) <
                                                  std::distance(best->begin(), best->end())))
            best = root;
    return best;
}

// The descriptor is closed on exec, so child programs don't inherit it. `mode` counts only when
// the flags can create a file, and the umask still applies to it. An open broken off by a signal
// is tried again.
SysResult<UniqueFd> open_at(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno_error("open"));
    return UniqueFd(fd);
}

// Opens a folder by a spelling the machine controls, links followed,
// making the missing parts when asked.
SysResult<UniqueFd> open_trusted_folder(const fs::path& dir, bool create, mode_t mode) {
    // The whole spelling is tried in one open first, and the walk from the root is taken only when
    // something is missing and may be made. Other errors, such as EACCES or ENOTDIR, go back to
    // the caller at once.
    auto fd = open_at(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY);
    if (fd || !create || fd.error().code != ENOENT) return fd;
    UniqueFd at = TSR_TRY(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    for (const auto& part : dir.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        auto next = open_at(at.get(), name.c_str(), O_PATH | O_DIRECTORY);
        if (!next && next.error().code == ENOENT) {
            // EEXIST is no failure here: another process may have made the folder between the open
            // and the mkdir, and the open that follows settles whether it can be used.
            if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST)
                return std::unexpected(errno_error("mkdir"));
            next = open_at(at.get(), name.c_str(), O_PATH | O_DIRECTORY);
        }
        // Assigning the next folder closes the one before, so the walk holds one folder at a time
        // however deep the path is.
        at = TSR_TRY(next);
    }
    return at;
}

// A path reached as its place demands: the folder that holds its last
// part, open, and the rights in force while this lives.
class Reached {
  public:
    // ByPlace takes the user's rights only for paths under one of the user's roots; User takes
    // them for paths anywhere else as well. The choice concerns rights alone; whether links are
    // followed is settled by the base found in parent_of.
    enum class Rights { ByPlace, User };

    // `anywhere_trusted`: the whole spelling is walked as the machine's,
    // links followed (with the rights chosen).
    static SysResult<Reached> parent_of(const fs::path& path, bool create_parents = false, mode_t folder_mode = 0755,
                                        Rights rights = Rights::ByPlace, bool anywhere_trusted = false) {
        // The steps run in a fixed order: clean spelling, last name, rights, then folders. The
        // rights must be in force before the first folder is opened, so that the kernel judges the
        // walk by them, and they stay in force for the caller's own *at() calls until the object
        // dies.
        Reached r;
        r.path_ = normal_absolute(path);
        if (r.path_ == r.path_.root_path()) {
            // The root folder itself: looked at, never changed.
            r.leaf_ = ".";
            r.dir_ = TSR_TRY(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
            return r;
        }
        // The last name is later handed to calls that create, rename or delete, so it has to name
        // an entry inside the opened folder, not the folder itself or the one above.
        const fs::path leaf = r.path_.filename();
        if (leaf.empty() || leaf == "." || leaf == "..")
            return std::unexpected(refusal("open", EINVAL, path.string() + " names no file"));
        r.leaf_ = leaf.string();
        // No base means that the whole parent path is opened with links followed. With a base,
        // only the part up to the base is, and each part below it is opened by itself without
        // following links.
        const std::optional<fs::path> base = anywhere_trusted ? std::nullopt : user_base_of(r.path_);
        r.users_ = base.has_value();
        if (r.users_ || rights == Rights::User) {
            r.as_user_ = std::make_unique<UserFileAccess>(UserFileAccess::Anywhere::Yes);
            if (r.as_user_->error())
                return std::unexpected(refusal("open", EPERM, path.string() + ": " + *r.as_user_->error()));
        }
        const fs::path parent = r.path_.parent_path();
        // For "/home/u" itself, the parent "/home" lies outside the user's places, so it is opened
        // like any machine folder. users() then says false while as_user() stays true: the rights
        // are still the user's, but the rule against links does not apply to the last name.
        if (!base || r.path_ == *base) {
            // A user folder itself is named by the machine's spelling, which
            // may hold links of the machine's own.
            r.users_ = false;
            r.dir_ = TSR_TRY(open_trusted_folder(parent, create_parents, folder_mode));
            return r;
        }
        r.dir_ = TSR_TRY(open_trusted_folder(*base, create_parents, folder_mode));
        fs::path walked = *base;
        // With base "/home/u" and parent "/home/u/a/b" the loop sees "a" and "b". When the parent
        // is the base itself the relative path is ".", which is skipped, and the base's descriptor
        // is kept.
        for (const auto& part : parent.lexically_relative(*base)) {
            const std::string name = part.string();
            if (name.empty() || name == ".") continue;
            // Kept only for messages, so that a refusal names the very part that is a link rather
            // than the whole path.
            walked /= part;
            if (name == "..") return std::unexpected(refusal("open", EINVAL, path.string() + " leaves its folder"));
            // O_NOFOLLOW covers just the last part of the name it is given, which is why the path
            // is opened one part at a time from the descriptor before it.
            auto next = open_at(r.dir_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
            if (!next && next.error().code == ENOENT && create_parents) {
                if (::mkdirat(r.dir_.get(), name.c_str(), folder_mode) != 0 && errno != EEXIST)
                    return std::unexpected(errno_error("mkdir"));
                next = open_at(r.dir_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
            }
            if (!next) {
                // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, the same
                // code a plain file gives. A second look tells the two apart: a link gets the
                // fuller message, and anything else keeps its original error.
                struct stat st{};
                if ((next.error().code == ENOTDIR || next.error().code == ELOOP) &&
                    ::fstatat(r.dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return std::unexpected(link_refused("open", walked));
            }
            r.dir_ = TSR_TRY(next);
        }
        return r;
    }

    // The descriptor was opened with O_PATH: it serves as the base for *at() calls, but can't be
    // listed or synced without being reopened. It belongs to this object and closes with it.
    int dir() const { return dir_.get(); }
    const char* leaf() const { return leaf_.c_str(); }
    const std::string& leaf_name() const { return leaf_; }
    const fs::path& path() const { return path_; }
    // In the user's places: the last part is never followed either.
    bool users() const { return users_; }
    // Tells a caller that outlives this object, such as PendingFile, that it has to take the
    // user's rights again for later steps.
    bool as_user() const { return as_user_ != nullptr; }

  private:
    Reached() = default;
    fs::path path_;
    std::string leaf_;
    bool users_ = false;
    UniqueFd dir_;
    // Destroyed last: the descriptors go while the rights still hold.
    std::unique_ptr<UserFileAccess> as_user_;

  public:
    Reached(Reached&&) = default;
    Reached& operator=(Reached&&) = default;
    // The body runs before the members are destroyed. Since as_user_ is declared after dir_, it
    // would otherwise be destroyed first, and the folder would be closed with the rights already
    // given back.
    ~Reached() { dir_.reset(); }
};

FileType type_of(mode_t m) {
    if (S_ISREG(m)) return FileType::Regular;
    if (S_ISDIR(m)) return FileType::Folder;
    if (S_ISLNK(m)) return FileType::Link;
    return FileType::Other;
}

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type: 0100644 becomes 0644. The time is cut to whole seconds, so two changes within one second
// look alike.
FileInfo info_of(const struct stat& st) {
    return {type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<mode_t>(st.st_mode & 07777),
            st.st_uid, static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// What a reader may open: a regular file. Checked on what stands at the
// name before it is opened, so a pipe is never opened at all.
SysResult<void> check_readable(const struct stat& st, const fs::path& p) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused("open", p));
    if (S_ISDIR(st.st_mode)) return std::unexpected(refusal("open", EISDIR, p.string() + " is a folder, not a file"));
    // ENXIO keeps this case apart from EISDIR for folders and ELOOP for links, so callers can tell
    // the three refusals from the code alone.
    return std::unexpected(
        refusal("open", ENXIO, p.string() + " is a pipe, socket or device, not a regular file, and is never opened"));
}

// The regular file at the name, opened for reading; links followed only
// where `follow` allows it.
SysResult<std::pair<UniqueFd, struct stat>> open_regular(const Reached& r, bool follow) {
    // The kind of file is checked twice: on the name, so that a device or pipe is turned away
    // before it is opened, and on the descriptor, because the name may have changed in between.
    // The second result is the one returned, so the size belongs to the file actually opened.
    struct stat st{};
    if (::fstatat(r.dir(), r.leaf(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno_error("open"));
    TSR_TRY(check_readable(st, r.path()));
    // Non-blocking all the same: what stands there may have been swapped.
    UniqueFd fd = TSR_TRY(open_at(r.dir(), r.leaf(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    struct stat now{};
    if (::fstat(fd.get(), &now) != 0) return std::unexpected(errno_error("fstat"));
    TSR_TRY(check_readable(now, r.path()));
    // Back to blocking reads: a regular file never blocks for long anyway.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::pair{std::move(fd), now};
}

SystemError too_large(const fs::path& p, std::uint64_t max_bytes) {
    return refusal("read", EFBIG,
                   p.string() + " is larger than " + std::to_string(max_bytes) + " bytes, the most that is read");
}

// The size from stat is only a first guess, as the file may grow while it is read. The limit is
// enforced on the bytes received: content of exactly max_bytes is returned, and one byte more
// gives EFBIG, never a shortened result.
SysResult<std::string> read_bounded(int fd, const struct stat& st, const fs::path& p, std::uint64_t max_bytes) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large(p, max_bytes));
    std::string out;
    // One byte past the limit shows a file that grew since its size was read.
    const std::uint64_t want = std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(st.st_size)) + 1;
    // With a limit of 10 and a size of 4 the buffer starts at 5 bytes: the first read fills 4, and
    // the next finds the end in the spare byte. The start is capped at 1 MiB, so a huge reported
    // size doesn't reserve memory before any data has come.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, 1u << 20)));
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got > max_bytes) return std::unexpected(too_large(p, max_bytes));
            // The buffer doubles but stops at one byte past the limit. With a limit of 10, a
            // growing file takes it from 5 to 10 and then to 11; if the eleventh byte arrives, the
            // check above refuses the file.
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, out.size() * 2)));
        }
        const std::size_t n = TSR_TRY(read_some(fd, std::span<char>(out.data() + got, out.size() - got)));
        if (n == 0) break;
        got += n;
    }
    if (got > max_bytes) return std::unexpected(too_large(p, max_bytes));
    out.resize(got);
    return out;
}

// Makes a new or renamed entry last through a crash, which syncing the file alone does not
// promise. A folder that can't be opened for reading, or a file system that answers EINVAL, counts
// as success; other sync errors are returned.
SysResult<void> fsync_folder(int dir) {
    // A folder held by O_PATH cannot be synced: open it for reading.
    auto fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd && ::fsync(fd->get()) != 0 && errno != EINVAL) return std::unexpected(errno_error("fsync"));
    return {};
}

// Plain removal is tried first, so files and links go without being opened and a link's target is
// untouched. Only a refusal that can mean "this is a folder" leads into it. A name already gone
// counts as removed. The first failure ends the work, leaving what was not yet reached.
SysResult<void> remove_all_at(int dir, const char* name, int depth) {
    if (::unlinkat(dir, name, 0) == 0) return {};
    if (errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return std::unexpected(errno_error("unlink"));
    // Each level of nesting keeps one descriptor open and one call on the stack, so the depth has
    // to be bounded. The top is depth 0, and an entry at depth 65 that needs opening is refused.
    if (depth > 64) return std::unexpected(refusal("unlink", ELOOP, std::string(name) + " is nested too deep"));
    UniqueFd sub = TSR_TRY(open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // closedir closes the descriptor it was given, while `sub` is still needed as the base for
    // removing the entries, so the listing works on a duplicate.
    DIR* d = ::fdopendir(::dup(sub.get()));
    if (!d) return std::unexpected(errno_error("opendir"));
    // The names are gathered before anything is removed, because deleting entries while readdir is
    // still walking the folder may change what it returns.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) TSR_TRY(remove_all_at(sub.get(), n.c_str(), depth + 1));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno_error("rmdir"));
    return {};
}

}  // namespace

bool in_user_places(const fs::path& path) { return user_base_of(normal_absolute(path)).has_value(); }

// Narrower than in_user_places: with no served user this is false for all paths, even those under
// the process's own home.
bool in_user_folders(const fs::path& path) { return served_user() && in_user_places(path); }

// `follow` is honoured only outside the user's places. Inside them a link is reported as a Link,
// so is_file and is_folder answer false for a link there even when its target would fit.
SysResult<FileInfo> file_info(const fs::path& path, bool follow) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    struct stat st{};
    if (::fstatat(r.dir(), r.leaf(), &st, follow && !r.users() ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno_error("stat"));
    return info_of(st);
}

SysResult<FileInfo> file_info_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("fstat"));
    return info_of(st);
}

// Failures of all kinds read as "does not exist", an unreadable parent folder as much as a missing
// name. Use file_info where the difference matters.
bool file_exists(const fs::path& path) { return file_info(path).has_value(); }

bool is_file(const fs::path& path) {
    auto info = file_info(path, true);
    return info && info->type == FileType::Regular;
}

bool is_folder(const fs::path& path) {
    auto info = file_info(path, true);
    return info && info->type == FileType::Folder;
}

// The last name is not followed in any place, so a link to a file is refused with ELOOP even
// outside the user's folders, where links among the parent folders are followed.
SysResult<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    auto [fd, st] = TSR_TRY(open_regular(r, false));
    return read_bounded(fd.get(), st, r.path(), max_bytes);
}

SysResult<std::string> read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    auto [fd, st] = TSR_TRY(open_regular(r, false));
    return platform::read_file_tail(fd.get(), max_bytes);
}

// The user's own path, walked the way the user's own programs would walk it.
SysResult<Reached> reach_chosen(const fs::path& path) {
    const fs::path p = normal_absolute(path);
    // parent_of accepts the root folder, for looking at; here a file is wanted, so the root is
    // refused first.
    if (p.filename().empty()) return std::unexpected(refusal("open", EINVAL, path.string() + " names no file"));
    return Reached::parent_of(p, false, 0755, Reached::Rights::User, true);
}

// The counterpart of read_file for a path the user picked: links are followed all the way, and
// what limits the reach is that each lookup and the open itself run with the user's rights.
SysResult<std::string> read_chosen_file(const fs::path& path, std::uint64_t max_bytes) {
    Reached r = TSR_TRY(reach_chosen(path));
    auto [fd, st] = TSR_TRY(open_regular(r, true));
    return read_bounded(fd.get(), st, r.path(), max_bytes);
}

// Takes the user's rights even outside the user's places, as read_chosen_file does, but keeps the
// link rules of read_file: the last name must be a regular file itself, not a link to one.
SysResult<std::string> read_file_as_user(const fs::path& path, std::uint64_t max_bytes) {
    Reached r = TSR_TRY(Reached::parent_of(path, false, 0755, Reached::Rights::User));
    auto [fd, st] = TSR_TRY(open_regular(r, false));
    return read_bounded(fd.get(), st, r.path(), max_bytes);
}

SysResult<FileInfo> chosen_file_info(const fs::path& path) {
    Reached r = TSR_TRY(reach_chosen(path));
    struct stat st{};
    // Describes what a link points at, matching what read_chosen_file would open. A link to
    // nothing therefore fails with ENOENT instead of being reported as a Link.
    if (::fstatat(r.dir(), r.leaf(), &st, 0) != 0) return std::unexpected(errno_error("stat"));
    return info_of(st);
}

// "/proc/self/fd/N": a file this process holds open already (a memory file
// handed to a writer by name), reopened as it is, never a link to follow.
bool own_descriptor_path(const fs::path& path) {
    // Only digits may follow the prefix: "/proc/self/fd/12" matches, while "/proc/self/fd/" and
    // "/proc/self/fd/12/x" do not and take the ordinary route.
    const std::string s = path.string();
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    return s.size() > kPrefix.size() && s.starts_with(kPrefix) &&
           s.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos;
}

SysResult<UniqueFd> open_file(const fs::path& path, OpenFor mode, mode_t create_mode) {
    // These entries are links in form, so the O_NOFOLLOW used further down would refuse them;
    // hence the separate branch. CreateNew is left out, because the name stands for something that
    // exists already.
    if (own_descriptor_path(path) && mode != OpenFor::CreateNew) {
        const int flags = mode == OpenFor::Read ? O_RDONLY : O_WRONLY | (mode == OpenFor::Append ? O_APPEND : 0);
        UniqueFd fd = TSR_TRY(open_at(AT_FDCWD, path.c_str(), flags | O_NOCTTY));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("fstat"));
        TSR_TRY(check_readable(st, path));
        if (mode == OpenFor::Truncate && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_error("truncate"));
        return fd;
    }
    // Parent folders are not made here: a missing one fails with ENOENT in each mode.
    // create_folders has to come first where they may be absent.
    Reached r = TSR_TRY(Reached::parent_of(path));
    if (mode == OpenFor::Read) {
        auto opened = TSR_TRY(open_regular(r, false));
        return std::move(opened.first);
    }
    // O_TRUNC is absent on purpose: with it the open would empty the file before the checks on the
    // descriptor have run. ftruncate does that below, once the file is known to be a regular one.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    switch (mode) {
        case OpenFor::Append: flags |= O_APPEND | O_CREAT; break;
        case OpenFor::Truncate: flags |= O_CREAT; break;  // emptied once known to be a file
        case OpenFor::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case OpenFor::Read: break;
    }
    // A failed look is passed over, because the usual cause is a missing name, which O_CREAT is
    // about to make. CreateNew needs no look: O_EXCL refuses a name that exists, a link included.
    if (mode != OpenFor::CreateNew) {
        struct stat st{};
        if (::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0) TSR_TRY(check_readable(st, r.path()));
    }
    UniqueFd fd = TSR_TRY(open_at(r.dir(), r.leaf(), flags, create_mode));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("fstat"));
    TSR_TRY(check_readable(st, r.path()));
    if (mode == OpenFor::Truncate && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_error("truncate"));
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Calling this for a folder that exists succeeds and leaves its mode as it was; `mode` goes only
// to the folders made here, less the umask. Outside the user's places a link that leads to a
// folder counts as that folder.
SysResult<void> create_folders(const fs::path& path, mode_t mode) {
    Reached r = TSR_TRY(Reached::parent_of(path, true, mode));
    if (::mkdirat(r.dir(), r.leaf(), mode) == 0) return {};
    if (errno != EEXIST) return std::unexpected(errno_error("mkdir"));
    struct stat st{};
    if (::fstatat(r.dir(), r.leaf(), &st, r.users() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return std::unexpected(errno_error("stat"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused("mkdir", r.path()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal("mkdir", ENOTDIR, r.path().string() + " is not a folder"));
    return {};
}

SysResult<fs::path> make_fresh_folder(const fs::path& parent, std::string_view prefix) {
    // "x" is a placeholder that is never created: parent_of opens the folder holding the last
    // name, so adding one makes `parent` itself the open folder. It must exist already.
    Reached r = TSR_TRY(Reached::parent_of(parent / "x"));
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto id = random_uuid_hex();
        if (!id) return std::unexpected(refusal("mkdir", EIO, "no random name for a new folder"));
        std::string name(prefix);
        // Each letter uses two hex digits, so six letters use the first twelve. For example "ff"
        // is 255, and 255 % 62 is 7, which picks "h".
        for (int i = 0; i < 6; ++i)
            name += kLetters[std::stoul(id->substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16) % 62];
        if (::mkdirat(r.dir(), name.c_str(), 0700) == 0) {
            const fs::path made = r.path().parent_path() / name;
            (void)set_mode(made, 0700);
            return made;
        }
        // Only a name already taken is worth another try; a full disk or a missing permission
        // would fail the same way a hundred times.
        if (errno != EEXIST) return std::unexpected(errno_error("mkdir"));
    }
    return std::unexpected(SystemError{"mkdir", EEXIST});
}

SysResult<void> rename_file(const fs::path& from, const fs::path& to, bool replace) {
    Reached a = TSR_TRY(Reached::parent_of(from));
    Reached b = TSR_TRY(Reached::parent_of(to));
    // Both ends must fall under the same link rule, so a file can't be moved between the user's
    // places and the machine's by this call. EXDEV is the code rename gives across file systems,
    // so callers can treat both cases alike.
    if (a.users() != b.users())
        return std::unexpected(refusal("rename", EXDEV, from.string() + " and " + to.string() + " lie in different places"));
    if (replace) {
        if (::renameat(a.dir(), a.leaf(), b.dir(), b.leaf()) != 0) return std::unexpected(errno_error("rename"));
    } else if (::renameat2(a.dir(), a.leaf(), b.dir(), b.leaf(), RENAME_NOREPLACE) != 0) {
        // EEXIST, meaning that the target name is taken, returns here and does not reach the
        // fallback. The fallback works for files only, as folders can't be hard-linked, and for a
        // moment the file has both names.
        if (errno != EINVAL) return std::unexpected(errno_error("rename"));
        // A file system without the flag: a link never replaces a name.
        if (::linkat(a.dir(), a.leaf(), b.dir(), b.leaf(), 0) != 0) return std::unexpected(errno_error("link"));
        (void)::unlinkat(a.dir(), a.leaf(), 0);
    }
    // Only the receiving folder is synced. An error from this line means that the rename has
    // happened but may not last through a crash, so it must not be read as "nothing moved".
    return fsync_folder(b.dir());
}

// A missing file is an error here (ENOENT), unlike in remove_tree. A link is removed itself,
// leaving its target alone.
SysResult<void> remove_file(const fs::path& path) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    if (::unlinkat(r.dir(), r.leaf(), 0) != 0) return std::unexpected(errno_error("unlink"));
    return {};
}

// Removes an empty folder only; one with entries fails and keeps them. The look beforehand serves
// the message, since rmdir on a link would answer just ENOTDIR.
SysResult<void> remove_folder(const fs::path& path) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    struct stat st{};
    if (::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(link_refused("rmdir", r.path()));
    if (::unlinkat(r.dir(), r.leaf(), AT_REMOVEDIR) != 0) return std::unexpected(errno_error("rmdir"));
    return {};
}

SysResult<void> remove_tree(const fs::path& path) {
    auto r = Reached::parent_of(path);
    // A missing parent means that the tree is gone as well, so both a missing parent and a missing
    // last name count as done. A second call on the same path therefore succeeds.
    if (!r) return r.error().code == ENOENT ? SysResult<void>{} : std::unexpected(r.error());
    return remove_all_at(r->dir(), r->leaf(), 0);
}

SysResult<UniqueFd> open_folder(const fs::path& path) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    // The last name is not followed in any place, whereas list_folder follows it outside the
    // user's places. The descriptor is opened for reading, not with O_PATH, so the caller can list
    // or sync it.
    auto dir = open_at(r.dir(), r.leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st{};
    if (!dir && ::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(link_refused("open", r.path()));
    return dir;
}

SysResult<std::vector<FolderEntry>> list_folder(const fs::path& path) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    auto dir = open_at(r.dir(), r.leaf(), O_RDONLY | O_DIRECTORY | (r.users() ? O_NOFOLLOW : 0));
    if (!dir) {
        struct stat st{};
        if (r.users() && ::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(link_refused("opendir", r.path()));
    }
    TSR_CHECK(dir);
    // release() hands the descriptor to the stream, and closedir closes it at the end; keeping it
    // in `dir` as well would close it twice. Entries come in the order the file system gives them,
    // unsorted.
    DIR* d = ::fdopendir(dir->release());
    if (!d) return std::unexpected(errno_error("opendir"));
    std::vector<FolderEntry> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        FileType t = FileType::Other;
        switch (e->d_type) {
            case DT_REG: t = FileType::Regular; break;
            case DT_DIR: t = FileType::Folder; break;
            case DT_LNK: t = FileType::Link; break;
            // Some file systems don't store the kind in the entry, so it is looked up without
            // following links. An entry that vanishes before the lookup stays in the list as
            // Other.
            case DT_UNKNOWN: {
                struct stat st{};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = type_of(st.st_mode);
                break;
            }
            default: break;
        }
        out.push_back({std::string(n), t});
    }
    ::closedir(d);
    return out;
}

SysResult<void> set_mode(const fs::path& path, mode_t mode) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    struct stat st{};
    if (::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_error("chmod"));
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused("chmod", r.path()));
    // Calls check_readable only for its refusal: what gets here is neither file nor folder, so an
    // error naming the kind always comes back.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) TSR_TRY(check_readable(st, r.path()));
    // The mode is changed through a descriptor, so it lands on what was opened even if the name is
    // swapped afterwards. The price is that the file must be readable with the rights in force.
    // fchmod ignores the umask, so `mode` is set exactly.
    UniqueFd fd = TSR_TRY(open_at(r.dir(), r.leaf(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errno_error("chmod"));
    return {};
}

SysResult<void> set_mode_of(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return std::unexpected(errno_error("chmod"));
    return {};
}

SysResult<void> set_owner(const fs::path& path, uid_t owner, gid_t group) {
    Reached r = TSR_TRY(Reached::parent_of(path));
    // For a link, the owner of the link itself changes. As with chown, an id of -1 leaves that
    // half as it is.
    if (::fchownat(r.dir(), r.leaf(), owner, group, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno_error("chown"));
    return {};
}

SysResult<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    // The source is opened first, so a missing or refused source leaves no empty target behind.
    UniqueFd in = TSR_TRY(open_file(from, OpenFor::Read));
    UniqueFd out = TSR_TRY(open_file(to, OpenFor::CreateNew, mode));
    // CreateNew succeeded, so the target is this call's own file and may be deleted on failure.
    // The error is built before this runs, so the close and the removal can't disturb its errno.
    auto fail = [&](SystemError e) -> SysResult<void> {
        out.reset();
        (void)remove_file(to);
        return std::unexpected(std::move(e));
    };
    if (::fchmod(out.get(), mode) != 0) return fail(errno_error("chmod"));
    char buf[65536];
    for (;;) {
        auto n = read_some(in.get(), buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(buf, *n)); !w) return fail(w.error());
    }
    if (::fsync(out.get()) != 0) return fail(errno_error("fsync"));
    return {};
}

SysResult<UniqueFd> lock_file(const fs::path& path, bool exclusive, bool wait, mode_t mode) {
    Reached r = TSR_TRY(Reached::parent_of(path, true, 0755));
    struct stat st{};
    // Looks before opening, so that a pipe or device at the lock's name is not opened. A missing
    // file is fine, since O_CREAT makes it.
    if (::fstatat(r.dir(), r.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0) TSR_TRY(check_readable(st, r.path()));
    auto fd = open_at(r.dir(), r.leaf(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    // flock needs no write access, so a lock file that belongs to another account or sits on a
    // read-only file system can still be locked through a read-only descriptor.
    if (!fd && (fd.error().code == EACCES || fd.error().code == EROFS))
        fd = open_at(r.dir(), r.leaf(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    TSR_CHECK(fd);
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_error("fstat"));
    TSR_TRY(check_readable(st, r.path()));
    // Without `wait`, a lock held elsewhere comes back at once as an EWOULDBLOCK error from
    // "flock". With it, the call sleeps, and a signal merely starts the wait again.
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (::flock(fd->get(), op) != 0) {
        if (errno != EINTR) return std::unexpected(errno_error("flock"));
    }
    // The lock belongs to the open descriptor: the caller holds it for as long as this is kept,
    // and closing it lets go. The file stays in place for the next user of the lock.
    return std::move(*fd);
}

struct PendingFile::State {
    fs::path folder;
    // Kept open from begin to the end, so that the temporary name, the final link and the sync all
    // act on the same folder even if its path is renamed meanwhile.
    UniqueFd dir;
    UniqueFd file;
    // begin's Reached, and the rights it held, are gone when begin returns. This flag tells
    // publish and the destructor to take them again.
    bool as_user = false;
    std::string temp_name;  // empty for an unnamed file
    bool published = false;
};

PendingFile::PendingFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;

// Removes only an unpublished file that has a temporary name. An unnamed one vanishes when its
// descriptor closes, and a moved-from object has no state. The user's rights are taken again
// before the unlink, as the folder may refuse it otherwise.
PendingFile::~PendingFile() {
    if (!s_ || s_->published || s_->temp_name.empty()) return;
    std::optional<UserFileAccess> as_user;
    if (s_->as_user) as_user.emplace(UserFileAccess::Anywhere::Yes);
    (void)::unlinkat(s_->dir.get(), s_->temp_name.c_str(), 0);
}

SysResult<PendingFile> PendingFile::begin(const fs::path& folder, mode_t mode) {
    // The folder is reached as the place of a name inside it.
    Reached r = TSR_TRY(Reached::parent_of(folder / ".pending"));
    auto s = std::make_unique<State>();
    s->folder = r.path().parent_path();
    s->as_user = r.as_user();
    // Reopened for reading because the O_PATH descriptor in Reached can't be synced, and it closes
    // when this function ends.
    s->dir = TSR_TRY(open_at(r.dir(), ".", O_RDONLY | O_DIRECTORY));
    // Unnamed until published: a crash leaves nothing in the folder.
    auto fd = open_at(s->dir.get(), ".", O_TMPFILE | O_WRONLY, mode);
    // Where the file system has no unnamed files, a hidden name stands in.
    if (!fd && (fd.error().code == EOPNOTSUPP || fd.error().code == EISDIR || fd.error().code == EINVAL)) {
        auto id = random_uuid_hex();
        if (!id) return std::unexpected(refusal("open", EIO, "no random name for a temporary file"));
        s->temp_name = ".tessarin-" + *id + ".part";
        fd = open_at(s->dir.get(), s->temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    }
    TSR_CHECK(fd);
    (void)::fchmod(fd->get(), mode);
    s->file = std::move(*fd);
    return PendingFile(std::move(s));
}

SysResult<void> PendingFile::write(std::string_view bytes) {
    // A moved-from or already published object answers EBADF, so content can't change once the
    // file carries its final name.
    if (!s_ || s_->published) return std::unexpected(SystemError{"write", EBADF});
    return write_all(s_->file.get(), bytes);
}

// If the name is taken, the link fails with EEXIST and the object stays pending with its content
// whole, so the caller may try again with another name.
SysResult<void> PendingFile::publish(std::string_view name) {
    if (!s_ || s_->published) return std::unexpected(SystemError{"link", EBADF});
    const std::string n(name);
    // The name must stay inside the folder held open; a slash in it would lead the link elsewhere.
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
        return std::unexpected(refusal("link", EINVAL, n + " is not a file name"));
    std::optional<UserFileAccess> as_user;
    if (s_->as_user) as_user.emplace(UserFileAccess::Anywhere::Yes);
    // Content goes to disk before the name appears, so a crash can't leave the final name on a
    // file whose data was not yet written.
    if (::fsync(s_->file.get()) != 0) return std::unexpected(errno_error("fsync"));
    if (s_->temp_name.empty()) {
        // The one way to name an unnamed file without extra privileges.
        const std::string self = "/proc/self/fd/" + std::to_string(s_->file.get());
        // The path under /proc is itself a link, so AT_SYMLINK_FOLLOW is required to link the file
        // behind it.
        if (::linkat(AT_FDCWD, self.c_str(), s_->dir.get(), n.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return std::unexpected(errno_error("link"));
    } else {
        // A link never replaces a name, where a rename would.
        if (::linkat(s_->dir.get(), s_->temp_name.c_str(), s_->dir.get(), n.c_str(), 0) != 0)
            return std::unexpected(errno_error("link"));
        (void)::unlinkat(s_->dir.get(), s_->temp_name.c_str(), 0);
    }
    // Set before the folder is synced: from here the file has its name, and a sync error returned
    // below doesn't take it back. A second publish is refused with EBADF.
    s_->published = true;
    s_->file.reset();
    return fsync_folder(s_->dir.get());
}

// The settings, the marker, the registry's values and the other files the
// programs own are replaced this way (see atomic_file.hpp).
tsr::Result<void, Error> replace_file_atomically(const fs::path& target, std::string_view content,
                                                std::string_view temp_extension, mode_t mode) {
    // Only the name is needed, since the temporary file is made in the target's own folder.
    // "settings.json" with the extension "tmp" gives "settings.tmp"; the extension is passed
    // without its dot.
    fs::path tmp_name = target.filename();
    tmp_name.replace_extension(std::string(".") + std::string(temp_extension));
    return replace_file_through(target, tmp_name.string(), content, mode);
}

tsr::Result<void, Error> replace_file_through(const fs::path& target, const std::string& tmp,
                                              std::string_view content, mode_t mode) {
    // The lambda holds a view of `content` and a reference to `tmp`, which is enough because
    // replace_file_written calls it before returning and doesn't keep it.
    return replace_file_written(target, tmp, mode, [content, &tmp](int fd) -> tsr::Result<void, Error> {
        if (auto w = write_all(fd, content); !w) return std::unexpected(w.error().to_error(tmp));
        return {};
    });
}

namespace {

// A failed step of a replacement: the step, the file and the system's text
// for the log, the player's sentence beside it.
std::unexpected<Error> replace_failure(const std::string& step, const std::string& path, int err) {
    // The code comes in as a number rather than being read from errno here, since callers may have
    // run a cleanup unlink in between.
    const SystemError e{step, err};
    return std::unexpected(Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::System,
                                 step + " " + path + ": " + std::strerror(err), e.sentence()));
}

}  // namespace

// The new content goes to a temporary file beside the target, is synced, and then takes the
// target's name in one rename. Readers see the old file or the new one, not a mixture, and a
// failure before the rename leaves the target as it was.
tsr::Result<void, Error> replace_file_written(const fs::path& target, const std::string& tmp, mode_t mode,
                                              const FileWriter& write) {
    // A bare name keeps the temporary file in the target's folder and so on the same file system,
    // without which the rename could not work.
    if (tmp.empty() || tmp.find('/') != std::string::npos || tmp == "." || tmp == "..")
        return std::unexpected(Error(ErrorKind::Invalid, "replace " + target.string() + ": " + tmp + " is no temporary name"));
    auto where = Reached::parent_of(target, true, 0755);
    if (!where)
        return std::unexpected(
            Error(ErrorKind::System, describe_file_error(where.error(), target), where.error().sentence()));
    Reached& r = *where;
    const std::string tmp_path = (r.path().parent_path() / tmp).string();
    // For steps after the temporary file has been created. `err` is passed by value, so the unlink
    // inside can't change the code that is reported.
    auto fail = [&](const std::string& step, int err) {
        (void)::unlinkat(r.dir(), tmp.c_str(), 0);
        return replace_failure(step, tmp_path, err);
    };
    // Whatever holds the temporary name (a file left by a crash, a link) is
    // removed, never opened: the file is always created new.
    if (::unlinkat(r.dir(), tmp.c_str(), 0) != 0 && errno != ENOENT) return replace_failure("remove the old", tmp_path, errno);
    // O_EXCL makes the open fail if something took the name after the removal above. In that case
    // the name is left alone, because the file there isn't this call's.
    auto fd = open_at(r.dir(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd)
        return std::unexpected(Error(ErrorKind::System, describe_file_error(SystemError{"create", fd.error().code}, tmp_path),
                                     fd.error().sentence()));
    // The umask must not widen or narrow what the caller asked for.
    (void)::fchmod(fd->get(), mode);
    // The writer borrows the descriptor and must leave it open, as it is synced and closed below.
    // It also runs under whatever rights `r` holds. If it fails, its own error is returned and the
    // target is untouched.
    auto w = write(fd->get());
    if (!w) (void)::unlinkat(r.dir(), tmp.c_str(), 0);
    TSR_CHECK(w);
    if (::fsync(fd->get()) != 0) return fail("flush", errno);
    // release() gives up ownership first, so the descriptor isn't closed a second time later. The
    // result is checked because some file systems report a failed write only at close.
    if (::close(fd->release()) != 0) return fail("close", errno);
    // rename replaces a link at the target itself, never what it points at.
    if (::renameat(r.dir(), tmp.c_str(), r.dir(), r.leaf()) != 0) {
        // Saved before the unlink, which may set errno itself.
        const int err = errno;
        (void)::unlinkat(r.dir(), tmp.c_str(), 0);
        return replace_failure("replace", target.string(), err);
    }
    (void)fsync_folder(r.dir());
    // Unlike rename_file, this reports success even when the folder can't be synced: the new
    // content is already in place under the target's name.
    return {};
}

// Must build the same name as replace_file_atomically, so that callers can find or recognise its
// temporary file: "/a/settings.json" with "tmp" gives "/a/settings.tmp".
fs::path atomic_temp_path(const fs::path& target, std::string_view temp_extension) {
    fs::path tmp = target;
    tmp.replace_extension(std::string(".") + std::string(temp_extension));
    return tmp;
}

tsr::Result<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes) {
    auto bytes = read_file(path, max_bytes);
    // The error becomes plain text here, so callers that need to tell a missing file from a
    // refused one should use read_file and look at the code.
    if (!bytes) return std::unexpected(describe_file_error(bytes.error(), path));
    return std::move(*bytes);
}

std::string describe_file_error(const SystemError& e, const fs::path& path) {
    // A refusal's reason names the path already.
    if (!e.reason.empty()) return e.reason;
    return e.call + " " + path.string() + ": " + e.description();
}

}  // namespace tsr::platform
