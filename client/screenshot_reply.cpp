// The service's reply to a chat screenshot, read by its exact form.
#include "client/screenshot_translation.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Reads the reply straight from the parser's events and stops at the first
// thing out of place: a key not in the form, a repeated key, a value of the
// wrong kind, or one item too many.
class ReplyReader final : public nlohmann::json_sax<json> {
  public:
    // Meaningful only once `complete` is true; a parse stopped halfway can leave some items
    // behind.
    std::string request_id;
    std::vector<ScreenshotItem> items;
    bool complete = false;

    // Null is allowed for the sender alone and leaves it unset, just as omitting the key does.
    bool null() override {
        if (at_ != At::Sender) return false;
        item_.sender.reset();
        at_ = At::ItemKey;
        return true;
    }
    // Returning false from an event stops the parser. The form has no place for booleans, numbers
    // or binary data.
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool string(string_t& s) override {
        switch (at_) {
            case At::RequestId: request_id = std::move(s); at_ = At::TopKey; return true;
            case At::Sender: item_.sender = std::move(s); at_ = At::ItemKey; return true;
            case At::Translation: item_.translation = std::move(s); at_ = At::ItemKey; return true;
            default: return false;
        }
    }
    // The outer object is accepted once, and others only inside the items array. An object beyond
    // kScreenshotMaxItems is refused as it opens, before its content is read.
    bool start_object(std::size_t) override {
        if (at_ == At::Top) {
            at_ = At::TopKey;
            return true;
        }
        if (at_ != At::ItemOrEnd || items.size() >= kScreenshotMaxItems) return false;
        // The previous item was moved into the list, so the item and its flags start afresh.
        item_ = {};
        has_sender_ = has_translation_ = false;
        at_ = At::ItemKey;
        return true;
    }
    bool key(string_t& k) override {
        if (at_ == At::TopKey) {
            // The comma expression marks the key as seen, moves to the state that awaits its value
            // and returns true. A second request_id finds the flag set and ends in the false
            // below.
            if (k == "request_id" && !has_id_) return has_id_ = true, at_ = At::RequestId, true;
            if (k == "items" && !has_items_) return has_items_ = true, at_ = At::Items, true;
            return false;
        }
        if (at_ == At::ItemKey) {
            if (k == "sender" && !has_sender_) return has_sender_ = true, at_ = At::Sender, true;
            if (k == "translation" && !has_translation_) return has_translation_ = true, at_ = At::Translation, true;
        }
        return false;
    }
    // Closes either the whole reply, which needs both keys in whichever order, or one item, which
    // needs a translation but no sender.
    bool end_object() override {
        if (at_ == At::TopKey && has_id_ && has_items_) {
            at_ = At::Done;
            complete = true;
            return true;
        }
        if (at_ != At::ItemKey || !has_translation_) return false;
        items.push_back(std::move(item_));
        at_ = At::ItemOrEnd;
        return true;
    }
    bool start_array(std::size_t) override {
        if (at_ != At::Items) return false;
        at_ = At::ItemOrEnd;
        return true;
    }
    bool end_array() override {
        if (at_ != At::ItemOrEnd) return false;
        at_ = At::TopKey;
        return true;
    }
    // Makes malformed JSON end as a false result from sax_parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    // Names what may come next. A reply with one item goes Top, TopKey, RequestId, TopKey, Items,
    // ItemOrEnd, ItemKey, Translation, ItemKey, ItemOrEnd, TopKey, Done.
    enum class At { Top, TopKey, RequestId, Items, ItemOrEnd, ItemKey, Sender, Translation, Done };
    At at_ = At::Top;
    bool has_id_ = false, has_items_ = false, has_sender_ = false, has_translation_ = false;
    ScreenshotItem item_;
};

}  // namespace

// One bad item refuses the whole reply. An empty items array is a valid answer and gives an empty
// list, not nullopt.
std::optional<std::vector<ScreenshotItem>> read_screenshot_reply(std::string_view body, std::string_view request_id) {
    // The parser takes a NUL byte as the end of its input, so whatever followed it would go
    // unread.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    ReplyReader reader;
    bool parsed = false;
    try {
        // The last argument is strict mode: text after the closing brace fails the parse.
        parsed = json::sax_parse(body, &reader, json::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed || !reader.complete || reader.request_id != request_id) return std::nullopt;
    for (const auto& item : reader.items) {
        // A translation of white space alone counts as empty.
        if (trim_unicode_white_space(item.translation).empty() ||
            char_count(item.translation) > kScreenshotMaxTranslationChars)
            return std::nullopt;
        if (item.sender && char_count(*item.sender) > kScreenshotMaxSenderChars) return std::nullopt;
    }
    // The move is needed to avoid a copy, since a member isn't moved implicitly on return.
    return std::move(reader.items);
}

}  // namespace tsr
