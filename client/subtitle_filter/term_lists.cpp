/*
 * Walks the embedded lists line by line and hands out the entries that suit a language. The caller
 * owns the cursor, starts it at zero and calls again until nullopt; the lists themselves hold no
 * reading state. Each selection function loops over next_list_entry, which does the splitting, and
 * skips entries with other codes. The returned views point into the list, so they last as long as
 * its text does.
 */
#include "client/subtitle_filter/term_lists.hpp"

#include <cstdint>

#include "common/panic.hpp"

namespace tsr::embedded {
// An array of unknown bound has no sizeof, so its length has to come as a separate symbol.
extern const unsigned char filter_terms[];
extern const std::size_t filter_terms_size;
extern const unsigned char filter_exceptions[];
extern const std::size_t filter_exceptions_size;
}  // namespace tsr::embedded

namespace tsr {
namespace {

constexpr std::string_view kBrokenTerm = "embedded dictionary language and term";
constexpr std::string_view kBrokenException = "embedded exception language and word";

}  // namespace

std::string_view embedded_dictionary() {
    // The explicit size means the text needs no terminating zero.
    return {reinterpret_cast<const char*>(embedded::filter_terms), embedded::filter_terms_size};
}

std::string_view embedded_exceptions() {
    return {reinterpret_cast<const char*>(embedded::filter_exceptions), embedded::filter_exceptions_size};
}

std::optional<ListEntry> next_list_entry(std::string_view list, ListCursor& cursor, std::string_view broken) {
    // An empty list and a finished cursor both end here, and further calls keep returning nullopt.
    if (cursor.offset >= list.size()) return std::nullopt;
    const std::size_t lf = list.find('\n', cursor.offset);
    const std::size_t end = lf == std::string_view::npos ? list.size() : lf;
    std::string_view line = list.substr(cursor.offset, end - cursor.offset);
    // Moves past the LF, or to the end when the last line has none. For "a\tx\nb\ty" the offset
    // goes 0, 4, 7.
    cursor.offset = lf == std::string_view::npos ? list.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    // A blank line has no tab either, so it also ends the process.
    if (tab == std::string_view::npos) panic(broken);
    return ListEntry{line.substr(0, tab), line.substr(tab + 1)};
}

std::optional<ListEntry> next_term_in(std::string_view list, std::optional<std::string_view> language,
                                      ListCursor& cursor) {
    if (!language) return std::nullopt;
    while (auto entry = next_list_entry(list, cursor, kBrokenTerm)) {
        // The code is compared only after the line was split, so a malformed line of another
        // language still panics. The entries keep the list's order, and repeated terms are handed
        // out again.
        if (entry->first == *language || entry->first == "*" || entry->first == "zh") return entry;
    }
    return std::nullopt;
}

std::optional<ListEntry> next_exception_in(std::string_view list, std::optional<std::string_view> language,
                                           ListCursor& cursor) {
    if (!language) return std::nullopt;
    while (auto entry = next_list_entry(list, cursor, kBrokenException)) {
        // There is no "*" here: a wildcard exception would be passed over silently.
        if (entry->first == *language || entry->first == "zh") return entry;
    }
    return std::nullopt;
}

std::optional<ListEntry> next_dictionary_term(std::optional<std::string_view> language, ListCursor& cursor) {
    return next_term_in(embedded_dictionary(), language, cursor);
}

std::optional<ListEntry> next_exception(std::optional<std::string_view> language, ListCursor& cursor) {
    return next_exception_in(embedded_exceptions(), language, cursor);
}

}  // namespace tsr
