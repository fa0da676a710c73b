// Keys as folders, each key's values in one values.json, every change made
// under an exclusive flock of the root and written beside, then renamed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/json.hpp"
#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "platform/desktop_user.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace tsr::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kValuesFile = "values.json";
constexpr const char* kLockFile = ".lock";

struct TypeName {
    RegistryType type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {RegistryType::String, "REG_SZ"},      {RegistryType::ExpandString, "REG_EXPAND_SZ"},
    {RegistryType::Binary, "REG_BINARY"},  {RegistryType::Dword, "REG_DWORD"},
    {RegistryType::MultiString, "REG_MULTI_SZ"}, {RegistryType::Qword, "REG_QWORD"},
};

RegistryError error_from_errno(int err, const std::string& what) {
    std::uint32_t code = kErrorBadDb;
    if (err == ENOENT || err == ENOTDIR) code = kErrorFileNotFound;
    if (err == EACCES || err == EPERM || err == EROFS) code = kErrorAccessDenied;
    return {code, what + ": " + std::strerror(err)};
}

RegistryError not_found(const std::string& what) { return {kErrorFileNotFound, what + ": not found"}; }

bool valid_part(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\0') == std::string::npos;
}

json encode(const RegistryValue& v) {
    json data;
    switch (v.type) {
        case RegistryType::String:
        case RegistryType::ExpandString: data = std::get<std::string>(v.data); break;
        case RegistryType::Dword: data = std::get<std::uint32_t>(v.data); break;
        case RegistryType::Qword: data = std::get<std::uint64_t>(v.data); break;
        case RegistryType::MultiString: data = std::get<std::vector<std::string>>(v.data); break;
        case RegistryType::Binary: {
            static constexpr char kHex[] = "0123456789abcdef";
            std::string hex;
            for (std::uint8_t b : std::get<std::vector<std::uint8_t>>(v.data)) {
                hex += kHex[b >> 4];
                hex += kHex[b & 15];
            }
            data = hex;
            break;
        }
    }
    const char* type = "REG_SZ";
    for (const auto& t : kTypeNames)
        if (t.type == v.type) type = t.name;
    return json{{"type", type}, {"data", std::move(data)}};
}

std::optional<RegistryValue> decode(const json& j) {
    if (!j.is_object() || !j.contains("type") || !j.contains("data") || !j["type"].is_string()) return std::nullopt;
    const json& d = j["data"];
    for (const auto& t : kTypeNames) {
        if (j["type"] != t.name) continue;
        switch (t.type) {
            case RegistryType::String:
            case RegistryType::ExpandString:
                if (!d.is_string()) return std::nullopt;
                return RegistryValue{t.type, d.get<std::string>()};
            case RegistryType::Dword:
                if (auto v = json_u32(d)) return RegistryValue{t.type, *v};
                return std::nullopt;
            case RegistryType::Qword:
                if (auto v = json_u64(d)) return RegistryValue{t.type, *v};
                return std::nullopt;
            case RegistryType::MultiString: {
                if (!d.is_array()) return std::nullopt;
                std::vector<std::string> list;
                for (const auto& s : d) {
                    if (!s.is_string()) return std::nullopt;
                    list.push_back(s.get<std::string>());
                }
                return RegistryValue{t.type, std::move(list)};
            }
            case RegistryType::Binary: {
                if (!d.is_string() || d.get<std::string>().size() % 2) return std::nullopt;
                std::vector<std::uint8_t> bytes;
                const std::string hex = d.get<std::string>();
                for (std::size_t i = 0; i < hex.size(); i += 2) {
                    unsigned v = 0;
                    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return std::nullopt;
                    bytes.push_back(static_cast<std::uint8_t>(v));
                }
                return RegistryValue{t.type, std::move(bytes)};
            }
        }
    }
    return std::nullopt;
}

