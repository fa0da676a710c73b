/*
 * Converts audio endpoint property data between typed values, text and raw bytes. GUID text is
 * parsed into the property keys while the program starts, and variants are built by small
 * factories and read back by converters that switch on the type tag. Strings pass from UTF-8
 * through UTF-16 units to little-endian bytes, with one function for the way back. Failures are
 * returned as values, and the variant converters' errors carry a numeric code.
 */
#include "common/result.hpp"
#include "platform/audio_endpoints.hpp"

#include <cstdio>

namespace tsr::platform::audio {

// Appends the code in hex, as in "Type mismatch. (0x80020005)". Ten characters and the terminator
// fit the 16-byte buffer.
Error make_error(std::uint32_t hr, std::string_view message) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hr);
    return Error{hr, std::string(message) + " (" + code + ")"};
}

namespace {

// Gives 0 to 15 for either letter case, and -1 for anything else.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Meant for the constants below: text that does not parse becomes a default Guid with no error, so
// a typo there goes unreported.
Guid guid_of(std::string_view text) {
    auto g = parse_guid(text);
    return g ? *g : Guid{};
}

}  // namespace

// Takes the bare 36-character form. format_guid adds braces, so its output must lose them before
// it can be parsed here.
tsr::Result<Guid> parse_guid(std::string_view text) {
    // 8-4-4-4-12
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::unexpected("invalid GUID text: expected 8-4-4-4-12 hex digits, got \"" + std::string(text) + "\"");
    std::array<std::uint8_t, 16> bytes{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') continue;
        int v = hex_value(text[i]);
        if (v < 0) return std::unexpected("invalid GUID text: \"" + std::string(text) + "\" has a non-hex digit");
        // Two digits fill one byte, high half first: "A4" makes 0x0A, then 0xA4. Four of the 36
        // characters are known to be dashes, so at most 32 digits arrive and n / 2 never passes
        // 15.
        bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] << 4 | v);
        ++n;
    }
    Guid g;
    // The first three groups are numbers with the most significant byte first, so "A45C254E"
    // becomes 0xA45C254E. The last eight bytes keep their text order.
    g.data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    g.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

// 32 digits, four dashes and two braces make 38 characters, which fit the buffer with the
// terminator. The first two bytes of data4 form the fourth group.
std::string format_guid(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

namespace keys {
// Several keys share a GUID and differ only in the number, such as 14 and 2 here, so a key is
// identified by both parts together. These are set during static initialization; a static
// initializer in another source file must not rely on them being ready.
const PropertyKey kFriendlyName{guid_of("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 14};
const PropertyKey kDeviceDesc{guid_of("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 2};
const PropertyKey kJackSubType{guid_of("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 8};
const PropertyKey kMatchingDeviceId{guid_of("A8B865DD-2E3D-4094-AD97-E593A70C75D6"), 8};
const PropertyKey kParent{guid_of("4340A6C5-93FA-4706-972C-7B648008A5A7"), 8};
const PropertyKey kInstanceId{guid_of("78C34FC8-104A-4ACA-9EA4-524D52996E57"), 256};
const PropertyKey kDevnodeService{guid_of("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 6};
const PropertyKey kDevnodeHardwareIds{guid_of("A45C254E-DF1C-4EFD-8020-67D146A850E0"), 3};
const PropertyKey kListenEnabled{guid_of("24DBB0FC-9311-4B3D-9CF0-18FF155639D4"), 1};
const PropertyKey kListenTarget{guid_of("24DBB0FC-9311-4B3D-9CF0-18FF155639D4"), 0};
}  // namespace keys

const Guid kLineConnectorSubtype = guid_of("DFF21FE3-F70F-11D0-B917-00A0C9223196");

// Each factory sets the type tag and the one field that goes with it. Readers check the tag first,
// so the two must always be set together.
PropVariant PropVariant::of_bool(bool b) {
    PropVariant v;
    v.vt = VarType::Bool;
    v.boolean = b;
    return v;
}
PropVariant PropVariant::of_bstr(std::string s) {
    PropVariant v;
    v.vt = VarType::Bstr;
    v.text = std::move(s);
    return v;
}
PropVariant PropVariant::of_lpwstr(std::string s) {
    PropVariant v;
    v.vt = VarType::Lpwstr;
    v.text = std::move(s);
    return v;
}
PropVariant PropVariant::of_clsid(Guid g) {
    PropVariant v;
    v.vt = VarType::Clsid;
    v.guid = g;
    return v;
}

// Empty gives an empty string, which a caller cannot tell from a stored empty text. Types without
// a case reach the mismatch error after the switch.
Result<std::string> prop_variant_to_text(const PropVariant& v) {
    switch (v.vt) {
        case VarType::Empty: return std::string();
        case VarType::Bstr:
        case VarType::Lpwstr: return v.text;
        case VarType::Bool: return std::string(v.boolean ? "TRUE" : "FALSE");
        case VarType::I4:
        case VarType::UI4: return std::to_string(v.number);
        case VarType::Clsid:
            // A Clsid variant may carry no GUID; that is an error, not a GUID of zeros.
            if (!v.guid) return std::unexpected(make_error(0x80004003, "Invalid pointer"));
            return format_guid(*v.guid);
    }
    return std::unexpected(make_error(0x80020005, "Type mismatch."));
}

// Empty counts as false and any nonzero number as true. Strings are refused, even "TRUE", because
// text is not interpreted.
Result<bool> prop_variant_to_bool(const PropVariant& v) {
    switch (v.vt) {
        case VarType::Empty: return false;
        case VarType::Bool: return v.boolean;
        case VarType::I4:
        case VarType::UI4: return v.number != 0;
        default: return std::unexpected(make_error(0x80020005, "Type mismatch."));
    }
}

// The top bits of the lead byte choose the sequence length. A byte that fits no pattern, or a
// sequence cut off by the end of the text, becomes U+FFFD and advances by one byte, so E2 82 at
// the end gives two of them.
std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < text.size()) {
            // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
            cp = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < text.size()) {
            cp = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < text.size()) {
            cp = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // Values past 16 bits become a surrogate pair: U+1F600 leaves 0xF600, whose upper ten
            // bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Writes the low byte first whatever the machine's byte order, so "A" is 41 00.
std::vector<std::uint8_t> utf16_bytes(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// The terminating zero is part of the result: "ab" gives 6 bytes and empty text gives 2.
std::vector<std::uint8_t> wide_string_bytes(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    units.push_back(0);
    return utf16_bytes(units);
}

// Each item ends with a zero unit and one more ends the list, so "a" and "b" take five units, 10
// bytes.
std::vector<std::uint8_t> wide_list_bytes(const std::vector<std::string>& items) {
    std::u16string units;
    for (const auto& item : items) {
        units += utf8_to_utf16(item);
        units.push_back(0);
    }
    units.push_back(0);
    // An empty list would otherwise be a single zero; this makes it two, 4 bytes.
    if (items.empty()) units.push_back(0);
    return utf16_bytes(units);
}

// Stricter than utf8_to_utf16: one unpaired surrogate rejects the whole text instead of being
// replaced. Zero units are converted like others, so a terminator in the input stays in the
// output.
std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The extra step of i
            // below passes the second half of the pair.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // Pairs are consumed whole above, so a low surrogate seen here has no partner before
            // it.
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // The shift binds tighter than the OR: U+20AC gives E2, then 82 and AC.
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace tsr::platform::audio
