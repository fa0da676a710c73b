/*
 * Turns the argument list of the package or the uninstaller into an options struct. Both parsers
 * first let take_folder cut the folder option off the end, then compare what is left with the
 * known flags; an argument that matches none is ignored.
 */
#include "setup/package/options.hpp"

#include <string_view>

namespace tsr::package {

namespace {

// Only A to Z change, whatever the locale; bytes of UTF-8 text pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_ascii(text.substr(0, prefix.size()), prefix);
}

// Takes the folder option off the end of the list when it is there.
std::optional<std::string> take_folder(std::span<const std::string>& args, std::string_view prefix) {
    if (args.empty() || !starts_ascii(args.back(), prefix)) return std::nullopt;
    std::string folder = args.back().substr(prefix.size());
    args = args.first(args.size() - 1);
    // A bare "/D=" has been cut off the list by now but sets no folder.
    if (folder.empty()) return std::nullopt;
    return folder;
}

}  // namespace

PackageOptions parse_package_options(std::span<const std::string> args) {
    PackageOptions o;
    o.install_dir = take_folder(args, "/D=");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (same_ascii(a, "/ARGS")) {
            // With /ARGS last the range is empty and client_args holds an empty list, which
            // differs from no /ARGS at all. A closing folder option was cut off before, so it is
            // not handed on.
            o.client_args.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        struct Flag {
            std::string_view name;
            bool PackageOptions::*field;
        };
        static constexpr Flag kFlags[] = {
            {"/S", &PackageOptions::silent},       {"/P", &PackageOptions::passive},
            {"/NS", &PackageOptions::no_shortcuts}, {"/UPDATE", &PackageOptions::update},
            {"/R", &PackageOptions::restart},      {"/WEBVIEWATTEMPTED", &PackageOptions::webview_attempted},
        };
        for (const auto& f : kFlags)
            if (same_ascii(a, f.name)) o.*f.field = true;
    }
    return o;
}

UninstallOptions parse_uninstall_options(std::span<const std::string> args) {
    UninstallOptions o;
    o.in_place_dir = take_folder(args, "_?=");
    for (const auto& a : args) {
        if (same_ascii(a, "/S")) o.silent = true;
        if (same_ascii(a, "/P")) o.passive = true;
        if (same_ascii(a, "/UPDATE")) o.update = true;
    }
    return o;
}

}  // namespace tsr::package
