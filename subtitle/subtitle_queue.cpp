/*
 * Runs one subtitle lane as two ordered lists: pending entries wait, visible entries are on
 * screen. enqueue_subtitle turns away turns whose final is known, makes room, then updates an
 * entry in place or inserts a new one into pending, and advance_subtitle_queue moves entries
 * across under one of three policies: joined lines, continuity or plain. The caller's FitTest
 * decides whether joined texts fit, and its errors pass straight up. After a draw the caller must
 * run mark_shown_subtitles, since the times it stamps are what later advances wait on;
 * next_queue_deadline then tells when advancing can help. A true result means that what is on
 * screen may have changed.
 */
#include "subtitle/subtitle_queue.hpp"

#include <algorithm>
#include <iterator>

#include <unicode/uchar.h>

#include "common/panic.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

using std::chrono::milliseconds;

// An empty id counts as no id, so two events without ids are never taken for the same turn.
bool has_turn_id(const SubtitleEvent& e) { return e.turn_id && !e.turn_id->empty(); }

// A sequence strictly above `s`; an absent one never is.
bool seq_above(const SubtitleEvent& e, std::uint64_t s) { return e.client_turn_seq && *e.client_turn_seq > s; }

// Compares the id alone and ignores the sequence, so one final closes its turn for later events
// with whatever sequence. Partials of that turn do not count.
template <class Range>
bool find_final_with_turn(const Range& entries, std::string_view turn_id) {
    return std::ranges::any_of(entries, [&](const SubtitleEntry& x) {
        return is_final_subtitle(x.event) && x.event.turn_id && *x.event.turn_id == turn_id;
    });
}

bool pending_same_turn_exists(const SubtitleQueue& q, const SubtitleEvent& e) {
    return std::ranges::any_of(q.pending, [&](const SubtitleEntry& x) { return same_turn_and_seq(x.event, e); });
}

template <class Range>
auto find_same_turn(Range& entries, const SubtitleEvent& e) {
    return std::ranges::find_if(entries, [&](const SubtitleEntry& x) { return same_turn_and_seq(x.event, e); });
}

auto find_pending_same_turn(SubtitleQueue& q, const SubtitleEvent& e) { return find_same_turn(q.pending, e); }

// Would a new entry made from `incoming` remove this one?
bool superseded_by(const SubtitleEvent& entry, const SubtitleEvent& incoming) {
    // Finals are never removed this way. A new partial removes the other partials, whatever their
    // sequence. A final with sequence 5 removes partials with sequence 4, 5 or none but spares 6;
    // a final without a sequence removes them all.
    if (is_final_subtitle(entry)) return false;
    if (!is_final_subtitle(incoming)) return true;
    return !(incoming.client_turn_seq && seq_above(entry, *incoming.client_turn_seq));
}

// The entries that stay keep their order, which both lists depend on.
template <class Range, class Pred>
void remove_entries_if(Range& entries, Pred pred) {
    auto gone = std::remove_if(entries.begin(), entries.end(), pred);
    entries.erase(gone, entries.end());
}

// Picks the partials to remove: all of them for a null reference, otherwise only those with its
// turn and sequence. A reference without a turn id matches nothing. The lambda keeps the pointer,
// so the event must outlive it.
auto unmatched_partial(const SubtitleEvent* reference) {
    return [reference](const SubtitleEntry& x) {
        return !is_final_subtitle(x.event) && (!reference || same_turn_and_seq(x.event, *reference));
    };
}
void retain_unmatched_visible(SubtitleQueue& q, const SubtitleEvent* reference) {
    remove_entries_if(q.visible, unmatched_partial(reference));
}
void retain_unmatched_pending(SubtitleQueue& q, const SubtitleEvent* reference) {
    remove_entries_if(q.pending, unmatched_partial(reference));
}

// Holds the final by reference, so use the predicate before that event is moved away.
auto removed_for_final(const SubtitleEvent& final) {
    return [&final](const SubtitleEntry& x) { return superseded_by(x.event, final); };
}
void retain_visible_for_final(SubtitleQueue& q, const SubtitleEvent& final) {
    remove_entries_if(q.visible, removed_for_final(final));
}
void retain_pending_for_final(SubtitleQueue& q, const SubtitleEvent& final) {
    remove_entries_if(q.pending, removed_for_final(final));
}

