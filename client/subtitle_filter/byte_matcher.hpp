#pragma once
// A multi-pattern byte matcher (Aho-Corasick) that reports every occurrence
// of every pattern, overlapping and nested ones included. Its automaton has a
// fixed capacity of states; patterns that need more fail to build, which is
// how an oversized word list is refused instead of growing without bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr {

// Enough for the built-in lists of any language plus the user's 100 words at
// ordinary lengths; about 20 bytes a state at most.
inline constexpr std::size_t kDefaultMatcherStates = std::size_t{1} << 17;

class ByteMatcher {
  public:
    // A matcher over no patterns: it never matches.
    ByteMatcher();

    // Pattern numbers are positions in `patterns`; empty patterns never match.
    static tsr::Result<ByteMatcher> build(std::span<const std::string> patterns,
                                                         std::size_t state_capacity = kDefaultMatcherStates);

    // Calls on_match(pattern, start, end) for every occurrence, in order of
    // their ends.
    template <class OnMatch>
    void for_each_match(std::string_view text, OnMatch&& on_match) const;

  private:
    struct State {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t fail = 0;
        std::uint32_t output_link = 0;  // nearest state down the fail chain with outputs, 0 for none
        std::uint32_t first_output = 0;
        std::uint32_t output_count = 0;
    };

    std::uint32_t step(std::uint32_t state, unsigned char byte) const;

    std::vector<State> states_;
    std::vector<unsigned char> edge_bytes_;  // sorted per state
    std::vector<std::uint32_t> edge_targets_;
    std::vector<std::uint32_t> outputs_;
    std::vector<std::uint32_t> lengths_;
    std::array<std::uint32_t, 256> root_next_{};
};

inline std::uint32_t ByteMatcher::step(std::uint32_t s, unsigned char byte) const {
    while (s != 0) {
        const State& st = states_[s];
        const unsigned char* first = edge_bytes_.data() + st.first_edge;
        const unsigned char* last = first + st.edge_count;
        for (const unsigned char* e = first; e != last && *e <= byte; ++e)
            if (*e == byte) return edge_targets_[st.first_edge + static_cast<std::uint32_t>(e - first)];
        s = st.fail;
    }
    return root_next_[byte];
}

template <class OnMatch>
void ByteMatcher::for_each_match(std::string_view text, OnMatch&& on_match) const {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        s = step(s, static_cast<unsigned char>(text[i]));
        for (std::uint32_t o = states_[s].output_count != 0 ? s : states_[s].output_link; o != 0;
             o = states_[o].output_link) {
            const State& st = states_[o];
            for (std::uint32_t k = 0; k < st.output_count; ++k) {
                const std::uint32_t p = outputs_[st.first_output + k];
                on_match(static_cast<std::size_t>(p), i + 1 - lengths_[p], i + 1);
            }
        }
    }
}

}  // namespace tsr
