#include "common/result.hpp"
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd.hpp"
#include "platform/secure_random.hpp"
#include "platform/files.hpp"
#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

using Err = std::string;

Err sys(std::string_view call, const std::filesystem::path& path) {
    return last_error(call).text() + " (" + path.string() + ")";
}

constexpr std::size_t kCompareChunk = 65536;

tsr::Result<std::string, Err> temp_name() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[6];
    TSR_TRY(fill_secure_random(random));
    std::string name = ".tmp";
    for (auto b : random) name += kAlphabet[b % 36];
    return name;
}

// Writes the bytes to a new temporary file in the folder `dir`, flushes it
// and moves it to `name` unless a file is already there; flushes the folder
// after. Everything goes through the folder's descriptor, so a name in the
// path changed meanwhile leads nowhere else.
tsr::Result<void, Err> write_into_place(int dir, const std::filesystem::path& folder, const std::string& name,
                                          std::span<const std::uint8_t> bytes, bool replace) {
    auto tmp_name = TSR_TRY(temp_name());
    const std::filesystem::path tmp = folder / tmp_name, target = folder / name;
    UniqueFd fd(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(sys("open", tmp));
    // Writable by nobody else whatever the umask: see loadable_file.
    (void)::fchmod(fd.get(), 0644);
    auto fail = [&](Err e) {
        ::unlinkat(dir, tmp_name.c_str(), 0);
        return std::unexpected(std::move(e));
    };
    auto written =
        write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) return fail(written.error().text() + " (" + tmp.string() + ")");
    // A power cut after the move must not leave a short file under the name.
    if (::fsync(fd.get()) != 0) return fail(sys("fsync", tmp));
    fd.reset();
    int rc = ::renameat2(dir, tmp_name.c_str(), dir, name.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0) {
        if (errno == EEXIST) {
            ::unlinkat(dir, tmp_name.c_str(), 0);  // another process finished first
        } else {
            return fail(sys("renameat2", target));
        }
    }
    if (::fsync(dir) != 0) return std::unexpected(sys("fsync", folder));
    return {};
}

// The library's folder may lie in a folder the desktop user owns; root then
// loads code from it. The folder must be one this process made (as the user
// it serves, or as itself before it made folders as the user), and only a
// file of this process's own that nobody else may write is ever loaded: the
// user can neither point the name elsewhere nor change the bytes between the
// check and the load.
tsr::Result<UniqueFd, Err> open_library_folder(const std::filesystem::path& folder) {
    // Through the file layer: below the user's folder no link on the way is
    // followed, so a part swapped for a link after the folders were made
    // leads nowhere else.
    auto opened = open_folder(folder);
    if (!opened) return std::unexpected(describe_file_error(opened.error(), folder));
    UniqueFd dir = std::move(*opened);
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(sys("fstat", folder));
    const uid_t made_as = served_user() && in_user_folders(folder) ? served_user()->uid : ::geteuid();
    if (st.st_uid != made_as && st.st_uid != ::geteuid())
        return std::unexpected("the library folder " + folder.string() + " is not this program's own");
    return dir;
}

bool loadable_file(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Check { Same, Differs };

tsr::Result<Check, Err> compare(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    std::vector<char> buf(kCompareChunk);
    std::size_t offset = 0;
    while (true) {
        auto n = read_some(fd, buf);
        if (!n) return std::unexpected(n.error().text() + " (" + path.string() + ")");
        if (*n == 0) break;
        if (*n > bytes.size() - offset || std::memcmp(buf.data(), bytes.data() + offset, *n) != 0) {
            return Check::Differs;
        }
        offset += *n;
    }
    return offset == bytes.size() ? Check::Same : Check::Differs;
}

}  // namespace

tsr::Result<LoadedLibrary> install_and_load_library(const std::filesystem::path& folder,
                                                                   std::string_view file_name,
                                                                   std::span<const std::uint8_t> bytes) {
    if (auto made = create_folders(folder); !made) return std::unexpected(describe_file_error(made.error(), folder));
    auto dir = TSR_TRY(open_library_folder(folder));
    const std::string name(file_name);
    const auto path = folder / name;
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const bool planted_link = errno == ELOOP;
        if (errno != ENOENT && !planted_link) return std::unexpected(sys("open", path));
        // Missing, or a link planted in its place (replaced, never followed).
        TSR_TRY(write_into_place(dir.get(), folder, name, bytes, planted_link));
        fd = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(sys("open", path));
    }
    // A file that differs is never rewritten: the copy was moved into place
    // whole, so a difference is a change someone made, and it is left for
    // the user to see rather than papered over. One that others could have
    // written is not loaded either.
    using Checked = tsr::Result<Check, Err>;
    auto check = TSR_TRY(loadable_file(fd.get()) ? compare(fd.get(), bytes, path) : Checked(Check::Differs));
    if (check == Check::Differs) return std::unexpected(std::string(kLibraryIntegrityError));
    // Loading through the descriptor loads the file that was checked,
    // whatever happens to the name meanwhile.
    std::string via = "/proc/self/fd/" + std::to_string(fd.get());
    void* handle = ::dlopen(via.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected(std::string("dlopen: ") + (why ? why : "unknown error"));
    }
    return LoadedLibrary{handle};
}

void* library_symbol(const LoadedLibrary& library, const char* symbol) {
    return library.handle ? ::dlsym(library.handle, symbol) : nullptr;
}

}  // namespace tsr::platform
