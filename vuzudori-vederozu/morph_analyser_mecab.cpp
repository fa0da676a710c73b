#include <mecab.h>

#include <algorithm>
#include <utility>

#include "common/result.hpp"
#include "common/text.hpp"
#include "vuzudori-vederozu/morph_analyser.hpp"

#ifndef VUZUDORI_IPADIC_DIR
#define VUZUDORI_IPADIC_DIR "/var/lib/mecab/dic/ipadic-utf8"
#endif

namespace vuzudori {
namespace {

std::vector<std::string> split_features(const char* feature) {
    std::vector<std::string> columns;
    std::string_view rest = feature ? feature : "";
    for (;;) {
        const std::size_t comma = rest.find(',');
        columns.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return columns;
}

// One model (the dictionary, loaded once), one tagger and one lattice reused
// from call to call. MeCab does not report its lattice's memory, so the work
// size is the analysed text's length in characters and the capacity is the
// largest size the current lattice has held; shrinking makes a fresh lattice.
class MecabAnalyser final : public MorphAnalyser {
  public:
    MecabAnalyser(MeCab::Model* model, MeCab::Tagger* tagger, MeCab::Lattice* lattice)
        : model_(model), tagger_(tagger), lattice_(lattice) {}
    ~MecabAnalyser() override {
        delete lattice_;
        delete tagger_;
        delete model_;
    }

    tsr::Result<std::vector<MorphToken>> segment(std::string_view text) override {
        const std::uint64_t size = tsr::char_count(text);
        capacity_ = std::max(capacity_, size);
        peak_ = std::max(peak_, size);
        // The lattice points into the text instead of copying it; keep it
        // alive while the nodes are read.
        sentence_.assign(text);
        lattice_->set_sentence(sentence_.data(), sentence_.size());
        if (!tagger_->parse(lattice_)) return std::unexpected(std::string("MeCab: ") + lattice_->what());
        std::vector<MorphToken> tokens;
        for (const MeCab::Node* node = lattice_->bos_node(); node != nullptr; node = node->next) {
            if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE) continue;
            const auto start = static_cast<std::size_t>(node->surface - lattice_->sentence());
            tokens.push_back({start, start + node->length, split_features(node->feature)});
        }
        return tokens;
    }

    std::uint64_t work_capacity() const override { return capacity_; }

    std::uint64_t take_peak_work_size() override { return std::exchange(peak_, 0); }

    void shrink_work_area(std::uint64_t) override {
        MeCab::Lattice* fresh = model_->createLattice();
        if (fresh == nullptr) return;  // keep the old one rather than none
        delete lattice_;
        lattice_ = fresh;
        capacity_ = 0;
    }

  private:
    MeCab::Model* model_;
    MeCab::Tagger* tagger_;
    MeCab::Lattice* lattice_;
    std::string sentence_;
    std::uint64_t capacity_ = 0;
    std::uint64_t peak_ = 0;
};

}  // namespace

tsr::Result<std::unique_ptr<MorphAnalyser>> make_mecab_analyser(std::string_view dictionary) {
    if (dictionary != kIpadicName) return std::unexpected("unknown dictionary " + std::string(dictionary));
    // -r /dev/null: neither /etc/mecabrc nor a user's rc file may choose
    // another dictionary or add a user dictionary.
    const std::string args = std::string("-d ") + VUZUDORI_IPADIC_DIR + " -r /dev/null";
    MeCab::Model* model = MeCab::createModel(args.c_str());
    if (model == nullptr) return std::unexpected(std::string("MeCab: ") + MeCab::getLastError());
    MeCab::Tagger* tagger = model->createTagger();
    MeCab::Lattice* lattice = tagger ? model->createLattice() : nullptr;
    if (tagger == nullptr || lattice == nullptr) {
        delete tagger;
        delete model;
        return std::unexpected(std::string("MeCab: ") + MeCab::getLastError());
    }
    return std::unique_ptr<MorphAnalyser>(new MecabAnalyser(model, tagger, lattice));
}

}  // namespace vuzudori
