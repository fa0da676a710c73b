/*
 * Turns an argument list into UpdateFlags and back into text, with the process's own list parsed
 * once and then shared by reference. The text form is built so that parsing it again gives the
 * same flags, which is why the pass-through arguments come last in both directions.
 */
#include "setup/update_flags.hpp"

#include <mutex>

#include "common/command_line.hpp"
#include "platform/process.hpp"

namespace tsr::setup {

UpdateFlags parse_update_flags(std::span<const std::string> args) {
    UpdateFlags f;
    // With "--native-install" as the last argument the start, 3, lies past the end and the loop
    // doesn't run.
    std::size_t i = args.size() >= 2 && args[1] == "--native-install" ? 3 : 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "/ARGS") {
            // When "/ARGS" is last, i + 1 equals the size and the copied range is empty.
            f.pass_through.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (a == "/UPDATE") f.update = true;
        else if (a == "/R") f.restart = true;
        else if (a == "/NS") f.no_shortcuts = true;
    }
    return f;
}

const UpdateFlags& update_flags() {
    static std::once_flag once;
    static UpdateFlags flags;
    std::call_once(once, [] { flags = parse_update_flags(platform::process_arguments()); });
    return flags;
}

std::string build_update_args(const UpdateFlags& f) {
    if (!f.update) return {};
    std::string out = "/UPDATE";
    if (f.no_shortcuts) out += " /NS";
    if (f.restart) out += " /R";
    if (!f.pass_through.empty()) {
        // Must stay last, since the parser takes whatever follows "/ARGS" as pass-through.
        out += " /ARGS";
        for (const auto& a : f.pass_through) out += " " + quote_argument(a);
    }
    return out;
}

std::optional<std::string> absolute_dir_argument(const std::optional<std::string>& arg) {
    if (!arg || arg->empty() || arg->front() != '/') return std::nullopt;
    // Every path here starts with "/", the updater flags too: those stay flags.
    if (*arg == "/UPDATE" || *arg == "/NS" || *arg == "/R" || *arg == "/ARGS") return std::nullopt;
    return *arg;
}

}  // namespace tsr::setup
