/*
 * Builds the setup wizard's window on GTK 3: a frame made once, whose middle is torn down and
 * rebuilt for each page. open_wizard_window starts GTK and returns the window; show_page then lays
 * out a page, and clicks come back through the caller's handlers. A page with a log leaves
 * pointers that append_log and set_progress use until the next show_page clears them. The widgets
 * belong to the GTK window, and their callbacks hold a bare pointer to the C++ object. The loop in
 * run must be turning for clicks and posted work to be served.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/cairo_shapes_linux.hpp"
#include "platform/wizard_window.hpp"

namespace tsr::platform {

namespace {

// Turns a label that marks its access key with '&' into GTK's form, which marks it with '_'.
// Underscores already in the text are doubled so that GTK shows them as they are: "&Use my_dir"
// becomes "_Use my__dir".
std::string mnemonic(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '_') out += "__";
        else if (c == '&') out += '_';
        else out += c;
    }
    return out;
}

// The wizard's size at 96 DPI; the picture panel is as wide as the classic
// wizard's side bitmap.
constexpr int kWidth = 500;
constexpr int kHeight = 390;
constexpr int kPictureWidth = 164;

// The rules are installed for the whole screen, so each class carries the tsr- prefix to keep them
// off other widgets, such as those of the file chooser.
constexpr const char* kCss =
    ".tsr-page { background: #FAF6F2; color: #22272B; }"
    ".tsr-header { background: #FAF6F2; color: #22272B; padding: 10px 16px; }"
    ".tsr-title { font-size: 12pt; font-weight: bold; }"
    ".tsr-header-title { font-weight: bold; }"
    ".tsr-log { font-size: 90%; }";

// Text scaling as the desktop sets it (Xft.dpi, GDK_DPI_SCALE): the window
// grows with its text, as a dialog laid out in dialog units does.
double text_scale(GtkWidget* widget) {
    // GDK gives -1 when no resolution is set, which counts as a scale of 1. Otherwise 144 DPI
    // gives 1.5, and anything under 96 is held at 1 so that the window does not shrink below its
    // base size.
    const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
    return dpi > 0 ? std::clamp(dpi / 96.0, 1.0, 4.0) : 1.0;
}

// Takes a colour as 0xRRGGBB and scales each byte to cairo's 0 to 1 range: 0x2f7385 gives 47/255,
// 115/255 and 133/255.
void set_rgb(cairo_t* cr, unsigned rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha);
}

// The welcome and finish pages' side picture: the brand's soft colours with
// the product's tile and name.
gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0.80, 0.91, 0.94);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0.98, 0.96, 0.95);
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    // The context holds its own reference to the source pattern, so ours can go as soon as the
    // painting is done.
    cairo_pattern_destroy(bg);
    struct Glow {
        double x, y, r;
        unsigned rgb;
    };
    // Centres are fractions of the width and height, but the radius is a fraction of the width
    // alone, so the glows stay round. At a width of 164 the first one is centred 16.4 from the
    // left with a radius of 114.8.
    for (const Glow& g : {Glow{0.1, 0.85, 0.7, 0x74c8dc}, Glow{1.0, 0.95, 0.6, 0xf19aa6}, Glow{0.9, 0.1, 0.5, 0xb9aaf0}}) {
        cairo_pattern_t* p = cairo_pattern_create_radial(g.x * w, g.y * h, 0, g.x * w, g.y * h, g.r * w);
        cairo_pattern_add_color_stop_rgba(p, 0, ((g.rgb >> 16) & 0xff) / 255.0, ((g.rgb >> 8) & 0xff) / 255.0,
                                          (g.rgb & 0xff) / 255.0, 0.45);
        // The outer stop is fully transparent and a radial gradient continues its last stop
        // outwards, so painting the whole panel leaves it unchanged beyond the radius.
        cairo_pattern_add_color_stop_rgba(p, 1, 1, 1, 1, 0);
        cairo_set_source(cr, p);
        cairo_paint(cr);
        cairo_pattern_destroy(p);
    }

    // The tile's side and left edge follow from the width, its top from the height. At a width of
    // 164 the side is 75.44 and the left edge 44.28, which centres it.
    const double s = w * 0.46, x = (w - s) / 2, y = h * 0.26;
    rounded_rect(cr, x, y, s, s, s * 0.22);
    cairo_pattern_t* tile = cairo_pattern_create_linear(x, y, x + s, y + s);
    cairo_pattern_add_color_stop_rgb(tile, 0, 0.13, 0.62, 0.66);
    cairo_pattern_add_color_stop_rgb(tile, 1, 0.20, 0.22, 0.55);
    cairo_set_source(cr, tile);
    cairo_fill(cr);
    cairo_pattern_destroy(tile);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, s * 0.055);
    const double cx = x + s / 2, base = y + s * 0.68;
    // Cairo's y axis points down, so angles grow clockwise and this sweep from 1.08 to 1.92 pi
    // passes over the top: an arch whose ends sit a little above the base line.
    cairo_arc(cr, cx, base, s * 0.33, M_PI * 1.08, M_PI * 1.92);
    cairo_stroke(cr);
    // Bar lengths as fractions of the tile's side. Each bar is centred on the base line, and (i -
    // 2) puts the third one on the tile's axis with two on either side.
    const double bars[] = {0.11, 0.21, 0.31, 0.21, 0.11};
    for (int i = 0; i < 5; ++i) {
        cairo_move_to(cr, cx + (i - 2) * s * 0.115, base - bars[i] * s / 2);
        cairo_line_to(cr, cx + (i - 2) * s * 0.115, base + bars[i] * s / 2);
    }
    // The five bars are separate subpaths of one path, so a single stroke draws them.
    cairo_stroke(cr);

    // One layout serves both lines of text. The first line's height, nh, has to be measured before
    // the markup is replaced, because the second line is placed below it.
    PangoLayout* name = gtk_widget_create_pango_layout(widget, nullptr);
    pango_layout_set_markup(name, "<span weight='heavy' size='xx-large'>岚音桥</span>", -1);
    int nw = 0, nh = 0;
    pango_layout_get_pixel_size(name, &nw, &nh);
    set_rgb(cr, 0x22272b);
    cairo_move_to(cr, (w - nw) / 2, y + s + s * 0.25);
    pango_cairo_show_layout(cr, name);
    pango_layout_set_markup(name, "<span weight='bold' size='small' letter_spacing='3072'>TESSARIN</span>", -1);
    int bw = 0, bh = 0;
    pango_layout_get_pixel_size(name, &bw, &bh);
    set_rgb(cr, 0x2f7385);
    cairo_move_to(cr, (w - bw) / 2, y + s + s * 0.25 + nh + 2);
    pango_cairo_show_layout(cr, name);
    g_object_unref(name);
    // FALSE lets GTK carry on with its own drawing of the widget.
    return FALSE;
}

// The message boxes' icons, drawn rather than taken from an icon theme,
// which may hold only outlines of them or nothing.
enum class BoxIcon { Stop, Exclamation, Information };

// The icon's enum value travels inside the data pointer itself, so there is nothing to allocate or
// free. Each shape is given in fractions of the shorter side and scales with the text.
gboolean draw_box_icon(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const auto icon = static_cast<BoxIcon>(GPOINTER_TO_INT(data));
    const double s = std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (icon == BoxIcon::Exclamation) {
        cairo_move_to(cr, s / 2, s * 0.06);
        cairo_line_to(cr, s * 0.97, s * 0.92);
        cairo_line_to(cr, s * 0.03, s * 0.92);
        cairo_close_path(cr);
        set_rgb(cr, 0xf2b705);
        // The path is kept after filling so that the darker outline below can follow the same
        // triangle.
        cairo_fill_preserve(cr);
        set_rgb(cr, 0xb78600);
        cairo_set_line_width(cr, s * 0.03);
        cairo_stroke(cr);
        set_rgb(cr, 0x22272b);
        cairo_set_line_width(cr, s * 0.1);
        cairo_move_to(cr, s / 2, s * 0.36);
        cairo_line_to(cr, s / 2, s * 0.6);
        cairo_stroke(cr);
        cairo_arc(cr, s / 2, s * 0.77, s * 0.06, 0, 2 * M_PI);
        cairo_fill(cr);
        return FALSE;
    }
    cairo_arc(cr, s / 2, s / 2, s * 0.46, 0, 2 * M_PI);
    // The two remaining icons share a disc and differ in its colour and in the white sign drawn on
    // it.
    set_rgb(cr, icon == BoxIcon::Stop ? 0xd93025 : 0x2f7385);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.1);
    if (icon == BoxIcon::Stop) {
        cairo_move_to(cr, s * 0.34, s * 0.34);
        cairo_line_to(cr, s * 0.66, s * 0.66);
        cairo_move_to(cr, s * 0.66, s * 0.34);
        cairo_line_to(cr, s * 0.34, s * 0.66);
        cairo_stroke(cr);
    } else {
        cairo_move_to(cr, s / 2, s * 0.44);
        cairo_line_to(cr, s / 2, s * 0.74);
        cairo_stroke(cr);
        cairo_arc(cr, s / 2, s * 0.28, s * 0.06, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    return FALSE;
}

// A label that wraps in whatever width the page gives it and never asks for
// more, so that no page widens the window.
GtkWidget* wrapped_label(const std::string& text) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // Breaking inside a word as a last resort lets a long path without spaces wrap too.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    // One character as the greatest natural width keeps the text from asking for a long line; the
    // horizontal expansion set below then gives the label the room the page has.
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_widget_set_hexpand(l, TRUE);
    return l;
}

// Owns the toplevel window, and through it the widgets the members point at. Signal handlers
// receive this object's address, so it must stay where it is for as long as the window exists.
class GtkWizardWindow final : public WizardWindow {
  public:
    GtkWizardWindow(std::string_view title, Handlers handlers) : handlers_(std::move(handlers)) {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The screen keeps its own reference to the style provider.
        g_object_unref(css);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        // Has to be read before the first call to px, which would otherwise work with the initial
        // scale of 1.
        scale_ = text_scale(window_);
        // The title bar's close button acts as the cancel button and obeys the same enabled state.
        // Returning TRUE stops GTK from destroying the window, which would leave window_ and the
        // other pointers dangling; whether to end is up to the cancel handler.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkWizardWindow*>(self);
                             if (w->cancel_enabled_ && w->handlers_.cancel) w->handlers_.cancel();
                             return TRUE;
                         }),
                         this);
        // A handler connected here runs before the window's own key handling, so key_pressed can
        // claim Enter before the focused widget sees it.
        g_signal_connect(window_, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                             return static_cast<GtkWizardWindow*>(self)->key_pressed(e);
                         }),
                         this);

        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The window cannot be resized by hand, so this request sets its least size: 750 by 585 at
        // a scale of 1.5. Content that needs more still makes it grow.
        gtk_widget_set_size_request(outer, px(kWidth), px(kHeight));
        gtk_container_add(GTK_CONTAINER(window_), outer);

        GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_box_pack_start(GTK_BOX(outer), top, TRUE, TRUE, 0);
        picture_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(picture_, px(kPictureWidth), -1);
        // Excluded from show_all, because show_page calls that on the whole tree and would bring
        // the picture back on pages that hide it. The header box and its rule are excluded for the
        // same reason.
        gtk_widget_set_no_show_all(picture_, TRUE);
        g_signal_connect(picture_, "draw", G_CALLBACK(draw_picture), nullptr);
        gtk_box_pack_start(GTK_BOX(top), picture_, FALSE, FALSE, 0);

        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_hexpand(column, TRUE);
        gtk_box_pack_start(GTK_BOX(top), column, TRUE, TRUE, 0);
        header_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_no_show_all(header_box_, TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(header_box_), "tsr-header");
        header_ = gtk_label_new("");
        gtk_style_context_add_class(gtk_widget_get_style_context(header_), "tsr-header-title");
        gtk_label_set_xalign(GTK_LABEL(header_), 0);
        subheader_ = wrapped_label("");
        gtk_box_pack_start(GTK_BOX(header_box_), header_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(header_box_), subheader_, FALSE, FALSE, 0);
        // A show_all from above stops at header_box_ and does not reach its children, so the two
        // labels are shown here.
        gtk_widget_show(header_);
        gtk_widget_show(subheader_);
        gtk_box_pack_start(GTK_BOX(column), header_box_, FALSE, FALSE, 0);
        header_rule_ = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_no_show_all(header_rule_, TRUE);
        gtk_box_pack_start(GTK_BOX(column), header_rule_, FALSE, FALSE, 0);

        body_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(body_), 16);
        gtk_box_pack_start(GTK_BOX(column), body_, TRUE, TRUE, 0);

        gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(buttons), 10);
        // Packing from the end places the first button furthest right, so the row reads back,
        // next, cancel. The focus and default logic does not depend on this order.
        cancel_ = gtk_button_new_with_mnemonic("取消(_C)");
        next_ = gtk_button_new_with_mnemonic("下一步(_N) >");
        back_ = gtk_button_new_with_mnemonic("< 上一步(_B)");
        gtk_box_pack_end(GTK_BOX(buttons), cancel_, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(buttons), next_, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(buttons), back_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
        connect(cancel_, &Handlers::cancel);
        connect(next_, &Handlers::next);
        connect(back_, &Handlers::back);
        // A widget must be able to be the default before the window accepts it as such. Enter in
        // the folder entry goes to this button.
        gtk_widget_set_can_default(next_, TRUE);
        gtk_window_set_default(GTK_WINDOW(window_), next_);
    }

    ~GtkWizardWindow() override {
        // Destroying the toplevel takes its children along and ends their signals, so no callback
        // can reach this object afterwards. The handlers are still alive at this point, since
        // members go after the destructor's body.
        if (window_) gtk_widget_destroy(window_);
    }

    // Updates the fixed parts of the frame in place and rebuilds the body from nothing, so no
    // choice, text or log carries over from the page before unless the new view holds it.
    void show_page(const WizardPageView& page) override {
        const bool picture = page.picture;
        gtk_widget_set_visible(picture_, picture);
        gtk_label_set_text(GTK_LABEL(header_), page.header.c_str());
        gtk_label_set_text(GTK_LABEL(subheader_), page.subheader.c_str());
        gtk_widget_set_visible(subheader_, !page.subheader.empty());
        // The header strip needs a header text and a page without the side picture; a picture page
        // shows its heading as the title in the body instead.
        gtk_widget_set_visible(header_box_, !page.header.empty() && !picture);
        gtk_widget_set_visible(header_rule_, !page.header.empty() && !picture);
        // The style class goes on the column around the header and body, so that its background
        // reaches the edges and not just the body's inner area. Adding a class that is already
        // there changes nothing.
        GtkStyleContext* body_style = gtk_widget_get_style_context(gtk_widget_get_parent(body_));
        if (picture) gtk_style_context_add_class(body_style, "tsr-page");
        else gtk_style_context_remove_class(body_style, "tsr-page");

        gtk_container_foreach(GTK_CONTAINER(body_), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); }, nullptr);
        // The widgets behind these three pointers have just been destroyed. They stay null unless
        // build_progress sets them again, and append_log and set_progress test them for that.
        log_view_ = nullptr;
        status_ = nullptr;
        bar_ = nullptr;
        GtkWidget* focus = next_;
        if (!page.title.empty()) {
            GtkWidget* t = wrapped_label(page.title);
            gtk_style_context_add_class(gtk_widget_get_style_context(t), "tsr-title");
            gtk_box_pack_start(GTK_BOX(body_), t, FALSE, FALSE, 0);
        }
        if (!page.body.empty()) gtk_box_pack_start(GTK_BOX(body_), wrapped_label(page.body), FALSE, FALSE, 0);
        GSList* group = nullptr;
        for (std::size_t i = 0; i < page.radios.size(); ++i) {
            GtkWidget* r = gtk_radio_button_new_with_mnemonic(group, mnemonic(page.radios[i]).c_str());
            // Joining a button changes the head of the group's list, so the list is fetched anew
            // for the next one.
            group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(r));
            // The state is set before the handler is connected, so the preselection is not
            // reported as a choice. If selected matches no index, the first button stays active,
            // as GTK starts a group that way.
            if (static_cast<int>(i) == page.selected) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r), TRUE);
            g_object_set_data(G_OBJECT(r), "tsr-index", GINT_TO_POINTER(static_cast<int>(i)));
            g_signal_connect(r, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                                 auto* w = static_cast<GtkWizardWindow*>(self);
                                 // A change of choice fires this signal twice, for the button
                                 // going off and for the one coming on. Reporting just the active
                                 // one gives the handler one call with the new index.
                                 if (gtk_toggle_button_get_active(b) && w->handlers_.radio)
                                     w->handlers_.radio(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tsr-index")));
                             }),
                             this);
            gtk_widget_set_margin_start(r, 20);
            gtk_widget_set_halign(r, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(body_), r, FALSE, FALSE, 0);
            if (i == 0 && page.focus == WizardFocus::FirstRadio) focus = r;
        }
        if (page.check_label) {
            GtkWidget* c = gtk_check_button_new_with_label(page.check_label->c_str());
            // Set before connecting, so that showing the page does not count as a click.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), page.checked);
            gtk_widget_set_halign(c, GTK_ALIGN_START);
            g_signal_connect(c, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                                 auto* w = static_cast<GtkWizardWindow*>(self);
                                 if (w->handlers_.check) w->handlers_.check(gtk_toggle_button_get_active(b));
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(body_), c, FALSE, FALSE, 0);
            if (page.focus == WizardFocus::Check) focus = c;
        }
        if (page.folder) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GtkWidget* entry = gtk_entry_new();
            // A small requested width keeps a long path from widening the window; packing with
            // expansion gives the entry the rest of the row, and the tooltip shows the path in
            // full.
            gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
            gtk_entry_set_text(GTK_ENTRY(entry), page.folder_text.c_str());
            // The path is changed through the browse button, not by typing. The entry can still
            // take the focus, and Enter in it presses the default button.
            gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            gtk_widget_set_tooltip_text(entry, page.folder_text.c_str());
            GtkWidget* browse = gtk_button_new_with_mnemonic("浏览(_R)...");
            g_signal_connect(browse, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                                 static_cast<GtkWizardWindow*>(self)->browse();
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(body_), row, FALSE, FALSE, 0);
        }
        if (page.log) build_progress(page);

        // The button was made with a mnemonic and keeps reading underscores that way, so the new
        // label has to pass through the same conversion as the radio labels.
        gtk_button_set_label(GTK_BUTTON(next_), mnemonic(page.next_label).c_str());
        gtk_widget_set_sensitive(back_, page.back_enabled);
        gtk_widget_set_sensitive(next_, page.next_enabled);
        gtk_widget_set_sensitive(cancel_, page.cancel_enabled);
        // Kept beside the button's own state for the window's close handler.
        cancel_enabled_ = page.cancel_enabled;
        gtk_widget_show_all(body_);
        gtk_widget_show(window_);
        // Shows the rest of the frame. The picture, header box and rule keep the visibility chosen
        // above, because they are left out of show_all.
        gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
        // A greyed-out button is no use as the focus, so a page that blocks next, such as one at
        // work, starts on cancel.
        if (focus == next_ && !page.next_enabled) focus = cancel_;
        gtk_widget_grab_focus(focus);
    }

    // Does nothing on a page without a log. Otherwise the line goes to the end of the log and also
    // becomes the status text, if the status label is set.
    void append_log(std::string_view line) override {
        if (!log_view_) return;
        GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_view_));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buf, &end);
        std::string text(line);
        // The break goes before each line but the first, so the log does not end in an empty line:
        // "a" and then "b" gives "a", a break, "b".
        if (gtk_text_buffer_get_char_count(buf) > 0) text.insert(text.begin(), '\n');
        gtk_text_buffer_insert(buf, &end, text.c_str(), -1);
        if (status_) gtk_label_set_text(GTK_LABEL(status_), std::string(line).c_str());
    }

    void set_progress(double fraction) override {
        // Out-of-range values are pulled to the nearest end, so 1.2 shows a full bar. Without a
        // progress page the call has no effect.
        if (bar_) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(fraction, 0.0, 1.0));
    }

    void set_visible(bool visible) override {
        gtk_widget_set_visible(window_, visible);
        if (visible) gtk_window_present(GTK_WINDOW(window_));
    }

    // Shows a modal box and returns the index of the button pressed, counted from 0 in the order
    // they are added. It runs a nested loop, so posted work and other events are still handled
    // before it returns.
    int message_box(BoxKind kind, std::string_view text) override {
        GtkWidget* d = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(d), gtk_window_get_title(GTK_WINDOW(window_)));
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(window_));
        gtk_window_set_modal(GTK_WINDOW(d), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(14));
        gtk_container_set_border_width(GTK_CONTAINER(row), px(14));
        // Both Error and AbortRetryIgnore fall through to the stop sign.
        const BoxIcon icon = kind == BoxKind::Warning    ? BoxIcon::Exclamation
                             : kind == BoxKind::OkCancel ? BoxIcon::Information
                                                         : BoxIcon::Stop;
        GtkWidget* picture = gtk_drawing_area_new();
        gtk_widget_set_size_request(picture, px(32), px(32));
        gtk_widget_set_valign(picture, GTK_ALIGN_START);
        g_signal_connect(picture, "draw", G_CALLBACK(draw_box_icon), GINT_TO_POINTER(static_cast<int>(icon)));
        GtkWidget* label = gtk_label_new(std::string(text).c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_pack_start(GTK_BOX(row), picture, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), row, TRUE, TRUE, 0);
        switch (kind) {
            case BoxKind::Error:
            case BoxKind::Warning: gtk_dialog_add_button(GTK_DIALOG(d), "确定", 0); break;
            case BoxKind::OkCancel:
                gtk_dialog_add_button(GTK_DIALOG(d), "确定", 0);
                gtk_dialog_add_button(GTK_DIALOG(d), "取消", 1);
                break;
            case BoxKind::AbortRetryIgnore:
                gtk_dialog_add_button(GTK_DIALOG(d), "中止(_A)", 0);
                gtk_dialog_add_button(GTK_DIALOG(d), "重试(_R)", 1);
                gtk_dialog_add_button(GTK_DIALOG(d), "忽略(_I)", 2);
                break;
        }
        gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
        gtk_widget_show_all(d);
        int r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        // Closing the box without a button gives a negative GTK response. It counts as cancel (1)
        // for OkCancel and as the first button (0) for the others, which for AbortRetryIgnore
        // means abort.
        if (r < 0) return kind == BoxKind::OkCancel ? 1 : 0;
        return r;
    }

    // quit ends the innermost gtk_main, so it is meant to be called while run is active.
    void run() override { gtk_main(); }
    void quit() override { gtk_main_quit(); }

    void post(std::function<void()> work) override {
        // Always queued: invoking would run the work at once on the calling
        // thread whenever no loop holds the main context yet.
        auto* job = new std::function<void()>(std::move(work));
        // GLib allows sources to be added from other threads, so this is the way for a worker to
        // reach the widgets: the work runs on the thread that runs the loop. Default priority puts
        // it on a level with input events instead of behind redraws, as idle priority would.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

  private:
    // Converts a length at 96 DPI to the current text scale, rounded to the nearest pixel: 164 at
    // 1.25 gives 205.
    int px(int at96) const { return static_cast<int>(std::lround(at96 * scale_)); }

    // The step under way on one line, cut in the middle so that a long path
    // keeps its file name; the bar; and the whole log, wrapped, keeping its
    // newest line in view.
    void build_progress(const WizardPageView& page) {
        // The page's own status comes first, then its last log line, then nothing.
        status_ = gtk_label_new(!page.status.empty()     ? page.status.c_str()
                                : page.log_lines.empty() ? ""
                                                         : page.log_lines.back().c_str());
        gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_xalign(GTK_LABEL(status_), 0);
        // An ellipsized label may be narrower than its text, so it asks for one character and
        // takes what the page offers.
        gtk_label_set_width_chars(GTK_LABEL(status_), 1);
        gtk_label_set_max_width_chars(GTK_LABEL(status_), 1);
        gtk_widget_set_hexpand(status_, TRUE);
        gtk_box_pack_start(GTK_BOX(body_), status_, FALSE, FALSE, 0);
        bar_ = gtk_progress_bar_new();
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(page.progress, 0.0, 1.0));
        gtk_box_pack_start(GTK_BOX(body_), bar_, FALSE, FALSE, 0);

        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // No sideways scrolling: long lines wrap in the view, and just the vertical bar appears
        // when needed.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
        log_view_ = gtk_text_view_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(log_view_), "tsr-log");
        gtk_text_view_set_editable(GTK_TEXT_VIEW(log_view_), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(log_view_), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(log_view_), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(log_view_), 4);
        gtk_container_add(GTK_CONTAINER(scroll), log_view_);
        gtk_box_pack_start(GTK_BOX(body_), scroll, TRUE, TRUE, 0);
        // The view follows its end, as a progress log does: each new line,
        // and each part of the text the view has laid out since, grows the
        // adjustment's range.
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
        // With a range of 900 and a visible height of 200 the value becomes 700, the last full
        // page. The signal reports changes of range or page size, not of position, so setting the
        // value here does not call it again, and scrolling up holds until the log next grows.
        g_signal_connect(adj, "changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                             gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a));
                         }),
                         nullptr);
        GtkWidget* status = status_;
        status_ = nullptr;  // the lines so far do not replace the page's own status
        for (const auto& line : page.log_lines) append_log(line);
        // From here on, lines added while the page is up replace the status text.
        status_ = status;
    }

    // Enter on a check box or a choice goes to the page's default button, as
    // in a dialog, instead of toggling it.
    gboolean key_pressed(GdkEventKey* e) {
        if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter && e->keyval != GDK_KEY_ISO_Enter) return FALSE;
        // Enter with Ctrl, Alt or Shift keeps its usual meaning.
        if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK)) return FALSE;
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
        // Check and radio buttons both derive from GtkToggleButton, so one test covers them. Plain
        // buttons and the entry keep GTK's own handling of Enter.
        if (!focus || !GTK_IS_TOGGLE_BUTTON(focus)) return FALSE;
        if (gtk_widget_is_sensitive(next_)) gtk_widget_activate(next_);
        // The key is claimed even when next is greyed out, so that it does not toggle the choice
        // instead.
        return TRUE;
    }

    // Stores the address of the chosen function inside handlers_, not a copy, so handlers_ must
    // stay in place while the button lives. Whether a function is set is tested at the click, so
    // an empty handler makes the button do nothing.
    void connect(GtkWidget* button, std::function<void()> Handlers::*which) {
        g_object_set_data(G_OBJECT(button), "tsr-which", reinterpret_cast<gpointer>(&(handlers_.*which)));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                             auto* fn = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(b), "tsr-which"));
                             if (fn && *fn) (*fn)();
                         }),
                         nullptr);
    }

    void browse() {
        GtkWidget* d = gtk_file_chooser_dialog_new("选择安装位置", GTK_WINDOW(window_),
                                                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                   "确定", GTK_RESPONSE_ACCEPT, nullptr);
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            // The name may be null when the choice has no local path; it then counts as nothing
            // picked. GTK's string is copied first, since it has to be released with g_free.
            std::string picked = folder ? folder : "";
            g_free(folder);
            // The chooser goes before the handler is called, so that whatever the handler shows is
            // not stuck behind a modal dialog.
            gtk_widget_destroy(d);
            if (!picked.empty() && handlers_.folder_picked) handlers_.folder_picked(picked);
            return;
        }
        gtk_widget_destroy(d);
    }

    Handlers handlers_;
    // Read once in the constructor; a later change of the desktop's text scale does not alter it.
    double scale_ = 1.0;
    GtkWidget* window_ = nullptr;
    GtkWidget* picture_ = nullptr;
    GtkWidget* header_box_ = nullptr;
    GtkWidget* header_rule_ = nullptr;
    GtkWidget* header_ = nullptr;
    GtkWidget* subheader_ = nullptr;
    GtkWidget* body_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* next_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    // This pointer and the next two are set just while a page with a log is showing.
    GtkWidget* log_view_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* bar_ = nullptr;
    bool cancel_enabled_ = true;
};

}  // namespace

// Returns null when GTK cannot open a display, so that the caller can go on without a window. GTK
// is started here, before the constructor makes its first widget.
std::unique_ptr<WizardWindow> open_wizard_window(std::string_view title, WizardWindow::Handlers handlers) {
    // GDK reads this list when it opens the display, so it must be set before gtk_init_check. With
    // X11 alone allowed, a Wayland session needs its X server layer.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkWizardWindow>(title, std::move(handlers));
}

}  // namespace tsr::platform
