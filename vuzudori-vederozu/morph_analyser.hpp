#pragma once
// The morphological analyser the annotator segments with: MeCab on the IPADIC
// dictionary in the program, a scripted fake in tests.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vuzudori {

struct MorphToken {
    std::size_t start = 0;  // byte range in the analysed text
    std::size_t end = 0;
    // IPADIC's nine columns for dictionary words, fewer for unknown ones.
    std::vector<std::string> features;
};

class MorphAnalyser {
  public:
    virtual ~MorphAnalyser() = default;
    virtual tsr::Result<std::vector<MorphToken>> segment(std::string_view text) = 0;
    // The work area's capacity and the largest size it held since the last
    // call of take_peak_work_size (which clears that figure), in characters.
    virtual std::uint64_t work_capacity() const = 0;
    virtual std::uint64_t take_peak_work_size() = 0;
    virtual void shrink_work_area(std::uint64_t size) = 0;
};

// The dictionary name the annotator asks for; it stands for the IPADIC
// folder chosen at build time.
inline constexpr std::string_view kIpadicName = "embedded://ipadic";

// MeCab with the named dictionary, no user dictionary and no rc file.
tsr::Result<std::unique_ptr<MorphAnalyser>> make_mecab_analyser(std::string_view dictionary);

}  // namespace vuzudori
