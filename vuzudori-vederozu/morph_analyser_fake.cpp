/*
 * Answers from the shared script and logs each text first, so failed calls are recorded too.
 */
#include "common/result.hpp"
#include "vuzudori-vederozu/morph_analyser_fake.hpp"

namespace vuzudori {

tsr::Result<std::vector<MorphToken>> FakeMorphAnalyser::segment(std::string_view text) {
    state_->segmented.emplace_back(text);
    if (text == "!fail") return std::unexpected("scripted failure");
    if (auto it = state_->scripted.find(text); it != state_->scripted.end()) return it->second;
    if (text.empty()) return std::vector<MorphToken>{};
    // Seven columns leave no reading, so kanji in such a text end up unresolved.
    return std::vector<MorphToken>{{0, text.size(), {"名詞", "一般", "*", "*", "*", "*", "*"}}};
}

}  // namespace vuzudori
