/*
 * Turns uplink items into messages to send, grouping encoded audio into numbered segments.
 * handle() is the entry point: a speech start or the first audio opens a segment, audio goes
 * through an encoder made on demand, and a commit or an abort closes it. Control messages are
 * tagged with the segment's id so they can be matched to its packets. Turn numbers are compared
 * with the latest ones seen, which filters out repeated and late items. With segments switched
 * off, items are simply encoded one by one.
 */
#include "client/translator/opus_uplink.hpp"

#include "common/json.hpp"
#include "common/overloaded.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

using namespace std::chrono_literals;
constexpr auto kFlushDelay = 100ms;

UplinkMessage binary(const audio_uplink::Packet& p) {
    return {UplinkMessage::Kind::Binary, std::string(p.begin(), p.end())};
}

}  // namespace

tsr::Result<void> OpusUplink::open_segment() {
    if (next_id_ < 1) return std::unexpected("audio_segment_exhausted");
    segment_id_ = static_cast<std::uint64_t>(next_id_);
    // Past the last id the counter goes negative and the next open refuses.
    next_id_ = next_id_ == INT64_MAX ? -1 : next_id_ + 1;
    open_ = true;
    return {};
}

// Clears what belongs to one segment. The id counter and the latest started and committed turns
// stay, because numbering and duplicate checks run across segments.
void OpusUplink::close_segment() {
    open_ = false;
    sent_anything_ = false;
    encoder_.reset();
    generation_.reset();
    deadline_.reset();
    discard_ = false;
}

// Encodes the item as usual, then parses the text back to add the id. Anything that is not a JSON
// object in a text message is refused.
tsr::Result<UplinkMessage> OpusUplink::tag(const UplinkItem& item, const PttCommitTracker* tracker,
                                                          Instant now) const {
    if (!open_) return std::unexpected("missing_audio_segment");
    UplinkMessage m = encode_uplink_item(item, tracker, now);
    if (m.kind != UplinkMessage::Kind::Text) return std::unexpected("invalid_audio_control");
    auto v = read_json(m.data);
    if (!v || !v->is_object()) return std::unexpected("invalid_audio_control");
    (*v)["audio_segment_id"] = segment_id_;
    return UplinkMessage{UplinkMessage::Kind::Text, v->dump()};
}

OpusUplink::Messages OpusUplink::abort_segment() {
    Messages out;
    // A clear is sent just when part of the segment has already gone out; otherwise there is
    // nothing to take back.
    if (open_ && sent_anything_) {
        json clear = {{"audio_segment_id", segment_id_}, {"type", "input_audio_buffer.clear"}};
        out.push_back({UplinkMessage::Kind::Text, clear.dump()});
    }
    close_segment();
    return out;
}

// The encoder's last packets come before the tagged commit, so the commit follows the audio it
// covers. The tag needs the segment still open, so closing comes last.
tsr::Result<OpusUplink::Messages> OpusUplink::commit_segment(const UplinkItem& commit,
                                                                             const PttCommitTracker* tracker,
                                                                             Instant now) {
    if (!open_) return Messages{};
    if (!encoder_) return abort_segment();  // the segment carried no audio
    auto packets = TSR_TRY(encoder_->finish());
    Messages out;
    for (const auto& p : packets) out.push_back(binary(p));
    auto tagged = TSR_TRY(tag(commit, tracker, now));
    out.push_back(std::move(tagged));
    close_segment();
    return out;
}

OpusUplink::Messages OpusUplink::flush_pending_frames() {
    Messages out;
    if (!encoder_) {
        deadline_.reset();
        return out;
    }
    if (auto p = encoder_->flush_pending()) {
        out.push_back(binary(*p));
        sent_anything_ = true;
    }
    // Samples still buffered in the encoder keep the deadline running after the frames have been
    // flushed.
    if (encoder_->buffered_samples() == 0) deadline_.reset();
    return out;
}

