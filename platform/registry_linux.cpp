// Keys as folders, each key's values in one values.json, every change made
// under an exclusive flock of the root and written beside, then renamed. All
// of it goes through the file layer: the user root lies in the user's places,
// where nothing is reached with root's rights and no link is followed.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/json.hpp"
#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kValuesFile = "values.json";
// The lock is a file of its own because a flock on values.json would not hold: each write renames
// a new file over that name, and the lock would stay with the old one.
constexpr const char* kLockFile = ".lock";
// One key's values: a few paths and numbers.
constexpr std::uint64_t kValuesMax = 1u << 20;

struct TypeName {
    RegistryType type;
    const char* name;
};
// Read in both directions: encode looks up the name for a type, decode the type for a name. The
// names are what lies on disk, so changing one makes values already stored under it malformed. A
// new type needs a row here as well as a case in both functions.
constexpr TypeName kTypeNames[] = {
    {RegistryType::String, "REG_SZ"},      {RegistryType::ExpandString, "REG_EXPAND_SZ"},
    {RegistryType::Binary, "REG_BINARY"},  {RegistryType::Dword, "REG_DWORD"},
    {RegistryType::MultiString, "REG_MULTI_SZ"}, {RegistryType::Qword, "REG_QWORD"},
};

// Sorts errno into the few codes callers know. ENOTDIR counts as not found, since a path that runs
// through a plain file leads to no key. What is not listed, EIO for instance, stays kErrorBadDb.
RegistryError error_from_errno(int err, const std::string& what) {
    std::uint32_t code = kErrorBadDb;
    if (err == ENOENT || err == ENOTDIR) code = kErrorFileNotFound;
    // A link, pipe or device where a key or its values belong is refused.
    if (err == EACCES || err == EPERM || err == EROFS || err == ELOOP || err == ENXIO || err == EISDIR)
        code = kErrorAccessDenied;
    return {code, what + ": " + std::strerror(err)};
}

// Only the code is kept from error_from_errno; the message is replaced by the file layer's own
// description.
RegistryError file_error(const SystemError& e, const fs::path& p) {
    RegistryError r = error_from_errno(e.code, p.string());
    r.message = describe_file_error(e, p);
    return r;
}

RegistryError not_found(const std::string& what) { return {kErrorFileNotFound, what + ": not found"}; }

// Each part becomes exactly one folder name below the root. A slash or ".." would lead to another
// folder, and a zero byte would cut the name short in the system call.
bool valid_part(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\0') == std::string::npos;
}

// The type and the alternative held in data must agree, or std::get throws. Bytes become
// lower-case hex with the high half first: 0, 255, 16 is written as "00ff10".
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