void retain_visible_finals(SubtitleQueue& q) { remove_entries_if(q.visible, unmatched_partial(nullptr)); }
void retain_pending_finals(SubtitleQueue& q) { remove_entries_if(q.pending, unmatched_partial(nullptr)); }

std::string_view separator(const SubtitleQueue& q) { return q.joined_lines ? "\n" : " "; }

// Empty text adds no separator either, so an entry that lacks one language leaves no gap in it:
// "a", "" and "b" with a space give "a b".
void append_joined(std::string& out, std::string_view text, std::string_view sep) {
    if (text.empty()) return;
    if (!out.empty()) out += sep;
    out += text;
}

// The joined texts of visible[first, last) and, when given, one more entry.
LaneTexts join_range(const SubtitleQueue& q, std::size_t first, std::size_t last, const SubtitleEntry* extra) {
    LaneTexts t;
    const auto sep = separator(q);
    auto add = [&](const SubtitleEntry& x) {
        append_joined(t.en, x.event.en, sep);
        append_joined(t.zh, x.event.zh, sep);
    };
    for (std::size_t i = first; i < last; ++i) add(q.visible[i]);
    // Lets a caller measure the lane with a waiting entry added before anything is moved.
    if (extra) add(*extra);
    return t;
}

FitAnswer ask(const FitTest& fits, const LaneTexts& t) { return fits(t.en, t.zh); }

// Moves the oldest waiting entry to the end of the screen list. References to the front of pending
// are dead afterwards.
void admit(SubtitleQueue& q, bool& changed) {
    if (q.pending.empty()) panic("a lane queue admitted from an empty waiting list");
    q.visible.push_back(std::move(q.pending.front()));
    q.pending.pop_front();
    changed = true;
}

// Partials count as unshown however often they were drawn, because mark_shown_subtitles stamps
// finals only. A visible partial therefore blocks whoever tests this.
bool any_unshown(const SubtitleQueue& q) {
    return std::ranges::any_of(q.visible, [](const SubtitleEntry& x) { return !x.final_shown_at; });
}
bool any_unshown_final(const SubtitleQueue& q) {
    return std::ranges::any_of(q.visible,
                               [](const SubtitleEntry& x) { return is_final_subtitle(x.event) && !x.final_shown_at; });
}

// Only called once every visible entry has been shown.
Instant latest_shown(const SubtitleQueue& q) {
    // Reads final_shown_at without checking it, which is why callers test any_unshown first.
    Instant latest = Instant::min();
    for (const auto& x : q.visible) latest = std::max(latest, *x.final_shown_at);
    return latest;
}

// The dwell clock goes with the caption, so the next one is timed from its own first showing.
void clear_visible(SubtitleQueue& q, bool& changed) {
    if (!q.visible.empty()) changed = true;
    q.visible.clear();
    q.dwell_clock.reset();
}

// Adds lines below one another, then trims from the top. A line that does not fit gets in only
// after the visible ones have had their minimum time; being unshown itself, it then holds back
// further lines that do not fit until it is drawn.
QueueResult advance_joined_lines(SubtitleQueue& q, Instant now, const FitTest& fits) {
    bool changed = false;
    while (!q.pending.empty()) {
        if (q.visible.empty()) {
            admit(q, changed);
            continue;
        }
        auto fit = TSR_TRY(fits_with_next_pending(q, q.pending.front(), fits));
        if (!fit) {
            // The lane grows past what fits only once its lines have been read.
            if (any_unshown(q) || now < latest_shown(q) + kFinalMinimumDwell) break;
        }
        admit(q, changed);
    }
    while (q.visible.size() >= 2) {
        // Asks about the lines without the oldest, so the lane keeps one line more than fits. If
        // three fit and five are visible, the first goes because four do not fit, then trimming
        // stops at four because the last three do.
        auto fit = TSR_TRY(ask(fits, join_range(q, 1, q.visible.size(), nullptr)));
        const auto& oldest = q.visible.front();
        // The oldest line also stays until it has been shown for the minimum time, even when the
        // rest is too long.
        if (fit || !oldest.final_shown_at || *oldest.final_shown_at + kFinalMinimumDwell > now) break;
        q.visible.erase(q.visible.begin());
        changed = true;
    }
    return changed;
}

