#pragma once
// The built-in term and exception lists, compiled into the client as fixed
// text: one "code<TAB>term" entry a line. They are walked in place, never
// copied; which entries a filter takes depends on the session's language.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tsr {

// The term list: a CR LF block generated from the downloaded word lists, then
// our own LF block.
std::string_view embedded_dictionary();
// Ordinary words that hold a built-in term and must keep it.
std::string_view embedded_exceptions();

struct ListCursor {
    std::size_t offset = 0;
};

using ListEntry = std::pair<std::string_view, std::string_view>;  // code, term

// The next line of `list` from the cursor, split at its first tab; a CR
// before the LF is dropped. nullopt at the end. A line without a tab ends
// the process with `broken`.
std::optional<ListEntry> next_list_entry(std::string_view list, ListCursor& cursor, std::string_view broken);

// The next built-in term a filter for `language` takes: its own code, "zh"
// and "*". Without a language nothing is taken.
std::optional<ListEntry> next_dictionary_term(std::optional<std::string_view> language, ListCursor& cursor);

// The next exception for `language`: its own code and "zh".
std::optional<ListEntry> next_exception(std::optional<std::string_view> language, ListCursor& cursor);

// The lists as given, for the filter builder's tests.
std::optional<ListEntry> next_term_in(std::string_view list, std::optional<std::string_view> language,
                                      ListCursor& cursor);
std::optional<ListEntry> next_exception_in(std::string_view list, std::optional<std::string_view> language,
                                           ListCursor& cursor);

}  // namespace tsr
