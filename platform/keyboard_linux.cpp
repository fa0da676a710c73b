// X11 key polling. The server's key bitmap (XQueryKeymap) and button state
// are translated to Windows virtual-key codes through one table of keysyms,
// applied to the keyboard mapping once when the display is opened. A press
// that ends between two polls shows in no bitmap; a keyboard that watches
// taps also reads the display's raw press events (XInput 2) for those.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

#include "common/result.hpp"
#include "platform/keyboard.hpp"

namespace tsr::platform {

namespace {

using VkKeysym = std::pair<std::uint8_t, KeySym>;

// Every virtual-key code that a keyboard key can give, with the keysyms that
// stand for it. Generic Shift/Ctrl/Alt list both sides.
std::vector<VkKeysym> vk_keysym_table() {
    std::vector<VkKeysym> t{
        {0x08, XK_BackSpace},   {0x09, XK_Tab},         {0x09, XK_ISO_Left_Tab}, {0x0C, XK_Clear},
        {0x0D, XK_Return},      {0x0D, XK_KP_Enter},    {0x10, XK_Shift_L},      {0x10, XK_Shift_R},
        {0x11, XK_Control_L},   {0x11, XK_Control_R},   {0x12, XK_Alt_L},        {0x12, XK_Alt_R},
        {0x12, XK_ISO_Level3_Shift},                    {0x13, XK_Pause},        {0x14, XK_Caps_Lock},
        {0x1B, XK_Escape},      {0x20, XK_space},       {0x21, XK_Prior},        {0x22, XK_Next},
        {0x23, XK_End},         {0x24, XK_Home},        {0x25, XK_Left},         {0x26, XK_Up},
        {0x27, XK_Right},       {0x28, XK_Down},        {0x29, XK_Select},       {0x2B, XK_Execute},
        {0x2C, XK_Print},       {0x2D, XK_Insert},      {0x2E, XK_Delete},       {0x2F, XK_Help},
        {0x5B, XK_Super_L},     {0x5C, XK_Super_R},     {0x5D, XK_Menu},         {0x6A, XK_KP_Multiply},
        {0x6B, XK_KP_Add},      {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},
        {0x6F, XK_KP_Divide},   {0x90, XK_Num_Lock},    {0x91, XK_Scroll_Lock},  {0xA0, XK_Shift_L},
        {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},   {0xA3, XK_Control_R},    {0xA4, XK_Alt_L},
        {0xA5, XK_Alt_R},       {0xA5, XK_ISO_Level3_Shift},                     {0xBA, XK_semicolon},
        {0xBB, XK_equal},       {0xBC, XK_comma},       {0xBD, XK_minus},        {0xBE, XK_period},
        {0xBF, XK_slash},       {0xC0, XK_grave},       {0xDB, XK_bracketleft},  {0xDC, XK_backslash},
        {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0xE2, XK_less},
    };
    for (int i = 0; i < 10; ++i) {
        t.emplace_back(0x30 + i, XK_0 + i);
        t.emplace_back(0x60 + i, XK_KP_0 + i);
    }
    for (int i = 0; i < 26; ++i) {
        t.emplace_back(0x41 + i, XK_a + i);
        t.emplace_back(0x41 + i, XK_A + i);
    }
    for (int i = 0; i < 24; ++i) t.emplace_back(0x70 + i, XK_F1 + i);
    return t;
}

// Pointer buttons as virtual keys: left, right, middle, back, forward.
constexpr std::array<std::pair<int, std::uint8_t>, 5> kButtons{{{1, 0x01}, {3, 0x02}, {2, 0x04}, {8, 0x05}, {9, 0x06}}};

class X11KeyboardState final : public KeyboardState {
  public:
    X11KeyboardState(Display* dpy, bool watch_taps) : dpy_(dpy) {
        build_keycode_table();
        int event, error;
        if (XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) {
            // 2.1 delivers raw events even while another client holds a grab.
            int major = 2, minor = 2;
            if (XIQueryVersion(dpy_, &major, &minor) == Success && XIGetClientPointer(dpy_, None, &pointer_id_))
                has_xi2_ = true;
        }
        // Raw events reach a client that selects them on the root window
        // whichever window has the focus or a grab.
        if (watch_taps && has_xi2_) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawButtonPress);
            XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
            watching_taps_ = XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1) == Success;
            XSync(dpy_, False);
        }
    }
    ~X11KeyboardState() override { XCloseDisplay(dpy_); }

    KeySnapshot poll() override {
        std::lock_guard g(mu_);
        return read_state();
    }

    KeySnapshot poll_with_taps() override {
        std::lock_guard g(mu_);
        // The state's reply comes after every event the server sent before it.
        KeySnapshot s = read_state();
        if (!watching_taps_) return s;
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_ || !XGetEventData(dpy_, &e.xcookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
            if (e.xcookie.evtype == XI_RawKeyPress && raw->detail >= 0 && raw->detail < 256) {
                for (std::uint8_t vk : vks_of_keycode_[raw->detail]) s.set(vk);
            } else if (e.xcookie.evtype == XI_RawButtonPress) {
                for (auto [button, vk] : kButtons)
                    if (raw->detail == button) s.set(vk);
            }
            XFreeEventData(dpy_, &e.xcookie);
        }
        return s;
    }

  private:
    KeySnapshot read_state() {
        KeySnapshot s;
        char keys[32];
        XQueryKeymap(dpy_, keys);
        for (int kc = 0; kc < 256; ++kc) {
            if (!(static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8)))) continue;
            for (std::uint8_t vk : vks_of_keycode_[kc]) s.set(vk);
        }
        read_buttons(s);
        return s;
    }

    void build_keycode_table() {
        const auto table = vk_keysym_table();
        auto vks_for = [&](KeySym sym) {
            std::vector<std::uint8_t> out;
            for (const auto& [vk, ks] : table)
                if (ks == sym) out.push_back(vk);
            return out;
        };
        int min_kc = 0, max_kc = 0;
        XDisplayKeycodes(dpy_, &min_kc, &max_kc);
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        if (!syms) return;
        for (int kc = min_kc; kc <= max_kc && kc < 256; ++kc) {
            // The unshifted keysym names the key; keypad keys whose unshifted
            // sym is a navigation one are named by their digit, as with Num Lock on.
            const KeySym* row = syms + static_cast<std::ptrdiff_t>(kc - min_kc) * per;
            auto vks = per > 0 ? vks_for(row[0]) : std::vector<std::uint8_t>{};
            if (vks.empty() && per > 1) vks = vks_for(row[1]);
            vks_of_keycode_[kc] = std::move(vks);
        }
        XFree(syms);
    }

    void read_buttons(KeySnapshot& s) {
        Window root = DefaultRootWindow(dpy_), root_ret, child;
        if (has_xi2_) {
            double rx, ry, wx, wy;
            XIButtonState buttons{};
            XIModifierState mods{};
            XIGroupState group{};
            if (XIQueryPointer(dpy_, pointer_id_, root, &root_ret, &child, &rx, &ry, &wx, &wy, &buttons, &mods,
                               &group)) {
                for (auto [button, vk] : kButtons)
                    if (button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button)) s.set(vk);
            }
            if (buttons.mask) XFree(buttons.mask);
            return;
        }
        int rx, ry, wx, wy;
        unsigned int mask = 0;
        if (!XQueryPointer(dpy_, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return;
        if (mask & Button1Mask) s.set(0x01);
        if (mask & Button3Mask) s.set(0x02);
        if (mask & Button2Mask) s.set(0x04);
    }

    Display* dpy_;
    std::mutex mu_;
    std::array<std::vector<std::uint8_t>, 256> vks_of_keycode_;
    int pointer_id_ = 0;
    int xi_opcode_ = 0;
    bool has_xi2_ = false;
    bool watching_taps_ = false;
};

}  // namespace

tsr::Result<std::unique_ptr<KeyboardState>> open_x11_keyboard_state(const char* display_name, bool watch_taps) {
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) {
        const char* name = display_name ? display_name : XDisplayName(nullptr);
        return std::unexpected(std::string("cannot open X display ") + (name && *name ? name : "(none)"));
    }
    return std::make_unique<X11KeyboardState>(dpy, watch_taps);
}

}  // namespace tsr::platform
