#pragma once
// A morphological analyser for tests: answers scripted tokens and keeps a
// work area whose figures the test sets and whose shrinks it records.
#include <functional>
#include <map>
#include <utility>

#include "common/result.hpp"
#include "vuzudori-vederozu/morph_analyser.hpp"

namespace vuzudori {

class FakeMorphAnalyser final : public MorphAnalyser {
  public:
    struct State {
        std::map<std::string, std::vector<MorphToken>, std::less<>> scripted;  // text -> tokens
        std::uint64_t capacity = 0;
        std::uint64_t peak = 0;  // set by the test; taking it clears it
        std::vector<std::uint64_t> shrinks;
        std::vector<std::string> segmented;
    };

    explicit FakeMorphAnalyser(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Unscripted texts come back as one unknown token each (or none when
    // empty); a text "!fail" fails.
    tsr::Result<std::vector<MorphToken>> segment(std::string_view text) override;
    std::uint64_t work_capacity() const override { return state_->capacity; }
    std::uint64_t take_peak_work_size() override { return std::exchange(state_->peak, 0); }
    void shrink_work_area(std::uint64_t size) override {
        state_->shrinks.push_back(size);
        state_->capacity = size;
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vuzudori