// Stops counting at at_most, so a limit of 1 is a cheap test for whether there is one at all.
// decode_utf8_at moves pos on to the next character.
std::size_t meaningful_chars(std::string_view text, std::size_t at_most) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count < at_most;)
        if (is_meaningful_char(decode_utf8_at(text, pos))) ++count;
    return count;
}

// Grows one caption as speech continues and starts a new one at a break. It takes no current time:
// the choice rests on when entries arrived and when the drawn text last changed.
QueueResult advance_continuity(SubtitleQueue& q, const FitTest& fits) {
    bool changed = false;
    while (!q.pending.empty()) {
        if (q.visible.empty()) {
            admit(q, changed);
            continue;
        }
        // A final must be drawn once before something is added or replaces it. A visible partial
        // does not hold the lane here.
        if (any_unshown_final(q)) break;
        const SubtitleEntry& last = q.visible.back();
        const SubtitleEntry& next = q.pending.front();
        // Only two known and different continuity values make a break; an entry without speech
        // data never does.
        const bool speech_breaks =
            last.event.speech && next.event.speech && last.event.speech->continuity != next.event.speech->continuity;
        if (last.event.source != next.event.source || speech_breaks) {
            // This ends the life of the reference last, and admit ends that of next, so neither
            // may be read after this point.
            clear_visible(q, changed);
            admit(q, changed);
            continue;
        }
        // Measures the caption as it stands, without the next entry, to choose how long a pause it
        // survives.
        auto fit = TSR_TRY(ask(fits, join_range(q, 0, q.visible.size(), nullptr)));
        // A caption that has outgrown its space gets a pause limit by its length: 125 ms for each
        // letter or digit last drawn, at least 2000 ms. 10 characters give 1250, raised to 2000;
        // 40 give 5000; the cap of 64 gives 8000.
        const milliseconds window =
            fit ? kSentenceTime
                 : std::max(milliseconds(2000), milliseconds(125) * static_cast<long>(
                                                    meaningful_chars(last.last_drawn_text, 64)));
        // Decides alone only while the caption has no recorded text change; otherwise the pause
        // below overrides it.
        bool keep = fit;
        if (last.text_changed_at) {
            // The next entry may have arrived before the last change was drawn, which would give a
            // negative pause; that counts as zero and so joins.
            const auto gap = std::max(next.first_received_at - *last.text_changed_at, Instant::duration::zero());
            keep = gap <= window;
        }
        if (!keep) clear_visible(q, changed);
        admit(q, changed);
    }
    return changed;
}

// Joins finals while they fit, and otherwise swaps the whole caption once it has been read.
QueueResult advance_plain(SubtitleQueue& q, Instant now, const FitTest& fits) {
    bool changed = false;
    // Text updated in place may have grown, so undrawn entries are measured again. From the first
    // that no longer fits, the tail returns to the front of pending in its old order. The first
    // entry is never sent back, so this cannot empty the lane.
    for (std::size_t v = 1; v < q.visible.size(); ++v) {
        if (q.visible[v].final_shown_at) continue;
        auto fit = TSR_TRY(ask(fits, join_range(q, 0, v + 1, nullptr)));
        if (!fit) {
            auto tail = split_visible_tail(q, v);
            q.pending.insert(q.pending.begin(), std::make_move_iterator(tail.begin()),
                             std::make_move_iterator(tail.end()));
            changed = true;
            break;
        }
    }
    if (q.visible.empty()) {
        q.dwell_clock.reset();
        q.replace_due = false;
    }
    while (!q.pending.empty()) {
        if (q.visible.empty()) {
            admit(q, changed);
            continue;
        }
        // Once the waiting entry is to replace the caption instead of joining it, that decision
        // stands across calls until the swap, and the fit is not asked again.
        if (!q.replace_due) {
            // A caption whose newest final has been up for kSentenceTime takes no more additions,
            // even if they would fit.
            if (q.dwell_clock && now - *q.dwell_clock >= kSentenceTime) {
                q.replace_due = true;
            } else {
                auto fit = TSR_TRY(fits_with_next_pending(q, q.pending.front(), fits));
                if (fit) {
                    admit(q, changed);
                    continue;
                }
                q.replace_due = true;
            }
        }
        // The swap waits until each visible entry has been shown and the newest has had its
        // minimum time. A partial on screen therefore delays it until its final arrives.
        if (any_unshown(q) || now < latest_shown(q) + kFinalMinimumDwell) break;
        clear_visible(q, changed);
        q.replace_due = false;
        admit(q, changed);
    }
    return changed;
}

