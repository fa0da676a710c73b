/*
 * Holds the registry logic that does not depend on where values are stored: reading text out of a
 * typed value, and turning a key and view into path parts. read_text goes through the virtual
 * get_value in the 64-bit view and folds every failure into "".
 */
#include "platform/registry.hpp"

#include "common/text_case.hpp"

namespace tsr::platform {

std::optional<std::string> RegistryValue::text() const {
    if (type != RegistryType::String && type != RegistryType::ExpandString) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&data)) return *s;
    return std::nullopt;
}

std::string Registry::read_text(RegistryRoot root, std::string_view key, std::string_view name) {
    auto v = get_value(root, RegistryView::View64, key, name);
    if (!v) return {};
    return v->text().value_or(std::string());
}

std::vector<std::string> registry_key_parts(RegistryRoot root, RegistryView view, std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are dropped, so "\A\\B\" gives A and B. At the last part sep becomes key.size(),
    // which moves start past the end and stops the loop.
    while (start <= key.size()) {
        std::size_t sep = key.find('\\', start);
        if (sep == std::string_view::npos) sep = key.size();
        if (sep > start) parts.emplace_back(key.substr(start, sep - start));
        start = sep + 1;
    }
    // Only the machine's software tree is split by bitness; the user's is shared.
    if (view == RegistryView::View32 && root == RegistryRoot::LocalMachine && !parts.empty() &&
        unicode_lower(parts[0]) == "software" && (parts.size() < 2 || unicode_lower(parts[1]) != "wow6432node"))
        parts.insert(parts.begin() + 1, "WOW6432Node");
    return parts;
}

}  // namespace tsr::platform
