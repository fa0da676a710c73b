#pragma once
// The registry the programs read and write: typed values under keys of two
// roots, the machine's and the user's. Here a key is a folder below its root
// and a key's values live in one values.json beside its subkeys; names of keys
// and values compare without regard to case, as Windows compares them.
//
// Failures carry the Windows error number the callers test (2 when a key or
// value is missing, 5 when access is refused, ...), so code written against
// the registry's rules keeps its meaning.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Which half of the machine's software tree a 32-bit program would see:
// View32 reads and writes SOFTWARE\X as SOFTWARE\WOW6432Node\X.
enum class RegistryView { View64, View32 };

// The Windows type numbers.
enum class RegistryType : std::uint32_t {
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD
    MultiString = 7,   // REG_MULTI_SZ
    Qword = 11,        // REG_QWORD
};

struct RegistryValue {
    RegistryType type = RegistryType::String;
    std::variant<std::string, std::uint32_t, std::uint64_t, std::vector<std::string>, std::vector<std::uint8_t>> data;

    static RegistryValue string(std::string s) { return {RegistryType::String, std::move(s)}; }
    static RegistryValue dword(std::uint32_t v) { return {RegistryType::Dword, v}; }

    // The text of a REG_SZ or REG_EXPAND_SZ value; nullopt for other types.
    std::optional<std::string> text() const;
    bool operator==(const RegistryValue&) const = default;
};

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBadDb = 1009;  // a values.json that cannot be read back
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

struct RegistryError {
    std::uint32_t code = kErrorFileNotFound;
    std::string message;
};

template <class T>
using RegistryResult = tsr::Result<T, RegistryError>;

// Keys are written with "\" between their parts ("Software\Tessarin\岚音桥");
// the default value of a key has the empty name.
class Registry {
  public:
    virtual ~Registry() = default;

    virtual RegistryResult<RegistryValue> get_value(RegistryRoot root, RegistryView view, std::string_view key,
                                                    std::string_view name) = 0;
    // Creates the key and its parents when missing.
    virtual RegistryResult<void> set_value(RegistryRoot root, RegistryView view, std::string_view key,
                                           std::string_view name, const RegistryValue& value) = 0;
    virtual RegistryResult<void> delete_value(RegistryRoot root, RegistryView view, std::string_view key,
                                              std::string_view name) = 0;
    // Only a key without subkeys; one with subkeys gives access denied, as
    // RegDeleteKeyEx does. Its values go with it.
    virtual RegistryResult<void> delete_key(RegistryRoot root, RegistryView view, std::string_view key) = 0;
    // The key with everything below it.
    virtual RegistryResult<void> delete_tree(RegistryRoot root, RegistryView view, std::string_view key) = 0;
    virtual RegistryResult<std::vector<std::string>> subkeys(RegistryRoot root, RegistryView view,
                                                             std::string_view key) = 0;
    virtual RegistryResult<std::vector<std::string>> value_names(RegistryRoot root, RegistryView view,
                                                                 std::string_view key) = 0;

    // The text of a string value, or "" when the key or value is missing or
    // of another type: how the callers that only want a path read one.
    std::string read_text(RegistryRoot root, std::string_view key, std::string_view name);
};

// The path below the root that a key lives at in a view: the parts, with
// WOW6432Node put in after SOFTWARE for the 32-bit view of the machine root.
std::vector<std::string> registry_key_parts(RegistryRoot root, RegistryView view, std::string_view key);

// Roots as folders. A missing root folder is an empty registry; writes create
// it. With `user_owner` (uid, gid), what is created below the user root is
// given to that user, as an elevated program writing a user's keys must.
std::unique_ptr<Registry> make_folder_registry(std::filesystem::path machine_root, std::filesystem::path user_root,
                                               std::optional<std::pair<unsigned, unsigned>> user_owner = std::nullopt);

// The system's registry: the machine root is TESSARIN_REGISTRY_MACHINE, else
// ProgramData/tessarin/registry; the user root TESSARIN_REGISTRY_USER, else
// RoamingAppData/tessarin/registry of the user the process serves (its own
// when it serves nobody), reached with that user's rights.
std::unique_ptr<Registry> make_system_registry();

// An in-memory registry for tests, with failures on demand.
class FakeRegistry final : public Registry {
  public:
    FakeRegistry();
    ~FakeRegistry() override;

    // Every later call that names this key (any letter case) fails with `code`.
    void fail_key(RegistryRoot root, std::string_view key, std::uint32_t code);

    RegistryResult<RegistryValue> get_value(RegistryRoot root, RegistryView view, std::string_view key,
                                            std::string_view name) override;
    RegistryResult<void> set_value(RegistryRoot root, RegistryView view, std::string_view key, std::string_view name,
                                   const RegistryValue& value) override;
    RegistryResult<void> delete_value(RegistryRoot root, RegistryView view, std::string_view key,
                                      std::string_view name) override;
    RegistryResult<void> delete_key(RegistryRoot root, RegistryView view, std::string_view key) override;
    RegistryResult<void> delete_tree(RegistryRoot root, RegistryView view, std::string_view key) override;
    RegistryResult<std::vector<std::string>> subkeys(RegistryRoot root, RegistryView view,
                                                     std::string_view key) override;
    RegistryResult<std::vector<std::string>> value_names(RegistryRoot root, RegistryView view,
                                                         std::string_view key) override;

  private:
    struct Node;
    struct State;
    Node& top(RegistryRoot root);
    std::unique_ptr<State> state_;
};

}  // namespace tsr::platform