// The set answers lookups and the list keeps the age order, so both must hold the same ids. The
// caller adds an id only after finding it absent; a duplicate would later trip the panic.
void remember_final_id(SubtitleQueue& q, const std::string& id) {
    q.recent_final_ids.insert(id);
    q.recent_final_order.push_back(id);
    q.recent_final_bytes += id.size();
    while (q.recent_final_order.size() > kMaxRememberedFinalIds || q.recent_final_bytes > kMaxRememberedFinalBytes) {
        const std::string& oldest = q.recent_final_order.front();
        if (q.recent_final_ids.erase(oldest) != 1) panic("a remembered final id went missing");
        // The size must be read before pop_front, which destroys the string that oldest refers to.
        q.recent_final_bytes -= oldest.size();
        q.recent_final_order.pop_front();
    }
}

// Whether the entry stays beside the new event and so counts toward the
// backlog: neither the entry it replaces nor one it removes.
bool stays_beside(const SubtitleEntry& x, const SubtitleEvent& event, bool replaces) {
    if (same_turn_and_seq(x.event, event)) return false;
    // When the event replaces an entry in place, enqueue_subtitle removes no others, so superseded
    // partials still count.
    return replaces || !superseded_by(x.event, event);
}

struct Backlog {
    bool entries = false;  // more than 256 entries would wait or show
    bool bytes = false;    // more than 4 MiB of text
};

Backlog backlog_with(const SubtitleQueue& q, const SubtitleEvent& event, bool replaces) {
    // Starts at 1 for the event itself: with the limit of 256, 255 other entries leave room and
    // 256 do not.
    std::size_t count = 1;
    std::uint64_t bytes = event_text_bytes(event);
    auto add = [&](const SubtitleEntry& x) {
        if (!stays_beside(x, event, replaces)) return;
        bytes += event_text_bytes(x.event);
        // Drawn captions that continuity mode keeps growing cost bytes, not slots.
        if (!(q.continuity_mode && x.final_shown_at)) ++count;
    };
    for (const auto& x : q.visible) add(x);
    for (const auto& x : q.pending) add(x);
    return {count > kMaxQueueEntries, bytes > kMaxQueueTextBytes};
}

// Makes room for the event by letting the oldest lines go. Too many entries:
// the oldest nobody has seen yet, those waiting first. Too much text: the
// oldest on screen first, so a caption that continuity mode keeps growing
// loses its beginning, not the newest speech. One event is at most a pipe
// frame, far below the byte limit, so room is always found. Whether an entry
// on screen went.
bool make_room(SubtitleQueue& q, const SubtitleEvent& event, bool replaces) {
    // Each round drops one entry and counts again. The entry being replaced is never dropped, so
    // what the caller found out about it beforehand still holds.
    bool lost_visible = false;
    while (true) {
        const Backlog over = backlog_with(q, event, replaces);
        if (!over.entries && !over.bytes) return lost_visible;
        // Only an entry that takes a slot frees one.
        auto goes = [&](const SubtitleEntry& x) {
            return stays_beside(x, event, replaces) && (!over.entries || !(q.continuity_mode && x.final_shown_at));
        };
        auto waiting = std::ranges::find_if(q.pending, goes);
        auto shown = std::ranges::find_if(q.visible, goes);
        // Too many entries cost a waiting one first. With only too much text, a waiting one goes
        // only when nothing on screen can.
        const bool take_waiting = waiting != q.pending.end() && (over.entries || shown == q.visible.end());
        if (take_waiting) {
            q.pending.erase(waiting);
            continue;
        }
        if (shown == q.visible.end()) panic("a lane queue found no room for one event");
        q.visible.erase(shown);
        lost_visible = true;
    }
}

}  // namespace

SubtitleQueue make_subtitle_queue(bool joined_lines, bool continuity_mode) {
    SubtitleQueue q;
    q.joined_lines = joined_lines;
    // Joined lines win when both are asked for. Other functions test continuity_mode alone, so the
    // two must not be set together.
    q.continuity_mode = continuity_mode && !joined_lines;
    return q;
}

