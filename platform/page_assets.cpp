/*
 * Turns request paths into asset paths, picks content types by extension, and hands out assets
 * from a table of brotli-compressed records. A lookup in the table goes through one linear search;
 * fetching an asset then decompresses the record's stream, while the hash getters copy strings and
 * leave the stream alone. An embedded asset's content type comes from its record, not from the
 * extension table here. Nothing is cached, so each fetch decompresses again.
 */
#include "platform/page_assets.hpp"
#include "common/json.hpp"

#include <brotli/decode.h>

#include <array>

namespace tsr::platform {

namespace {

struct TypeRow {
    std::string_view ext;
    std::string_view type;
};

// Extensions must be lower-case, because the match lowers just the path's side. The leading dot
// keeps ".js" from matching "main.mjs", so row order does not matter.
constexpr std::array kTypes{
    TypeRow{".html", "text/html"},          TypeRow{".htm", "text/html"},
    TypeRow{".js", "text/javascript"},      TypeRow{".mjs", "text/javascript"},
    TypeRow{".css", "text/css"},            TypeRow{".json", "application/json"},
    TypeRow{".map", "application/json"},    TypeRow{".txt", "text/plain"},
    TypeRow{".md", "text/markdown"},        TypeRow{".svg", "image/svg+xml"},
    TypeRow{".png", "image/png"},           TypeRow{".jpg", "image/jpeg"},
    TypeRow{".jpeg", "image/jpeg"},         TypeRow{".gif", "image/gif"},
    TypeRow{".webp", "image/webp"},         TypeRow{".ico", "image/x-icon"},
    TypeRow{".woff2", "font/woff2"},        TypeRow{".woff", "font/woff"},
    TypeRow{".ttf", "font/ttf"},            TypeRow{".otf", "font/otf"},
    TypeRow{".wav", "audio/wav"},           TypeRow{".mp3", "audio/mpeg"},
    TypeRow{".m4a", "audio/mp4"},           TypeRow{".mp4", "video/mp4"},
    TypeRow{".webm", "video/webm"},         TypeRow{".wasm", "application/wasm"},
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != suffix[i]) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    for (const auto& row : kTypes)
        if (ends_with_ci(path, row.ext)) return row.type;
    return "application/octet-stream";
}

std::string content_type_header(std::string_view content_type) {
    std::string out(content_type);
    if (content_type.starts_with("text/") || content_type == "application/json" ||
        content_type == "image/svg+xml")
        out += "; charset=utf-8";
    return out;
}

// Works on the raw text in one pass, so an escape is decoded once: "%2541" becomes "%41", not "A".
std::optional<std::string> asset_path_from_request(std::string_view request_path) {
    std::string_view p = request_path;
    // Cut before decoding, so an escaped "%3F" or "%23" stays in the name as a literal character.
    if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
    std::string out;
    out.reserve(p.size() + 1);
    if (p.empty() || p.front() != '/') out.push_back('/');
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '%') {
            // Both digits must be present: in "/a%2" the size is 4 and i is 2, so 2 + 2 >= 4
            // refuses it before p[i + 2] is read.
            if (i + 2 >= p.size()) return std::nullopt;
            int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%5B" gives 5 * 16 + 11 = 91, which is '['.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are both refused.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    if (out == "/") out = "/index.html";
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    std::array<std::uint8_t, 64 * 1024> buf;
    BrotliDecoderResult r;
    // The whole input is offered at once and output is drained 64 KiB at a time. A truncated
    // stream ends the loop with "needs more input", which counts as failure below.
    do {
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Bytes left over after the end of the stream also make the result a failure.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// Exact, case-sensitive match; the first record wins if a path occurs twice. The pointer refers
// into the caller's table, which must outlive this object.
const EmbeddedAssetRecord* EmbeddedAssets::find(std::string_view path) const {
    for (const auto& r : records_)
        if (r.path == path) return &r;
    return nullptr;
}

std::optional<Asset> EmbeddedAssets::get(std::string_view path) const {
    const auto* r = find(path);
    if (!r) return std::nullopt;
    auto bytes = brotli_decompress({r->data, r->size});
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), std::string(r->content_type)};
}

std::vector<std::pair<std::string, Asset>> EmbeddedAssets::list() const {
    std::vector<std::pair<std::string, Asset>> out;
    for (const auto& r : records_) {
        // A record whose stream does not decompress is left out, so the list can be shorter than
        // the table.
        if (auto a = get(r.path)) out.emplace_back(std::string(r.path), std::move(*a));
    }
    return out;
}

// An unknown path gives an empty list, the same as a page without inline scripts.
std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view path) const {
    std::vector<std::string> out;
    if (const auto* r = find(path))
        for (auto h : r->script_hashes) out.emplace_back(h);
    return out;
}

std::vector<std::string> EmbeddedAssets::style_hashes(std::string_view path) const {
    std::vector<std::string> out;
    if (const auto* r = find(path))
        for (auto h : r->style_hashes) out.emplace_back(h);
    return out;
}

}  // namespace tsr::platform
