#pragma once
// The profanity filter of a translation session: built once from the built-in
// terms of the session's language, the built-in exceptions and the user's
// blocked words, then shared read-only by everything that emits the
// session's subtitles. Every blocked word in a text becomes one "*".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/subtitle_filter/byte_matcher.hpp"
#include "client/subtitle_filter/term_lists.hpp"
#include "common/result.hpp"

namespace tsr {

struct SubtitleFilter {
    struct Boundary {
        bool before = false;  // the pattern starts with a word character
        bool after = false;   // the pattern ends with one
    };
    ByteMatcher term_matcher;              // over the sorted, distinct term patterns
    std::vector<Boundary> boundary_flags;  // per term pattern
    std::vector<bool> custom_flags;        // per term pattern: one of the user's words
    ByteMatcher exception_matcher;         // the chosen exceptions in list order
};

// The lists a filter is built from and the matchers' size limit; the defaults
// are the built-in lists.
struct FilterSources {
    std::string_view dictionary = embedded_dictionary();
    std::string_view exceptions = embedded_exceptions();
    std::size_t matcher_states = kDefaultMatcherStates;
};

// Fails only when the patterns do not fit a matcher.
tsr::Result<SubtitleFilter> build_subtitle_filter(std::optional<std::string_view> language,
                                                                 const std::vector<std::string>& words,
                                                                 const FilterSources& sources = {});

// The exception matcher over the chosen exceptions, normalised, in list order.
tsr::Result<ByteMatcher> build_exception_matcher(std::optional<std::string_view> language,
                                                                const FilterSources& sources = {});

// The text with every masked run replaced by one "*"; nullopt when nothing
// is masked, so the caller keeps its text without a copy.
std::optional<std::string> mask_subtitle_text(const SubtitleFilter& filter, std::string_view text);

}  // namespace tsr