// Every other kind is treated as a partial throughout the queue.
bool is_final_subtitle(const SubtitleEvent& event) { return event.kind == "subtitle"; }

// Two absent sequences count as equal, but an absent one never equals a present one.
bool same_turn_and_seq(const SubtitleEvent& a, const SubtitleEvent& b) {
    return has_turn_id(a) && has_turn_id(b) && *a.turn_id == *b.turn_id && a.client_turn_seq == b.client_turn_seq;
}

// Letters, including Chinese characters, and numbers count; spaces and punctuation do not. Numbers
// need their own test because ordinary digits are not alphabetic in Unicode.
bool is_meaningful_char(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Counts UTF-8 bytes, not characters: kind "subtitle", source "me", en "hold", zh "守住" and turn id
// "m1" add 8 + 2 + 4 + 6 + 2 = 22. The sequence and speech data are left out.
std::uint64_t event_text_bytes(const SubtitleEvent& e) {
    return e.kind.size() + e.source.size() + e.en.size() + e.zh.size() + e.message.size() +
           (e.state ? e.state->size() : 0) + (e.display_en ? e.display_en->size() : 0) +
           (e.turn_id ? e.turn_id->size() : 0);
}

// Repeats are refused before make_room, so they cannot push anything out. If a fit test fails, the
// error comes after the event was stored and a final's id remembered, so sending that final again
// just returns false.
QueueResult enqueue_subtitle(SubtitleQueue& q, SubtitleEvent event, Instant now, const FitTest& fits) {
    const bool final = is_final_subtitle(event);
    if (has_turn_id(event)) {
        const std::string& id = *event.turn_id;
        // A repeated final, or a partial of a turn whose final came first.
        if (q.recent_final_ids.contains(id) || find_final_with_turn(q.visible, id) ||
            find_final_with_turn(q.pending, id))
            return false;
    }
    const bool in_visible = find_same_turn(q.visible, event) != q.visible.end();
    const bool replaces = in_visible || pending_same_turn_exists(q, event);
    const bool evicted_visible = make_room(q, event, replaces);

    // Must come after the repeat check, or the final would refuse itself, and before the event is
    // moved from below.
    if (final && has_turn_id(event)) remember_final_id(q, *event.turn_id);

    if (in_visible) {
        // Searched again because make_room may have erased entries and shifted the rest.
        auto it = find_same_turn(q.visible, event);
        // first_received_at is left alone, so the wait reported later runs from the first partial
        // of the turn.
        it->received_at = now;
        it->event = std::move(event);
        auto advanced = advance_subtitle_queue(q, now, fits);
        if (!advanced) return advanced;
        // The text on screen was replaced, so this is a change even if no entry moved.
        return true;
    }
    if (replaces) {
        auto it = find_pending_same_turn(q, event);
        it->received_at = now;
        it->event = std::move(event);
        auto advanced = advance_subtitle_queue(q, now, fits);
        if (!advanced) return advanced;
        return evicted_visible || *advanced;
    }

    // Taken after make_room, whose evictions are carried separately in evicted_visible.
    const std::size_t visible_before = q.visible.size();
    if (final) {
        retain_visible_for_final(q, event);
        retain_pending_for_final(q, event);
        if (event.client_turn_seq && !q.visible.empty()) {
            const std::uint64_t s = *event.client_turn_seq;
            // Finds the first later partial on screen. With a final of sequence 5 and a visible
            // partial of 6, the partial goes back to pending, and the insertion below puts 5 in
            // front of it.
            auto later = std::ranges::find_if(
                q.visible, [&](const SubtitleEntry& x) { return !is_final_subtitle(x.event) && seq_above(x.event, s); });
            if (later != q.visible.end()) {
                // A later partial on screen waits again behind this final.
                auto tail = split_visible_tail(q, static_cast<std::size_t>(later - q.visible.begin()));
                q.pending.insert(q.pending.begin(), std::make_move_iterator(tail.begin()),
                                 std::make_move_iterator(tail.end()));
            }
        }
    } else {
        // A new partial leaves no other partial in the lane, on screen or waiting.
        retain_visible_finals(q);
        retain_pending_finals(q);
    }
    const bool lost = evicted_visible || q.visible.size() < visible_before;

    // Goes before the first waiting entry with a higher sequence: 5 into 3, 7, 9 gives 3, 5, 7, 9.
    // Without a sequence, or with no higher one waiting, it goes to the end. Entries without a
    // sequence are passed over.
    auto at = q.pending.end();
    if (event.client_turn_seq) {
        const std::uint64_t s = *event.client_turn_seq;
        at = std::ranges::find_if(q.pending, [&](const SubtitleEntry& x) { return seq_above(x.event, s); });
    }
    SubtitleEntry entry;
    entry.event = std::move(event);
    entry.received_at = now;
    entry.first_received_at = now;
    entry.partial = !final;
    q.pending.insert(at, std::move(entry));

    auto advanced = advance_subtitle_queue(q, now, fits);
    if (!advanced) return advanced;
    return lost || *advanced;
}

QueueResult advance_subtitle_queue(SubtitleQueue& q, Instant now, const FitTest& fits) {
    if (q.joined_lines) return advance_joined_lines(q, now, fits);
    if (q.continuity_mode) return advance_continuity(q, fits);
    return advance_plain(q, now, fits);
}

// Removes one turn's partial, or every partial for a null reference, then advances at once because
// a partial may have been holding the lane.
QueueResult drop_lane_partials(SubtitleQueue& q, const SubtitleEvent* reference, Instant now, const FitTest& fits) {
    const std::size_t before = q.visible.size();
    retain_unmatched_visible(q, reference);
    retain_unmatched_pending(q, reference);
    auto advanced = advance_subtitle_queue(q, now, fits);
    if (!advanced) return advanced;
    return *advanced || q.visible.size() != before;
}

// Call it after a draw. Returns the finals seen for the first time, each reported once because
// final_shown_at is set only here.
std::vector<ShownFinal> mark_shown_subtitles(SubtitleQueue& q, Instant now) {
    std::vector<ShownFinal> shown;
    for (auto& x : q.visible) {
        if (q.continuity_mode) {
            const std::string_view drawn = x.last_drawn_text;
            const std::string_view zh = x.event.zh;
            // The common prefix, whole characters only. A caption drawn again
            // unchanged, as on every frame of a moving theme, is all prefix.
            const bool same = drawn == zh;
            // b ends as the byte offset in zh where the new text begins. Positions are tried on
            // copies, so a differing character stays in the remainder.
            std::size_t a = 0, b = same ? zh.size() : 0;
            while (!same && a < drawn.size() && b < zh.size()) {
                std::size_t a2 = a, b2 = b;
                if (decode_utf8_at(drawn, a2) != decode_utf8_at(zh, b2)) break;
                a = a2;
                b = b2;
            }
            // The first text that is not blank starts the clock; later only new letters or digits
            // restart it. From "守" to "守住" the remainder "住" does, while from "守住" to "守住。" only
            // punctuation is new and the time stays.
            if (!x.text_changed_at && !trim_unicode_white_space(zh).empty())
                x.text_changed_at = now;
            else if (meaningful_chars(zh.substr(b), 1) > 0)
                x.text_changed_at = now;
            if (!same) x.last_drawn_text = x.event.zh;
        }
        if (is_final_subtitle(x.event) && !x.final_shown_at) {
            x.final_shown_at = now;
            const auto waited = std::chrono::duration_cast<milliseconds>(now - x.first_received_at).count();
            // Held between 0 and 120,000 ms, so a wait of 150 s is reported as 120,000.
            shown.push_back({x.event, static_cast<std::uint32_t>(std::clamp<long long>(waited, 0, 120'000))});
        }
    }
    // Only a newly shown final restarts the clock; redrawing the same caption does not.
    if (!shown.empty()) q.dwell_clock = now;
    return shown;
}

// Plays the lane forward without waiting for reading times, marking entries as shown although they
// were not drawn. Finals are appended to shown, and those already collected stay there if a fit
// test fails.
QueueResult skip_unseen_subtitles(SubtitleQueue& q, Instant now, const FitTest& fits,
                                  std::vector<ShownFinal>& shown) {
    bool changed = false;
    while (true) {
        for (auto& x : mark_shown_subtitles(q, now)) shown.push_back(std::move(x));
        // Joined pieces nobody saw leave; the newest stays as the caption.
        if (q.visible.size() > 1 &&
            std::all_of(q.visible.begin(), q.visible.end() - 1, [](const SubtitleEntry& x) { return x.final_shown_at; })) {
            q.visible.erase(q.visible.begin(), q.visible.end() - 1);
            changed = true;
        }
        // After the marking above only a partial can still be unshown, so the lane stops at one or
        // when nothing waits.
        if (q.pending.empty() || any_unshown(q)) return changed;
        // With the screen list empty, the advance has no dwell time to wait for. Each round takes
        // at least one entry from pending, so the loop ends.
        clear_visible(q, changed);
        q.replace_due = false;
        // An empty lane admits at least the front entry.
        auto advanced = advance_subtitle_queue(q, now, fits);
        if (!advanced) return advanced;
        changed = true;
    }
}

// No value means that time alone moves nothing: either no entry waits, or a draw or a new event
// must come first.
std::optional<Instant> next_queue_deadline(const SubtitleQueue& q) {
    if (q.pending.empty() || q.visible.empty()) return std::nullopt;
    if (q.continuity_mode) {
        if (any_unshown_final(q)) return std::nullopt;
        // This is when a final was last shown, so it already lies in the past and the waiting
        // entry is due at once. It may also be unset.
        return q.dwell_clock;
    }
    // A visible partial holds the lane until its final replaces it.
    if (any_unshown(q)) return std::nullopt;
    return latest_shown(q) + kFinalMinimumDwell;
}

// Forgetting the ids lets a turn seen before be accepted again. The two mode flags are kept.
void clear_subtitle_queue(SubtitleQueue& q) {
    q.visible.clear();
    q.pending.clear();
    q.recent_final_ids.clear();
    q.recent_final_order.clear();
    q.recent_final_bytes = 0;
    q.dwell_clock.reset();
    q.replace_due = false;
    q.fit_checked = false;
}

bool final_turn_already_seen(const SubtitleQueue& q, const SubtitleEvent& event) {
    if (!has_turn_id(event)) return false;
    const std::string& id = *event.turn_id;
    // Both lists are searched too, because an old id can drop out of the remembered ones while its
    // final is still in the lane.
    return q.recent_final_ids.contains(id) || find_final_with_turn(q.visible, id) ||
           find_final_with_turn(q.pending, id);
}

std::size_t count_unshown_finals(const SubtitleQueue& q) {
    return static_cast<std::size_t>(std::ranges::count_if(
        q.visible, [](const SubtitleEntry& x) { return is_final_subtitle(x.event) && !x.final_shown_at; }));
}

LaneTexts join_lane_texts(const SubtitleQueue& q) { return join_range(q, 0, q.visible.size(), nullptr); }

std::optional<SubtitleEvent> joined_lane_event(const SubtitleQueue& q) {
    if (q.visible.empty()) return std::nullopt;
    // Everything but the two texts and perhaps the kind comes from the oldest visible entry,
    // including its turn id and source.
    SubtitleEvent e = q.visible.front().event;
    auto texts = join_lane_texts(q);
    e.en = std::move(texts.en);
    e.zh = std::move(texts.zh);
    // One partial among the pieces makes the whole caption a partial.
    if (std::ranges::any_of(q.visible, [](const SubtitleEntry& x) { return !is_final_subtitle(x.event); }))
        e.kind = "subtitle_partial";
    return e;
}

FitAnswer fits_with_next_pending(const SubtitleQueue& q, const SubtitleEntry& next, const FitTest& fits) {
    return ask(fits, join_range(q, 0, q.visible.size(), &next));
}

std::vector<SubtitleEntry> split_visible_tail(SubtitleQueue& q, std::size_t index) {
    // An index past the end gives an empty tail instead of reading out of range.
    index = std::min(index, q.visible.size());
    std::vector<SubtitleEntry> tail(std::make_move_iterator(q.visible.begin() + static_cast<std::ptrdiff_t>(index)),
                                    std::make_move_iterator(q.visible.end()));
    // The entries were moved out above, so only emptied ones are erased here; the order of the two
    // steps matters.
    q.visible.erase(q.visible.begin() + static_cast<std::ptrdiff_t>(index), q.visible.end());
    return tail;
}

}  // namespace tsr
