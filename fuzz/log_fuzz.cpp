// Log redaction: one line of valid UTF-8 without control bytes comes out of
// any text, and a secret given in any of the known forms never survives,
// whatever stands around it. The page's log events are read without a crash.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/log_text.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace {

void check_one_clean_line(std::string_view in, const std::string& out) {
    tsr::fuzz::check(tsr::is_valid_utf8(out), "the line is valid UTF-8", in);
    for (unsigned char c : out) tsr::fuzz::check(c >= 0x20 && c != 0x7F, "no control byte in the line", out);
}

constexpr std::array<std::string_view, 9> kForms = {
    "Authorization: Bearer @",           R"({"authorization":"Bearer @"})", R"({"access_token":"@","password":"@"})",
    "Access_Token=@",                    "PASSWORD=@",                      "x?refresh_token=@&y=1",
    R"({"Password" : "@"})",             R"(body {\"access_token\":\"@\"})", "[bearer] @",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_one_clean_line(input, tsr::redact_log_text(input, 1200));
    (void)tsr::parse_frontend_events(input);

    // First byte: the form; then a secret of letters and digits; the rest of
    // the input stands on both sides of the form.
    if (size < 2) return 0;
    const std::string_view form = kForms[data[0] % kForms.size()];
    std::string secret = "Zq";
    std::size_t i = 1;
    for (; i < size && secret.size() < 12; ++i) {
        const char c = static_cast<char>(data[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) secret += c;
    }
    if (secret.size() < 6) return 0;
    const std::string_view rest = input.substr(i);
    const std::string_view before = rest.substr(0, rest.size() / 2), after = rest.substr(rest.size() / 2);
    // The secret is only a secret in its form, not where the text around it
    // happens to hold it too.
    if (rest.find(secret) != std::string_view::npos) return 0;
    // The word before the form ends any bearer run of the text before it: by
    // the log's rules a bearer word right after another is itself replaced and
    // lets the next word through.
    std::string text(before);
    text += " . ";
    for (char c : form) {
        if (c == '@')
            text += secret;
        else
            text += c;
    }
    text += ' ';
    text += after;
    const std::string out = tsr::redact_log_text(text, 100000);
    check_one_clean_line(text, out);
    tsr::fuzz::check(out.find(secret) == std::string::npos, "no secret survives", text + "\n-> " + out);
    return 0;
}
