#include "platform/elevated_libraries.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/session_user.hpp"
#include "platform/standard_streams.hpp"

extern char** environ;

namespace tsr::platform {

namespace {

namespace fs = std::filesystem;

// The sound library takes a cookie of exactly this length and makes up a
// new one, written over the file, for any other.
constexpr std::size_t kCookieBytes = 256;
// An authority file holds one short entry per display.
constexpr std::uint64_t kMaxAuthorityBytes = 1 << 20;

// What each variable was before it was set for the libraries (nullopt: unset).
// Written only before other threads start, read afterwards.
std::map<std::string, std::optional<std::string>, std::less<>>& originals() {
    static std::map<std::string, std::optional<std::string>, std::less<>> kept;
    return kept;
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Beside each variable set for the libraries, what it was: "set:VALUE", or
// "unset".
constexpr std::string_view kGivenPrefix = "TESSARIN_GIVEN_";
constexpr std::string_view kGivenSet = "set:";
constexpr std::string_view kGivenUnset = "unset";

bool handed_down(std::string_view name) {
    return std::find(std::begin(kHandedDownVariables), std::end(kHandedDownVariables), name) !=
           std::end(kHandedDownVariables);
}

std::vector<std::string> this_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// A root parent of ours prepared itself: every variable back as the parent
// was given it, so that this program reads the user's files itself.
void take_back_what_the_parent_was_given() {
    const auto env = this_environment();
    for (const auto& [name, value] : handed_down_variables(env)) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    for (const auto& entry : env)
        if (entry.starts_with(kGivenPrefix)) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
}

void say(const std::string& text) { std::fprintf(stderr, "tessarin: %s\n", text.c_str()); }

// A sealed memory file holding `bytes`, kept open for the life of the
// process, by the name under which root (here and in the children that
// inherit the environment) opens it. `name` is what its descriptor shows.
std::optional<std::string> private_copy(std::string_view bytes, std::string_view what, const char* name) {
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        say("no private copy of " + std::string(what) + ": " + last_error("memfd_create").text());
        return std::nullopt;
    }
    auto written = write_all(fd.get(), bytes);
    if (::fchmod(fd.get(), 0600) != 0 || !written ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        say("no private copy of " + std::string(what) + ": " +
            (written ? last_error("memfd").text() : written.error().text()));
        return std::nullopt;
    }
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd.release());
}

// The user's sound-server cookie: the file PULSE_COOKIE names, else the
// places the sound library itself looks in the user's home. A missing file
// is passed over quietly; one that is there and refused is said.
std::optional<std::string> user_cookie(const SessionUser& user) {
    std::vector<fs::path> candidates;
    if (auto named = env_value("PULSE_COOKIE"); named && !named->empty() && named->front() == '/')
        candidates.emplace_back(*named);
    for (fs::path usual : {user.home / ".config" / "pulse" / "cookie", user.home / ".pulse-cookie"})
        if (std::find(candidates.begin(), candidates.end(), usual) == candidates.end()) candidates.push_back(usual);
    for (const auto& path : candidates) {
        auto bytes = read_file_as_user(path, kCookieBytes);
        if (!bytes) {
            if (bytes.error().code != ENOENT) say(describe_file_error(bytes.error(), path));
            continue;
        }
        if (bytes->size() != kCookieBytes) {
            say(path.string() + " holds " + std::to_string(bytes->size()) + " bytes, not a sound-server cookie");
            continue;
        }
        return std::move(*bytes);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> handed_down_variables(
    const std::vector<std::string>& env) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& entry : env) {
        const std::string_view e = entry;
        const auto eq = e.find('=');
        if (!e.starts_with(kGivenPrefix) || eq == std::string_view::npos) continue;
        const std::string_view name = e.substr(kGivenPrefix.size(), eq - kGivenPrefix.size());
        const std::string_view was = e.substr(eq + 1);
        if (!handed_down(name)) continue;
        if (was.starts_with(kGivenSet)) out.emplace_back(name, std::string(was.substr(kGivenSet.size())));
        else if (was == kGivenUnset) out.emplace_back(name, std::nullopt);
    }
    return out;
}

void set_for_libraries(const char* name, std::optional<std::string> value) {
    const auto [kept, first] = originals().try_emplace(name, env_value(name));
    if (first && handed_down(name)) {
        const std::string marker = std::string(kGivenPrefix) + name;
        const std::string was = kept->second ? std::string(kGivenSet) + *kept->second : std::string(kGivenUnset);
        ::setenv(marker.c_str(), was.c_str(), 1);
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

void prepare_elevated_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& user = served_user();
        if (!user || ::geteuid() != 0) return;
        take_back_what_the_parent_was_given();

        // Caches, settings and fonts of root's own (GTK, WebKit, fontconfig,
        // GStreamer's registry, the sound library's client.conf), never ones
        // in folders the user may have pointed these at.
        const passwd* root = ::getpwuid(::geteuid());
        set_for_libraries("HOME", std::string(root && root->pw_dir && *root->pw_dir == '/' ? root->pw_dir : "/root"));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR"})
            set_for_libraries(name, std::nullopt);
        // The settings store would keep its shared file in the user's runtime
        // folder and make it there as root.
        set_for_libraries("GSETTINGS_BACKEND", std::string("memory"));

        // The sound library reads the cookie named here first, and with
        // none it would send root's own to the user's server.
        std::optional<std::string> cookie = user_cookie(*user);
        auto copy = private_copy(cookie ? *cookie : std::string(kCookieBytes, '\0'), "the sound server's cookie",
                                 "tessarin-sound-server-cookie");
        set_for_libraries("PULSE_COOKIE", copy);

        // X11 reads the authority file whenever it connects; unset, it takes
        // root's own ~/.Xauthority.
        if (auto named = env_value("XAUTHORITY"); named && !named->empty()) {
            std::optional<std::string> authority_copy;
            if (auto bytes = read_file_as_user(*named, kMaxAuthorityBytes))
                authority_copy = private_copy(*bytes, "the display's authority", "tessarin-display-authority");
            else
                say(describe_file_error(bytes.error(), *named));
            set_for_libraries("XAUTHORITY", authority_copy);
        }
    });
}

void prepare_elevated_program() {
    reserve_standard_streams();
    prepare_elevated_libraries();
    if (auto joined = join_user_session_bus(); !joined) std::fprintf(stderr, "%s\n", joined.error().c_str());
}

std::vector<std::string> given_environment(std::vector<std::string> env) {
    const auto& kept = originals();
    std::vector<std::string> out;
    out.reserve(env.size() + kept.size());
    for (auto& entry : env) {
        const auto eq = entry.find('=');
        if (entry.starts_with(kGivenPrefix)) continue;
        if (eq != std::string::npos && kept.contains(std::string_view(entry).substr(0, eq))) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : kept)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

}  // namespace tsr::platform
