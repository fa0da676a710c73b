#pragma once
// A classic set-up wizard window: a header or a picture panel, one page of
// labels, choices, a check box, a folder field or a progress display, and
// the Back / Next / Cancel buttons. It keeps one size for every page (grown
// with the desktop's text scale), draws whatever page it is given and
// reports the clicks; what the pages are is the caller's.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr::platform {

// Which control has the keyboard focus when a page shows.
enum class WizardFocus { Next, Check, FirstRadio };

struct WizardPageView {
    std::string header;
    std::string subheader;
    std::string title;  // large title beside the picture panel (welcome and finish pages)
    bool picture = false;  // the picture panel down the left side
    std::string body;
    std::vector<std::string> radios;
    int selected = 0;
    std::optional<std::string> check_label;
    bool checked = false;
    bool folder = false;
    std::string folder_text;
    bool log = false;  // the progress display: the current step, a bar and the log
    std::vector<std::string> log_lines;
    double progress = 0;  // 0 to 1
    std::string status;   // over the bar; the newest log line when empty
    std::string next_label = "下一步(&N) >";  // "&" marks the access key
    bool back_enabled = false;
    bool next_enabled = true;
    bool cancel_enabled = true;
    WizardFocus focus = WizardFocus::Next;
};

enum class BoxKind {
    Error,             // OK, stop icon
    Warning,           // OK, exclamation icon
    OkCancel,          // 0 = OK, 1 = Cancel; information icon
    AbortRetryIgnore,  // 0 = abort, 1 = retry, 2 = ignore; stop icon
};

class WizardWindow {
  public:
    struct Handlers {
        std::function<void()> next;
        std::function<void()> back;
        std::function<void()> cancel;  // also the window's close button
        std::function<void(int)> radio;
        std::function<void(bool)> check;
        std::function<void(std::string)> folder_picked;
    };

    virtual ~WizardWindow() = default;
    // Main thread only.
    virtual void show_page(const WizardPageView& page) = 0;
    // The progress display; nothing without one on the page.
    virtual void append_log(std::string_view line) = 0;
    virtual void set_progress(double fraction) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual int message_box(BoxKind kind, std::string_view text) = 0;
    // Runs the main loop until quit().
    virtual void run() = 0;
    virtual void quit() = 0;
    // From any thread: `work` runs on the main thread.
    virtual void post(std::function<void()> work) = 0;
};

// nullptr when there is no display.
std::unique_ptr<WizardWindow> open_wizard_window(std::string_view title, WizardWindow::Handlers handlers);

}  // namespace tsr::platform
