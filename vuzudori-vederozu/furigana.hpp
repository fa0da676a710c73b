#pragma once
// The Japanese reading annotator: segments a line with the morphological
// analyser, reads numbers with their counters through the numeral reader,
// places every other word's dictionary reading on its kanji and writes the
// line with each reading in full-width parentheses after its kanji.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vuzudori-vederozu/annotation.hpp"
#include "vuzudori-vederozu/morph_analyser.hpp"

namespace vuzudori {

class FuriganaAnalyzer {
  public:
    // Loads the built-in IPADIC dictionary through MeCab.
    static tsr::Result<std::unique_ptr<FuriganaAnalyzer>> create();

    explicit FuriganaAnalyzer(std::unique_ptr<MorphAnalyser> analyser) : analyser_(std::move(analyser)) {}

    // One caller at a time: it reuses the work area and its scratch buffers.
    tsr::Result<ReadingAnnotation> annotate(std::string_view text);

  private:
    void trim_check();

    std::unique_ptr<MorphAnalyser> analyser_;
    std::string analysed_;               // scratch: the text with full-width digits
    std::vector<std::size_t> offsets_;   // scratch: input offset of each analysed byte
    std::uint64_t peak_work_size_ = 0;
    std::uint32_t calls_since_check_ = 0;
};

}  // namespace vuzudori
