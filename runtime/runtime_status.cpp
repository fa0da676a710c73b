/*
 * Compares the installed web runtime's version with the configured minimum and carries the answer
 * to and from JSON. read_runtime_status gets both texts from its sources and hands them to
 * runtime_status_from, which parses them only for the comparison and stores them as given. The
 * JSON functions share one field table, so writing and reading stay in step.
 */
#include "common/result.hpp"
#include "runtime/runtime_status.hpp"

#include <charconv>

#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "runtime/runtime_status_fields.hpp"

namespace tsr {

std::optional<DottedVersion> parse_dotted_version(std::string_view text) {
    text = trim_unicode_white_space(text);
    DottedVersion v{};
    std::size_t part = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // At most one plus sign is dropped per part: "+4" reads as 4, while "++4" keeps a plus
        // that the digit check refuses.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        // The count is tested before v[part] is written, so a fifth part cannot run past the
        // array. The empty test catches "1..3.4", a trailing dot and a lone "+".
        if (part == 4 || piece.empty()) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        // With only digits left, what can still fail is the range: 4294967296 does not fit in 32
        // bits.
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v[part]);
        if (ec != std::errc{} || ptr != piece.data() + piece.size()) return std::nullopt;
        ++part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 4) return std::nullopt;
    if (v == DottedVersion{}) return std::nullopt;
    return v;
}

RuntimeStatus runtime_status_from(std::optional<std::string> installed, std::string target) {
    RuntimeStatus s;
    auto want = parse_dotted_version(target);
    auto have = installed ? parse_dotted_version(*installed) : std::nullopt;
    s.meets_target = want && have && *have >= *want;
    s.installed_version = std::move(installed);
    s.target_version = std::move(target);
    return s;
}

std::string runtime_status_text(const RuntimeStatus& status) { return write_json_record_text(status); }

ordered_json runtime_status_to_json(const RuntimeStatus& status) {
    return json_record_value(status);
}

tsr::Result<RuntimeStatus> runtime_status_from_text(std::string_view text) {
    return read_json_record<RuntimeStatus>(text);
}

RuntimeStatus read_runtime_status(const RuntimeVersionSources& sources) {
    auto target = sources.target();
    // A missing target ends the process before the installed version is asked for.
    if (!target) panic(target.error());
    return runtime_status_from(sources.installed(), std::move(*target));
}

tsr::Result<std::string> minimum_runtime_version(std::string_view document) {
    auto parsed = parse_strict(document);
    if (!parsed) return std::unexpected(std::string("the embedded client configuration must contain valid JSON"));
    const json& doc = *parsed;
    // Each level is checked before it is indexed, so a wrong shape ends in the error below. The
    // text itself is not parsed here; a malformed version would later make meets_target false.
    if (doc.is_object() && doc.contains("bundle") && doc["bundle"].is_object() && doc["bundle"].contains("windows") &&
        doc["bundle"]["windows"].is_object() && doc["bundle"]["windows"].contains("minimumWebview2Version") &&
        doc["bundle"]["windows"]["minimumWebview2Version"].is_string())
        return doc["bundle"]["windows"]["minimumWebview2Version"].get<std::string>();
    return std::unexpected(std::string("the bundled Windows configuration must define its WebView2 target"));
}

}  // namespace tsr
