/*
 * Keeps two trees of nodes in memory, one per root, and implements the registry's operations on
 * them. A call first looks for an injected failure, then turns its key into parts for the view,
 * walks the tree from the root's top node, and works on the node it reaches. Lookups use
 * lower-case names, while the spelling given at creation is stored beside them for listing. Only
 * set_value creates missing keys.
 */
#include <map>

#include "common/text_case.hpp"
#include "platform/registry.hpp"

namespace tsr::platform {

// A node owns its children by value, so erasing one from its parent's map destroys everything
// below it.
struct FakeRegistry::Node {
    std::string name;
    std::map<std::string, Node> children;                           // by lower-case name
    std::map<std::string, std::pair<std::string, RegistryValue>> values;  // the same
};

struct FakeRegistry::State {
    Node machine;
    Node user;
    // Matched against the key text as the caller passes it, before the view is applied. A failure
    // set for "Software\X" therefore hits both views, but not "Software\X\Y".
    std::map<std::pair<int, std::string>, std::uint32_t> failing;  // (root, lower-case key) -> code
};

namespace {

RegistryError missing(std::string_view what) { return {kErrorFileNotFound, std::string(what) + ": not found"}; }

}  // namespace

FakeRegistry::FakeRegistry() : state_(std::make_unique<State>()) {}

FakeRegistry::Node& FakeRegistry::top(RegistryRoot root) {
    return root == RegistryRoot::LocalMachine ? state_->machine : state_->user;
}
FakeRegistry::~FakeRegistry() = default;

void FakeRegistry::fail_key(RegistryRoot root, std::string_view key, std::uint32_t code) {
    state_->failing[{static_cast<int>(root), unicode_lower(key)}] = code;
}

// A macro because it has to return from the method that uses it; std::unexpected converts to
// whichever result type that method has. It stands first in each operation, so an injected failure
// leaves the tree unchanged.
#define TSR_FAKE_FAILS(root, key)                                                                      \
    if (auto f = state_->failing.find({static_cast<int>(root), unicode_lower(key)}); f != state_->failing.end()) \
    return std::unexpected(RegistryError{f->second, "injected failure"})

namespace {

// A template because FakeRegistry::Node is private and cannot be named here; the type is deduced
// from the argument. Empty parts give the top node itself. With create, each missing level is
// added under its lower-case name with p as its spelling, so the result is never null.
template <class Node>
Node* walk(Node& top, const std::vector<std::string>& parts, bool create) {
    Node* n = &top;
    for (const auto& p : parts) {
        auto lower = unicode_lower(p);
        auto it = n->children.find(lower);
        if (it == n->children.end()) {
            if (!create) return nullptr;
            it = n->children.emplace(lower, Node{p, {}, {}}).first;
        }
        n = &it->second;
    }
    return n;
}

// The key's parent and its last part in lower case; a root has none.
template <class Node>
std::optional<std::pair<Node*, std::string>> parent_of(Node& top, std::vector<std::string> parts) {
    // Three outcomes: nullopt for a root, a null parent when the key or a level above it is
    // missing, and otherwise a parent sure to contain last.
    if (parts.empty()) return std::nullopt;
    auto last = unicode_lower(parts.back());
    parts.pop_back();
    Node* parent = walk(top, parts, false);
    if (!parent || !parent->children.contains(last)) return std::make_pair(nullptr, last);
    return std::make_pair(parent, last);
}

RegistryError root_refused() { return {kErrorAccessDenied, "a root cannot be deleted"}; }

}  // namespace

RegistryResult<RegistryValue> FakeRegistry::get_value(RegistryRoot root, RegistryView view, std::string_view key,
                                                      std::string_view name) {
    TSR_FAKE_FAILS(root, key);
    Node* n = walk(top(root), registry_key_parts(root, view, key), false);
    if (!n) return std::unexpected(missing(key));
    auto it = n->values.find(unicode_lower(name));
    if (it == n->values.end()) return std::unexpected(missing(name));
    return it->second.second;
}

RegistryResult<void> FakeRegistry::set_value(RegistryRoot root, RegistryView view, std::string_view key,
                                             std::string_view name, const RegistryValue& value) {
    TSR_FAKE_FAILS(root, key);
    Node* n = walk(top(root), registry_key_parts(root, view, key), true);
    auto lower = unicode_lower(name);
    auto it = n->values.find(lower);
    // Overwriting keeps the first spelling: after setting "Path" and then "PATH", value_names
    // lists "Path" with the newer value.
    std::string stored = it == n->values.end() ? std::string(name) : it->second.first;
    n->values[lower] = {stored, value};
    return {};
}

RegistryResult<void> FakeRegistry::delete_value(RegistryRoot root, RegistryView view, std::string_view key,
                                                std::string_view name) {
    TSR_FAKE_FAILS(root, key);
    Node* n = walk(top(root), registry_key_parts(root, view, key), false);
    // A missing key and a missing value give the same error, naming the value.
    if (!n || n->values.erase(unicode_lower(name)) == 0) return std::unexpected(missing(name));
    return {};
}

RegistryResult<void> FakeRegistry::delete_key(RegistryRoot root, RegistryView view, std::string_view key) {
    TSR_FAKE_FAILS(root, key);
    auto found = parent_of(top(root), registry_key_parts(root, view, key));
    if (!found) return std::unexpected(root_refused());
    auto [parent, last] = *found;
    if (!parent) return std::unexpected(missing(key));
    // operator[] adds nothing here, since parent_of has checked that the child exists.
    if (!parent->children[last].children.empty())
        return std::unexpected(RegistryError{kErrorAccessDenied, "key has subkeys"});
    parent->children.erase(last);
    return {};
}

RegistryResult<void> FakeRegistry::delete_tree(RegistryRoot root, RegistryView view, std::string_view key) {
    TSR_FAKE_FAILS(root, key);
    auto found = parent_of(top(root), registry_key_parts(root, view, key));
    if (!found) return std::unexpected(root_refused());
    auto [parent, last] = *found;
    if (!parent) return std::unexpected(missing(key));
    parent->children.erase(last);
    return {};
}

RegistryResult<std::vector<std::string>> FakeRegistry::subkeys(RegistryRoot root, RegistryView view,
                                                               std::string_view key) {
    TSR_FAKE_FAILS(root, key);
    Node* n = walk(top(root), registry_key_parts(root, view, key), false);
    if (!n) return std::unexpected(missing(key));
    std::vector<std::string> names;
    // Names come out in the order of their lower-case forms; a key without subkeys gives an empty
    // list, not an error.
    for (const auto& [lower, child] : n->children) names.push_back(child.name);
    return names;
}

RegistryResult<std::vector<std::string>> FakeRegistry::value_names(RegistryRoot root, RegistryView view,
                                                                   std::string_view key) {
    TSR_FAKE_FAILS(root, key);
    Node* n = walk(top(root), registry_key_parts(root, view, key), false);
    if (!n) return std::unexpected(missing(key));
    std::vector<std::string> names;
    // The default value, if set, appears as an empty name.
    for (const auto& [lower, v] : n->values) names.push_back(v.first);
    return names;
}

}  // namespace tsr::platform
