/*
 * Builds the automaton that the header's search loop walks. Patterns first go into a trie with
 * growable nodes, then a breadth-first pass adds fail and output links, and last the nodes are
 * flattened into shared arrays that each state addresses by offset and count. State numbers are
 * the same in the trie and the finished matcher, and 0 is the root throughout.
 */
#include "client/subtitle_filter/byte_matcher.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace tsr {
namespace {

struct TrieNode {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // unsorted while building
    std::vector<std::uint32_t> outputs;
};

std::uint32_t child_of(const TrieNode& node, unsigned char byte) {
    for (const auto& [b, to] : node.children)
        if (b == byte) return to;
    // The root is nobody's child, so 0 can mean that there is no such edge.
    return 0;
}

}  // namespace

// The root state must exist even without patterns, because the search reads states_[0] when it has
// matched nothing.
ByteMatcher::ByteMatcher() : states_(1) {}

tsr::Result<ByteMatcher> ByteMatcher::build(std::span<const std::string> patterns,
                                                           std::size_t state_capacity) {
    std::vector<TrieNode> trie(1);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (patterns[p].empty()) continue;
        std::uint32_t s = 0;
        for (const char ch : patterns[p]) {
            const auto byte = static_cast<unsigned char>(ch);
            std::uint32_t next = child_of(trie[s], byte);
            if (next == 0) {
                // The root counts towards the capacity: with 3 states "ab" fits and "abc" is
                // refused.
                if (trie.size() >= state_capacity)
                    return std::unexpected("the word matcher needs more than " + std::to_string(state_capacity) +
                                           " states");
                next = static_cast<std::uint32_t>(trie.size());
                // Nodes are reached by index here, since the emplace_back on the trie may move
                // them all and would leave a held reference dangling.
                trie[s].children.emplace_back(byte, next);
                trie.emplace_back();
            }
            s = next;
        }
        trie[s].outputs.push_back(static_cast<std::uint32_t>(p));
    }

    ByteMatcher m;
    m.states_.assign(trie.size(), State{});
    m.lengths_.reserve(patterns.size());
    // Empty patterns get a length too, so that the index stays the pattern number.
    for (const auto& p : patterns) m.lengths_.push_back(static_cast<std::uint32_t>(p.size()));

    // Fail and output links, breadth first so a state's fail target is done
    // before the state itself.
    std::deque<std::uint32_t> queue;
    // States at depth one keep the default fail link 0.
    for (const auto& [b, to] : trie[0].children) {
        m.root_next_[b] = to;
        queue.push_back(to);
    }
    while (!queue.empty()) {
        const std::uint32_t u = queue.front();
        queue.pop_front();
        for (const auto& [b, v] : trie[u].children) {
            std::uint32_t f = m.states_[u].fail;
            std::uint32_t target = 0;
            // Follows ever shorter suffixes of u until one can be extended by b, or the root
            // decides. With "she" and "he", the state for "she" fails to the one for "he", so both
            // are reported at the same end.
            for (;;) {
                target = f == 0 ? m.root_next_[b] : child_of(trie[f], b);
                if (target != 0 || f == 0) break;
                f = m.states_[f].fail;
            }
            m.states_[v].fail = target;
            // The target is shallower than v, so its own output link is already final.
            m.states_[v].output_link = trie[target].outputs.empty() ? m.states_[target].output_link : target;
            queue.push_back(v);
        }
    }

    for (std::size_t s = 0; s < trie.size(); ++s) {
        auto& children = trie[s].children;
        // The search stops scanning a state's edges at the first byte greater than the one sought,
        // so they must be in ascending order.
        std::sort(children.begin(), children.end());
        State& st = m.states_[s];
        st.first_edge = static_cast<std::uint32_t>(m.edge_bytes_.size());
        st.edge_count = static_cast<std::uint32_t>(children.size());
        for (const auto& [b, to] : children) {
            m.edge_bytes_.push_back(b);
            m.edge_targets_.push_back(to);
        }
        st.first_output = static_cast<std::uint32_t>(m.outputs_.size());
        st.output_count = static_cast<std::uint32_t>(trie[s].outputs.size());
        m.outputs_.insert(m.outputs_.end(), trie[s].outputs.begin(), trie[s].outputs.end());
    }
    // The root's own outputs are empty patterns, which never match.
    m.states_[0].output_count = 0;
    return m;
}

}  // namespace tsr
