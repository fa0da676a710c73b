/*
 * Lowercases text through ICU's UTF-16 string, repairing invalid UTF-8 first; the fixed root
 * locale keeps the result independent of the system's language.
 */
#include "common/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace tsr {

std::string unicode_lower(std::string_view text) {
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tsr
