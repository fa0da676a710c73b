/*
 * Screens what the client passes to the desktop's clipboard and browser. Text is cleaned and an
 * address matched by its prefix before the given callback runs, so refused input reaches neither
 * callback and comes back as a fixed error text.
 */
#include "client/desktop_links.hpp"

#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

tsr::Result<std::string> clipboard_text(std::string_view text) {
    std::string out;
    for (char c : trim_unicode_white_space(text))
        if (c != '\0') out += c;
    // Tested after the loop, so text made of NULs alone is refused too.
    if (out.empty()) return std::unexpected(std::string(kNothingToCopy));
    return out;
}

tsr::Result<void> copy_text_to_clipboard(std::string_view text, const ClipboardWriter& write) {
    auto cleaned = TSR_TRY(clipboard_text(text));
    return write(cleaned);
}

bool is_browser_address(std::string_view address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

tsr::Result<void> open_url_in_browser(std::string_view address, const ShellOpener& open) {
    if (!is_browser_address(address)) return std::unexpected(std::string(kBadLink));
    TSR_TRY_PREFIXED(kOpenLinkFailed, open(address, ""));
    return {};
}

}  // namespace tsr