tsr::Result<OpusUplink::Messages> OpusUplink::handle(const UplinkItem& item,
                                                                     const PttCommitTracker* tracker,
                                                                     Instant last_captured, Instant now) {
    if (!uses_opus_segments_) return Messages{encode_uplink_item(item, tracker, now)};
    using R = tsr::Result<Messages>;
    return std::visit(
        Overloaded{
            [&](const uplink::SpeechStarted& s) -> R {
                // With turn 5 as the latest, a start for 5 or 4 yields nothing and 6 opens a new
                // segment.
                if (s.client_turn_seq <= latest_started_) return Messages{};
                close_segment();  // an unfinished segment goes silently
                TSR_TRY(open_segment());
                // Has to follow close_segment(), which empties it.
                generation_ = s.client_turn_seq;
                latest_started_ = s.client_turn_seq;
                // The start message itself counts as sent, so a later abort sends a clear even if
                // no audio followed.
                sent_anything_ = true;
                auto tagged = TSR_TRY(tag(item, tracker, now));
                return Messages{std::move(tagged)};
            },
            [&](const uplink::TurnTiming& t) -> R {
                if (open_ && generation_ == t.client_turn_seq) {
                    auto tagged = TSR_TRY(tag(item, tracker, now));
                    return Messages{std::move(tagged)};
                }
                // A turn not yet started is an error, while timing for an older or closed turn is
                // quietly dropped.
                if (t.client_turn_seq > latest_started_) return std::unexpected("audio_generation_mismatch");
                return Messages{};
            },
            [&](const uplink::Audio& a) -> R {
                if (discard_) return Messages{};
                // Audio without a speech start gets a segment too, but generation_ stays empty, so
                // items matched by turn do not touch it; a Commit, a Clear or the next speech
                // start ends it.
                if (!open_) {
                    TSR_TRY(open_segment());
                }
                if (!encoder_) {
                    auto e = TSR_TRY(audio_uplink::UplinkEncoder::create(segment_id_));
                    encoder_.emplace(std::move(e));
                }
                auto packets = TSR_TRY(encoder_->push_pcm(a.pcm));
                Messages out;
                for (const auto& p : packets) out.push_back(binary(p));
                sent_anything_ = sent_anything_ || !packets.empty();
                if (encoder_->pending_frames() > 0 || encoder_->buffered_samples() > 0) {
                    // Set once and not moved by later audio, so a steady stream cannot put off the
                    // flush. If the first leftover was captured at 0 ms, a call at 80 ms holds its
                    // pending frames and one at 120 ms sends them.
                    if (!deadline_) deadline_ = last_captured + kFlushDelay;
                    if (encoder_->pending_frames() > 0 && now >= *deadline_) {
                        auto flushed = flush_pending_frames();
                        out.insert(out.end(), flushed.begin(), flushed.end());
                    }
                } else {
                    deadline_.reset();
                }
                return out;
            },
            [&](const uplink::Commit& c) -> R {
                if (c.client_turn_seq <= latest_committed_) return Messages{};
                if (discard_) {
                    discard_ = false;
                    latest_committed_ = c.client_turn_seq;
                    return Messages{};
                }
                auto r = commit_segment(item, tracker, now);
                // A failed commit is not recorded, so the same turn can be committed again without
                // being taken for a duplicate.
                if (r) latest_committed_ = c.client_turn_seq;
                return r;
            },
            [&](const uplink::PttCommit& p) -> R {
                // The commit of a discarded turn ends the discarding and sends nothing, as its
                // audio was dropped.
                if (discard_ && p.client_turn_seq == latest_started_) {
                    discard_ = false;
                    return Messages{};
                }
                if (open_ && generation_ == p.client_turn_seq) return commit_segment(item, tracker, now);
                if (p.client_turn_seq > latest_started_) return std::unexpected("audio_generation_mismatch");
                return Messages{};
            },
            [&](const uplink::NoAudio& n) -> R {
                // Ending the discard and aborting the segment are separate checks, and one item
                // may do both.
                if (discard_ && n.client_turn_seq == latest_started_) discard_ = false;
                if (open_ && generation_ == n.client_turn_seq) return abort_segment();
                return Messages{};
            },
            [&](const uplink::Clear&) -> R { return abort_segment(); },
            [&](const auto&) -> R { return std::unexpected("invalid_audio_event"); },
        },
        item);
}

}  // namespace tsr