// Gives nothing for an entry of the wrong shape, for an unknown type name, or for data that does
// not fit its type; get_value reports that as kErrorBadDb. Type names are compared exactly, letter
// case included.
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
                    // One element that is no string spoils the whole list, so a caller never gets
                    // a shortened one. Empty strings and an empty list are kept as they are.
                    if (!s.is_string()) return std::nullopt;
                    list.push_back(s.get<std::string>());
                }
                return RegistryValue{t.type, std::move(list)};
            }
            case RegistryType::Binary: {
                // Two digits make a byte, so an odd length cannot be whole. An empty string passes
                // and gives an empty byte list.
                if (!d.is_string() || d.get<std::string>().size() % 2) return std::nullopt;
                std::vector<std::uint8_t> bytes;
                const std::string hex = d.get<std::string>();
                // For "00ff10" the steps at 0, 2 and 4 give 0, 255 and 16. The width in %2x stops
                // the first read from taking in the digits of the bytes that follow.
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

// flock held for the life of the object. A root that does not exist is
// read without a lock: there is nothing to read.
class RootLock {
  public:
    // Callers that pass create as false get neither a lock nor an error when the root is missing;
    // find_key then reports the key as not found. With create true the lock is taken whether or
    // not the root was there before.
    RootLock(const fs::path& root, bool exclusive, bool create) {
        if (!create && !file_exists(root)) return;
        auto fd = lock_file(root / kLockFile, exclusive, true);
        if (!fd) {
            error_ = file_error(fd.error(), root / kLockFile);
            return;
        }
        fd_ = std::move(*fd);
    }
    // Deleting the copies also leaves the class without a move, so a lock stays in the scope that
    // took it.
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    // Held, or why not.
    RegistryResult<void> held() const {
        // Must be asked before the root is touched, since the constructor has no other way to
        // report a failure. It also succeeds when no lock was needed because the root is missing.
        if (error_) return std::unexpected(*error_);
        return {};
    }

  private:
    UniqueFd fd_;
    std::optional<RegistryError> error_;
};

// Every public method takes the root's lock, checks held(), finds the key's folder and works from
// there; changed values are written back as a whole table. The private helpers take no lock and
// rely on the caller's. A public method must not call another for the same root while it holds the
// exclusive lock: the second would open the lock file anew, and flock treats that as a rival.
class FolderRegistry final : public Registry {
  public:
    FolderRegistry(fs::path machine, fs::path user, std::optional<std::pair<unsigned, unsigned>> user_owner)
        : machine_(std::move(machine)), user_(std::move(user)), user_owner_(user_owner) {}

    RegistryResult<RegistryValue> get_value(RegistryRoot root, RegistryView view, std::string_view key,
                                            std::string_view name) override {
        // Declared first and so destroyed last: the lock outlasts everything read under it.
        // Readers share it and only writers shut them out.
        RootLock lock(root_of(root), false, false);
        TSR_TRY(lock.held());
        auto k = TSR_TRY(open_key(root, view, key, false));
        auto it = find_name(k.values, name);
        if (it == k.values.end()) return std::unexpected(not_found("value " + std::string(name)));
        auto v = decode(it.value());
        // Only the value asked for is decoded, so one malformed entry does not keep its neighbours
        // from being read.
        if (!v) return std::unexpected(RegistryError{kErrorBadDb, "value " + std::string(name) + " is malformed"});
        return *v;
    }

    RegistryResult<void> set_value(RegistryRoot root, RegistryView view, std::string_view key, std::string_view name,
                                   const RegistryValue& value) override {
        // The exclusive lock spans the reading of the table as well as the writing. Otherwise two
        // writers could start from the same table, and the later rename would drop the other's
        // value.
        RootLock lock(root_of(root), true, true);
        TSR_TRY(lock.held());
        // Taking the lock may just have made the root and the lock file, so both are handed over
        // before the key is looked at.
        give_away(root, root_of(root));
        give_away(root, root_of(root) / kLockFile);
        // The table is read before anything is written, so one that cannot be parsed ends the call
        // here and its file stays as it was.
        auto k = TSR_TRY(open_key(root, view, key, true));
        std::string stored_name(name);
        if (auto it = find_name(k.values, name); it != k.values.end()) {
            // The first spelling of a name is kept: writing "VALUE" over a stored "Value" changes
            // the data and leaves the name "Value".
            stored_name = it.key();
            k.values.erase(it);
        }
        k.values[stored_name] = encode(value);
        // The result is held back so that the handover still takes place before returning. It is
        // needed after every write, because the replaced file is a new one with the writer as its
        // owner.
        auto written = write_values(k.dir, k.values);
        give_away(root, k.dir / kValuesFile);
        return written;
    }

    RegistryResult<void> delete_value(RegistryRoot root, RegistryView view, std::string_view key,
                                      std::string_view name) override {
        RootLock lock(root_of(root), true, false);
        TSR_TRY(lock.held());
        auto k = TSR_TRY(open_key(root, view, key, false));
        auto it = find_name(k.values, name);
        if (it == k.values.end()) return std::unexpected(not_found("value " + std::string(name)));
        // Removing the last value leaves an empty table, and the key itself goes on existing.
        k.values.erase(it);
        return write_values(k.dir, k.values);
    }

    RegistryResult<void> delete_key(RegistryRoot root, RegistryView view, std::string_view key) override {
        RootLock lock(root_of(root), true, false);
        TSR_TRY(lock.held());
        auto dir = TSR_TRY(find_key(root, view, key, false));
        // When the path has no parts, find_key returns the root itself. Removing that would take
        // every key along, and the lock file held at this moment.
        if (dir == root_of(root)) return std::unexpected(RegistryError{kErrorAccessDenied, "a root cannot be deleted"});
        auto subs = TSR_TRY(list_subkeys(dir));
        // Values do not stand in the way: they lie in the key's own folder and go with it. Only
        // subkeys call for delete_tree.
        if (!subs.empty()) return std::unexpected(RegistryError{kErrorAccessDenied, "key has subkeys"});
        return remove_key_folder(dir);
    }

    RegistryResult<void> delete_tree(RegistryRoot root, RegistryView view, std::string_view key) override {
        RootLock lock(root_of(root), true, false);
        TSR_TRY(lock.held());
        auto dir = TSR_TRY(find_key(root, view, key, false));
        if (dir == root_of(root)) return std::unexpected(RegistryError{kErrorAccessDenied, "a root cannot be deleted"});
        return remove_key_folder(dir);
    }

    RegistryResult<std::vector<std::string>> subkeys(RegistryRoot root, RegistryView view,
                                                     std::string_view key) override {
        RootLock lock(root_of(root), false, false);
        TSR_TRY(lock.held());
        auto dir = TSR_TRY(find_key(root, view, key, false));
        // The values file is not opened, so the subkeys of a key can be listed even when its table
        // is broken.
        return list_subkeys(dir);
    }

    RegistryResult<std::vector<std::string>> value_names(RegistryRoot root, RegistryView view,
                                                         std::string_view key) override {
        RootLock lock(root_of(root), false, false);
        TSR_TRY(lock.held());
        auto k = TSR_TRY(open_key(root, view, key, false));
        std::vector<std::string> names;
        // Names are returned in their stored spelling and nothing is decoded, so a malformed value
        // is listed too.
        for (auto it = k.values.begin(); it != k.values.end(); ++it) names.push_back(it.key());
        return names;
    }

  private:
    // The folder in its stored spelling and a copy of its table. Changes to values reach the disk
    // only through write_values.
    struct OpenKey {
        fs::path dir;
        json values;
    };
    RegistryResult<OpenKey> open_key(RegistryRoot root, RegistryView view, std::string_view key, bool create) const {
        auto dir = TSR_TRY(find_key(root, view, key, create));
        auto values = TSR_TRY(read_values(dir));
        return OpenKey{dir, std::move(values)};
    }

    // For a root process that writes a user's keys without serving that
    // user's files (an installer under sudo): what it made is handed over,
    // the name itself, never what a link there points at. A served user's
    // files are made as the user in the first place.
    void give_away(RegistryRoot root, const fs::path& p) const {
        // Keys of the machine root keep the owner they were made with. The result of set_owner is
        // dropped, so a failed handover does not turn a finished write into an error.
        if (root != RegistryRoot::CurrentUser || !user_owner_) return;
        if (served_user() && served_user()->uid == user_owner_->first) return;
        (void)set_owner(p, user_owner_->first, user_owner_->second);
    }

    const fs::path& root_of(RegistryRoot r) const { return r == RegistryRoot::LocalMachine ? machine_ : user_; }

    // Folders only: a link among the keys is no key.
    static RegistryResult<std::vector<std::string>> list_subkeys(const fs::path& dir) {
        auto entries = list_folder(dir);
        if (!entries) return std::unexpected(file_error(entries.error(), dir));
        std::vector<std::string> names;
        for (auto& e : *entries)
            if (e.type == FileType::Folder) names.push_back(std::move(e.name));
        // A fixed order lets find_key settle on the same folder each time when several names
        // differ only in letter case.
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool is_folder(const fs::path& p) {
        auto info = file_info(p);
        return info && info->type == FileType::Folder;
    }

    // Walks down from the root one part at a time and returns the path as it is spelled on disk:
    // with Software/Tessarin there, "SOFTWARE\tessarin" leads to it. With create, each missing
    // level is made in the caller's spelling.
    RegistryResult<fs::path> find_key(RegistryRoot root, RegistryView view, std::string_view key, bool create) const {
        fs::path dir = root_of(root);
        for (const std::string& part : registry_key_parts(root, view, key)) {
            if (!valid_part(part))
                return std::unexpected(RegistryError{kErrorInvalidParameter, "bad key name: " + part});
            const std::string want = unicode_lower(part);
            std::optional<fs::path> match;
            if (is_folder(dir)) {
                auto subs = TSR_TRY(list_subkeys(dir));
                // There is no early exit, so of folders named "ABC" and "abc" the last in sorted
                // order, "abc", is taken.
                for (const auto& s : subs)
                    if (unicode_lower(s) == want) match = dir / s;
            }
            if (!match) {
                if (!create) return std::unexpected(not_found("key " + std::string(key)));
                match = dir / part;
                // A link of this name was passed over by list_subkeys, so the walk arrives here
                // and fails on it instead of going through.
                if (auto made = create_folders(*match); !made)
                    return std::unexpected(file_error(made.error(), *match));
                // Done at each level, so the folders between the root and the key change owner
                // too, not just the last one.
                give_away(root, *match);
            }
            dir = *match;
        }
        // Needed for a path without parts, where the loop never looked at the root. A missing root
        // ends here as not found.
        if (!create && !is_folder(dir)) return std::unexpected(not_found("key " + std::string(key)));
        return dir;
    }

    static RegistryResult<json> read_values(const fs::path& dir) {
        auto text = read_file(dir / kValuesFile, kValuesMax);
        if (!text) {
            // A key without values is normal: the folders made on the way to a deeper key have no
            // values file.
            if (text.error().code == ENOENT) return json::object();
            RegistryError e = file_error(text.error(), dir / kValuesFile);
            // The folder was already found, so a remaining "not found", from ENOTDIR for instance,
            // is no missing value. Passing it on would let a caller take an unreadable table for
            // an absent value.
            if (e.code == kErrorFileNotFound) e.code = kErrorAccessDenied;
            return std::unexpected(std::move(e));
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

    // Writes the whole table, so values must come from read_values under the same exclusive lock.
    // Any failure is reported as access denied, with the file layer's text.
    static RegistryResult<void> write_values(const fs::path& dir, const json& values) {
        auto done = replace_file_atomically(dir / kValuesFile, values.dump(2), "json.tmp");
        if (!done) return std::unexpected(RegistryError{kErrorAccessDenied, done.error().text});
        return {};
    }

    // JSON looks names up by exact letters, so the table is searched entry by entry in lower case.
    // The iterator points into the caller's table, which lets set_value and delete_value erase
    // through it.
    static json::iterator find_name(json& values, std::string_view name) {
        const std::string want = unicode_lower(name);
        for (auto it = values.begin(); it != values.end(); ++it)
            if (unicode_lower(it.key()) == want) return it;
        return values.end();
    }

    static RegistryResult<void> remove_key_folder(const fs::path& dir) {
        if (auto gone = remove_tree(dir); !gone) return std::unexpected(file_error(gone.error(), dir));
        return {};
    }

    fs::path machine_;
    fs::path user_;
    // User id first, then group id. Without it give_away does nothing.
    std::optional<std::pair<unsigned, unsigned>> user_owner_;
};

fs::path env_or(const char* var, const std::optional<fs::path>& base) {
    // Only an absolute path is taken from the environment. A relative one would name a different
    // registry in each working directory, so it is ignored like an unset variable.
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return base ? *base / "tessarin" / "registry" : fs::path();
}

}  // namespace

// Nothing is touched on disk here; missing roots come into being with the first set_value.
std::unique_ptr<Registry> make_folder_registry(fs::path machine_root, fs::path user_root,
                                               std::optional<std::pair<unsigned, unsigned>> user_owner) {
    return std::make_unique<FolderRegistry>(std::move(machine_root), std::move(user_root), user_owner);
}

// The user root is the served user's, reached as that user: what is made
// there is the user's without being handed over.
std::unique_ptr<Registry> make_system_registry() {
    return make_folder_registry(env_or("TESSARIN_REGISTRY_MACHINE", known_folder(KnownFolder::ProgramData)),
                                env_or("TESSARIN_REGISTRY_USER", known_folder(KnownFolder::RoamingAppData)));
}

}  // namespace tsr::platform