// flock held for the life of the object.
class RootLock {
  public:
    RootLock(const fs::path& root, bool exclusive, bool create) {
        if (create) {
            std::error_code ec;
            fs::create_directories(root, ec);
        }
        fd_ = ::open((root / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) fd_ = ::open((root / kLockFile).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~RootLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

  private:
    int fd_ = -1;
};

class FolderRegistry final : public Registry {
  public:
    FolderRegistry(fs::path machine, fs::path user, std::optional<std::pair<unsigned, unsigned>> user_owner)
        : machine_(std::move(machine)), user_(std::move(user)), user_owner_(user_owner) {}

    RegistryResult<RegistryValue> get_value(RegistryRoot root, RegistryView view, std::string_view key,
                                            std::string_view name) override {
        RootLock lock(root_of(root), false, false);
        auto k = open_key(root, view, key, false);
        if (!k) return std::unexpected(k.error());
        auto it = find_name(k->values, name);
        if (it == k->values.end()) return std::unexpected(not_found("value " + std::string(name)));
        auto v = decode(it.value());
        if (!v) return std::unexpected(RegistryError{kErrorBadDb, "value " + std::string(name) + " is malformed"});
        return *v;
    }

    RegistryResult<void> set_value(RegistryRoot root, RegistryView view, std::string_view key, std::string_view name,
                                   const RegistryValue& value) override {
        RootLock lock(root_of(root), true, true);
        give_away(root, root_of(root));
        give_away(root, root_of(root) / kLockFile);
        auto k = open_key(root, view, key, true);
        if (!k) return std::unexpected(k.error());
        std::string stored_name(name);
        if (auto it = find_name(k->values, name); it != k->values.end()) {
            stored_name = it.key();
            k->values.erase(it);
        }
        k->values[stored_name] = encode(value);
        auto written = write_values(k->dir, k->values);
        give_away(root, k->dir / kValuesFile);
        return written;
    }

    RegistryResult<void> delete_value(RegistryRoot root, RegistryView view, std::string_view key,
                                      std::string_view name) override {
        RootLock lock(root_of(root), true, false);
        auto k = open_key(root, view, key, false);
        if (!k) return std::unexpected(k.error());
        auto it = find_name(k->values, name);
        if (it == k->values.end()) return std::unexpected(not_found("value " + std::string(name)));
        k->values.erase(it);
        return write_values(k->dir, k->values);
    }

    RegistryResult<void> delete_key(RegistryRoot root, RegistryView view, std::string_view key) override {
        RootLock lock(root_of(root), true, false);
        auto dir = find_key(root, view, key, false);
        if (!dir) return std::unexpected(dir.error());
        if (*dir == root_of(root)) return std::unexpected(RegistryError{kErrorAccessDenied, "a root cannot be deleted"});
        auto subs = list_subkeys(*dir);
        if (!subs) return std::unexpected(subs.error());
        if (!subs->empty()) return std::unexpected(RegistryError{kErrorAccessDenied, "key has subkeys"});
        return remove_folder(*dir);
    }

    RegistryResult<void> delete_tree(RegistryRoot root, RegistryView view, std::string_view key) override {
        RootLock lock(root_of(root), true, false);
        auto dir = find_key(root, view, key, false);
        if (!dir) return std::unexpected(dir.error());
        if (*dir == root_of(root)) return std::unexpected(RegistryError{kErrorAccessDenied, "a root cannot be deleted"});
        return remove_folder(*dir);
    }

    RegistryResult<std::vector<std::string>> subkeys(RegistryRoot root, RegistryView view,
                                                     std::string_view key) override {
        RootLock lock(root_of(root), false, false);
        auto dir = find_key(root, view, key, false);
        if (!dir) return std::unexpected(dir.error());
        return list_subkeys(*dir);
    }

    RegistryResult<std::vector<std::string>> value_names(RegistryRoot root, RegistryView view,
                                                         std::string_view key) override {
        RootLock lock(root_of(root), false, false);
        auto k = open_key(root, view, key, false);
        if (!k) return std::unexpected(k.error());
        std::vector<std::string> names;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) names.push_back(it.key());
        return names;
    }

  private:
    struct OpenKey {
        fs::path dir;
        json values;
    };
    RegistryResult<OpenKey> open_key(RegistryRoot root, RegistryView view, std::string_view key, bool create) const {
        auto dir = find_key(root, view, key, create);
        if (!dir) return std::unexpected(dir.error());
        auto values = read_values(*dir);
        if (!values) return std::unexpected(values.error());
        return OpenKey{*dir, std::move(*values)};
    }

    void give_away(RegistryRoot root, const fs::path& p) const {
        if (root == RegistryRoot::CurrentUser && user_owner_)
            (void)::lchown(p.c_str(), user_owner_->first, user_owner_->second);
    }

    const fs::path& root_of(RegistryRoot r) const { return r == RegistryRoot::LocalMachine ? machine_ : user_; }

    static RegistryResult<std::vector<std::string>> list_subkeys(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code tec;
            if (it->is_directory(tec) && !it->is_symlink(tec)) names.push_back(it->path().filename().string());
        }
        if (ec) return std::unexpected(error_from_errno(ec.value(), "list " + dir.string()));
        std::sort(names.begin(), names.end());
        return names;
    }

    RegistryResult<fs::path> find_key(RegistryRoot root, RegistryView view, std::string_view key, bool create) const {
        fs::path dir = root_of(root);
        for (const std::string& part : registry_key_parts(root, view, key)) {
            if (!valid_part(part))
                return std::unexpected(RegistryError{kErrorInvalidParameter, "bad key name: " + part});
            const std::string want = unicode_lower(part);
            std::optional<fs::path> match;
            std::error_code ec;
            if (fs::is_directory(dir, ec)) {
                auto subs = list_subkeys(dir);
                if (!subs) return std::unexpected(subs.error());
                for (const auto& s : *subs)
                    if (unicode_lower(s) == want) match = dir / s;
            }
            if (!match) {
                if (!create) return std::unexpected(not_found("key " + std::string(key)));
                match = dir / part;
                if (::mkdir(match->c_str(), 0755) != 0 && errno != EEXIST)
                    return std::unexpected(error_from_errno(errno, "create key " + match->string()));
                give_away(root, *match);
            }
            dir = *match;
        }
        if (!create) {
            std::error_code ec;
            if (!fs::is_directory(dir, ec)) return std::unexpected(not_found("key " + std::string(key)));
        }
        return dir;
    }

    static RegistryResult<json> read_values(const fs::path& dir) {
        auto text = read_whole_file(dir / kValuesFile);
        if (!text) {
            std::error_code ec;
            if (!fs::exists(dir / kValuesFile, ec)) return json::object();
            return std::unexpected(RegistryError{kErrorAccessDenied, text.error()});
        }
        // Tolerant of a repeated name as before (the later one counts), but
        // never deeper than the reader's limit: writing a value back would
        // recurse through whatever was read.
        auto read = read_json(*text, {.duplicates = DuplicateKeys::KeepLater});
        json j = read ? std::move(*read) : json();
        if (!read || !j.is_object())
            return std::unexpected(RegistryError{kErrorBadDb, (dir / kValuesFile).string() + " is not a value table"});
        return j;
    }

    static RegistryResult<void> write_values(const fs::path& dir, const json& values) {
        auto done = replace_file_atomically(dir / kValuesFile, values.dump(2), "json.tmp");
        if (!done) return std::unexpected(RegistryError{kErrorAccessDenied, done.error()});
        return {};
    }

    static json::iterator find_name(json& values, std::string_view name) {
        const std::string want = unicode_lower(name);
        for (auto it = values.begin(); it != values.end(); ++it)
            if (unicode_lower(it.key()) == want) return it;
        return values.end();
    }

    static RegistryResult<void> remove_folder(const fs::path& dir) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return std::unexpected(error_from_errno(ec.value(), "delete " + dir.string()));
        return {};
    }

    fs::path machine_;
    fs::path user_;
    std::optional<std::pair<unsigned, unsigned>> user_owner_;
};

fs::path env_or(const char* var, const std::optional<fs::path>& base) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return base ? *base / "tessarin" / "registry" : fs::path();
}

}  // namespace

std::unique_ptr<Registry> make_folder_registry(fs::path machine_root, fs::path user_root,
                                               std::optional<std::pair<unsigned, unsigned>> user_owner) {
    return std::make_unique<FolderRegistry>(std::move(machine_root), std::move(user_root), user_owner);
}

std::unique_ptr<Registry> make_system_registry() {
    std::optional<std::pair<unsigned, unsigned>> owner;
    if (auto user = desktop_user(); user && needs_user_drop(*user)) owner = std::make_pair(user->uid, user->gid);
    return make_folder_registry(env_or("TESSARIN_REGISTRY_MACHINE", known_folder(KnownFolder::ProgramData)),
                                env_or("TESSARIN_REGISTRY_USER", desktop_user_folder(KnownFolder::RoamingAppData)),
                                owner);
}

}  // namespace tsr::platform
