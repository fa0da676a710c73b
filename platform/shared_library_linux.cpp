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

namespace tsr::platform {

namespace {

using Err = std::string;

Err sys(std::string_view call, const std::filesystem::path& path) {
    return last_error(call).text() + " (" + path.string() + ")";
}

constexpr std::size_t kCompareChunk = 65536;

std::expected<std::filesystem::path, Err> temp_name(const std::filesystem::path& folder) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[6];
    if (auto r = fill_secure_random(random); !r) return std::unexpected(r.error());
    std::string name = ".tmp";
    for (auto b : random) name += kAlphabet[b % 36];
    return folder / name;
}

// Writes the bytes to a new temporary file, flushes it and moves it to
// `target` unless a file is already there; flushes the folder after.
std::expected<void, Err> write_into_place(const std::filesystem::path& folder, const std::filesystem::path& target,
                                          std::span<const std::uint8_t> bytes) {
    auto tmp = temp_name(folder);
    if (!tmp) return std::unexpected(tmp.error());
    UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(sys("open", *tmp));
    auto fail = [&](Err e) {
        ::unlink(tmp->c_str());
        return std::unexpected(std::move(e));
    };
    auto written =
        write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) return fail(written.error().text() + " (" + tmp->string() + ")");
    // A power cut after the move must not leave a short file under the name.
    if (::fsync(fd.get()) != 0) return fail(sys("fsync", *tmp));
    fd.reset();
    if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            ::unlink(tmp->c_str());  // another process finished first
        } else {
            return fail(sys("renameat2", target));
        }
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(sys("fsync", folder));
    return {};
}

enum class Check { Same, Differs };

std::expected<Check, Err> compare(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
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

std::expected<LoadedLibrary, std::string> install_and_load_library(const std::filesystem::path& folder,
                                                                   std::string_view file_name,
                                                                   std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("create_directories: " + ec.message() + " (" + folder.string() + ")");
    const auto path = folder / file_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(sys("stat", path));
        if (auto w = write_into_place(folder, path, bytes); !w) return std::unexpected(w.error());
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(sys("open", path));
    auto check = compare(fd.get(), bytes, path);
    if (!check) return std::unexpected(check.error());
    // A file that differs is never rewritten: the copy was moved into place
    // whole, so a difference is a change someone made, and it is left for
    // the user to see rather than papered over.
    if (*check == Check::Differs) return std::unexpected(std::string(kLibraryIntegrityError));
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
