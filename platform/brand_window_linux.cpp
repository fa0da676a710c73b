/*
 * Shows one fixed-size GTK 3 window whose whole content is painted by hand, and turns GTK signals
 * into calls of the caller's handlers. The caller opens the window, passes a view with show() and
 * then blocks in run(), which returns once the GTK window is destroyed. show() keeps a copy of the
 * view, and painting, hit tests and tooltips all read that copy, so what is drawn and what reacts
 * to a click use the same rectangles. The close glyph, the window manager and SIGTERM meet in one
 * close request, which the handlers may turn down. A timer and a signal source hold a bare pointer
 * to the window object and live until its destructor removes them.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <csignal>
#include <cmath>
#include <string>

#include "platform/brand_window.hpp"
#include "platform/cairo_shapes_linux.hpp"

namespace tsr::platform {

namespace {

// The glyph boxes, glows and text positions below are plain pixel numbers for this size. Only the
// inset and the corner radius in draw() are computed from the width, so another size means going
// through the other positions by hand.
constexpr int kWidth = 600;
constexpr int kHeight = 420;
// A CJK face through fontconfig; the Latin fallback follows it.
constexpr const char* kFontFamily = "Noto Sans CJK SC, Noto Sans, sans-serif";

// Channels run from 0 to 1, as cairo takes them; the default is black.
struct Colour {
    double r = 0, g = 0, b = 0;
};

// Takes "#rrggbb" only: another length or a missing "#" gives black. "#74c8dc" is read as 0x74,
// 0xc8 and 0xdc, that is 116, 200 and 220, which gives about 0.45, 0.78 and 0.86. The digits must
// be hexadecimal, since std::stoi throws when it finds no number to read.
Colour parse_colour(std::string_view hex) {
    if (hex.size() != 7 || hex[0] != '#') return {};
    auto part = [&](std::size_t at) { return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16) / 255.0; };
    return {part(1), part(3), part(5)};
}

void set_colour(cairo_t* cr, std::string_view hex, double alpha = 1.0) {
    Colour c = parse_colour(hex);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Wraps the text to width w and clips it to the box, so text that needs more height than h loses
// its lower lines instead of running into its neighbours.
void draw_text(cairo_t* cr, std::string_view text, double x, double y, double w, double h, double size, bool bold,
               std::string_view colour, bool centred, bool underline = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kFontFamily);
    // An absolute size is in pixels rather than points, so the text keeps its proportion to the
    // fixed layout whatever the screen's DPI setting. Pango counts in units of PANGO_SCALE (1024),
    // so 12 pixels become 12288.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    if (underline) {
        PangoAttrList* attrs = pango_attr_list_new();
        // The list takes ownership of the attribute and the layout holds its own reference to the
        // list, so only the list is released here.
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    // The copy supplies the terminating zero that a string_view need not have and that the length
    // -1 relies on.
    pango_layout_set_text(layout, std::string(text).c_str(), -1);
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    int lw = 0, lh = 0;
    // The height is known only now that font, text and width are set. With y 300, h 22 and a text
    // 16 pixels high, the text starts at 300 + (22 - 16) / 2 = 303.
    pango_layout_get_pixel_size(layout, &lw, &lh);
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    set_colour(cr, colour);
    // One line sits in the middle of its box; longer text starts at the top.
    double top = lh < h ? y + (h - lh) / 2.0 : y;
    cairo_move_to(cr, x, top);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

// One line whatever its length, as a text box shows it: cut in the middle so
// that both the start and the last folder of a path stay in sight.
void draw_one_line(cairo_t* cr, const BrandTextBox& box) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kFontFamily);
    pango_font_description_set_absolute_size(font, box.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // Line breaks inside the text are shown as characters instead of starting a new paragraph, so
    // the result stays on one line.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, box.text.c_str(), -1);
    // Pango shortens only against a set width; without one the ellipsis mode on the next line
    // would have no effect.
    pango_layout_set_width(layout, box.width * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    set_colour(cr, box.colour);
    cairo_move_to(cr, box.x, box.y + (box.height - lh) / 2.0);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

// The right and bottom edges do not belong to the box: x 542 with width 34 covers 542 up to but
// not including 576, so boxes that touch never both claim a point.
bool inside(double px, double py, int x, int y, int w, int h) { return px >= x && px < x + w && py >= y && py < y + h; }

// A fixed hit box in window pixels. draw() places the strokes of the glyph relative to x and y, so
// moving a box moves its picture too.
struct GlyphButton {
    const char* id;
    int x, y, w, h;
};
constexpr GlyphButton kMinimise{kBrandMinimiseId, 506, 24, 34, 28};
constexpr GlyphButton kClose{kBrandCloseId, 542, 24, 34, 28};

class GtkBrandWindow final : public BrandWindow {
  public:
    // Builds the window without showing it; run() does that. The signal handlers, the timer and
    // the SIGTERM source all receive this as a raw pointer, so the object must stay at its address
    // until it is destroyed.
    GtkBrandWindow(std::string_view title, std::string icon_png, int tick_ms, Handlers handlers)
        : title_(title), handlers_(std::move(handlers)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
        // A window that cannot be resized takes the size its content asks for, so the request is
        // what holds it at the layout's size.
        gtk_widget_set_size_request(window_, kWidth, kHeight);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        // Keeps GTK from painting the theme's background behind the card.
        gtk_widget_set_app_paintable(window_, TRUE);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
            rgba && gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
            // The visual has to be chosen before the window is realised. The choice is made once,
            // and draw() follows it through transparent_ for the life of the window.
            gtk_widget_set_visual(window_, rgba);
            transparent_ = true;
        }
        if (!icon_png.empty()) icon_ = cairo_image_surface_create_from_png(icon_png.c_str());
        // Cairo reports an unreadable file through an error surface, not a null pointer. That
        // surface is released and replaced by nullptr, so the drawing code needs to test only the
        // pointer.
        if (icon_ && cairo_surface_status(icon_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(icon_);
            icon_ = nullptr;
        }
        if (!icon_png.empty()) {
            if (GdkPixbuf* pb = gdk_pixbuf_new_from_file(icon_png.c_str(), nullptr)) {
                gtk_window_set_icon(GTK_WINDOW(window_), pb);
                // The window keeps its own reference to the picture.
                g_object_unref(pb);
            }
        }

        area_ = gtk_drawing_area_new();
        gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        gtk_widget_set_has_tooltip(area_, TRUE);
        // The plus sign turns the lambda into a plain function pointer, which the cast inside
        // G_CALLBACK needs; the same holds for the handlers below.
        g_signal_connect(area_, "query-tooltip",
                         G_CALLBACK(+[](GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tip, gpointer self) -> gboolean {
                             return static_cast<GtkBrandWindow*>(self)->tooltip(x, y, tip);
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), area_);
        g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                             static_cast<GtkBrandWindow*>(self)->draw(cr);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(area_, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                             return static_cast<GtkBrandWindow*>(self)->pressed(e);
                         }),
                         this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkBrandWindow*>(self)->request_close();
                             // TRUE stops GTK's default answer, which would destroy the window
                             // even when close_requested has said no.
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* me = static_cast<GtkBrandWindow*>(self);
                             // Runs inside gtk_widget_destroy, whether close() or the destructor
                             // called it. Clearing the pointer turns later calls of close(), run()
                             // and request_close() into no-ops, and quitting the main loop lets
                             // run() return.
                             me->window_ = nullptr;
                             me->running_ = false;
                             gtk_main_quit();
                         }),
                         this);
        g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* me = static_cast<GtkBrandWindow*>(self);
                             // A window can be mapped more than once, for instance after it was
                             // minimised, so the flag keeps the handler to the first time. It also
                             // holds back tick and activated until then.
                             if (!me->shown_) {
                                 me->shown_ = true;
                                 if (me->handlers_.shown) me->handlers_.shown();
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* me = static_cast<GtkBrandWindow*>(self);
                             if (me->shown_ && me->handlers_.activated) me->handlers_.activated();
                             // FALSE lets GTK go on with its own focus handling.
                             return FALSE;
                         }),
                         this);
        tick_ = g_timeout_add(static_cast<guint>(tick_ms), +[](gpointer self) -> gboolean {
            auto* me = static_cast<GtkBrandWindow*>(self);
            if (me->shown_ && me->handlers_.tick) me->handlers_.tick();
            // Keeps the source alive, so the id in tick_ stays valid for the destructor to remove.
            return G_SOURCE_CONTINUE;
        }, this);
        // Ending the window by signal is a close request, so the window can
        // still leave the worker its folder.
        term_ = g_unix_signal_add(SIGTERM, +[](gpointer self) -> gboolean {
            // GLib delivers the signal from the main loop and not from within a signal handler, so
            // calling GTK and the caller's code is allowed here.
            static_cast<GtkBrandWindow*>(self)->request_close();
            return G_SOURCE_CONTINUE;
        }, this);
    }

    // The sources go first, as they would otherwise call into a freed object. Destroying the
    // window still runs the destroy handler above, which writes to members, so it has to happen
    // while they exist.
    ~GtkBrandWindow() override {
        if (tick_) g_source_remove(tick_);
        if (term_) g_source_remove(term_);
        if (window_) gtk_widget_destroy(window_);
        if (icon_) cairo_surface_destroy(icon_);
    }

    void show(const BrandView& view) override {
        // Asked again on every tick: a tooltip query each time would keep
        // closing a tooltip that is up.
        auto texts = [](const BrandView& v) {
            std::vector<std::string> t;
            for (const auto& b : v.text_boxes) t.push_back(b.text);
            return t;
        };
        // Must be compared before view_ is overwritten. When only the progress changes from one
        // tick to the next, the texts are equal and the window is just redrawn.
        const bool tips_changed = texts(view) != texts(view_);
        view_ = view;
        if (area_) {
            // Only schedules the drawing; draw() runs later from the copy in view_, so the caller
            // need not keep its own view.
            gtk_widget_queue_draw(area_);
            if (tips_changed) gtk_widget_trigger_tooltip_query(area_);
        }
    }

    void run() override {
        // A window that was closed before this call has no loop to wait for, so the call returns
        // at once.
        if (!window_) return;
        running_ = true;
        gtk_widget_show_all(window_);
        gtk_main();
    }

    void close() override {
        // The destroy handler clears window_ before this returns, which makes a second call
        // harmless.
        if (window_) gtk_widget_destroy(window_);
    }

    bool ask_ok_cancel(std::string_view caption, std::string_view text) override {
        // The text goes in as an argument of "%s", so a percent sign in it is shown as it is.
        GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_OK_CANCEL, "%s", std::string(text).c_str());
        gtk_window_set_title(GTK_WINDOW(d), std::string(caption).c_str());
        // Runs a nested main loop: drawing, ticks and close requests can come in before the answer
        // does.
        const int r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        // Closing the dialog in another way, such as with Escape, counts as cancel.
        return r == GTK_RESPONSE_OK;
    }

    std::optional<std::string> pick_folder(std::string_view title, std::string_view start) override {
        GtkWidget* d = gtk_file_chooser_dialog_new(std::string(title).c_str(), GTK_WINDOW(window_),
                                                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                   "选择", GTK_RESPONSE_ACCEPT, nullptr);
        // With an empty start the chooser opens at a folder of its own choice.
        if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), std::string(start).c_str());
        std::optional<std::string> out;
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            // GTK returns null when the choice has no local path, and the result then stays empty
            // as after a cancel. Otherwise the string belongs to the caller, so it is copied
            // before g_free.
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                out = f;
                g_free(f);
            }
        }
        gtk_widget_destroy(d);
        return out;
    }

  private:
    // Without a close_requested handler the window closes straight away. The handler may itself
    // call close(), since the call after it then finds no window and does nothing.
    void request_close() {
        if (!window_) return;
        if (!handlers_.close_requested || handlers_.close_requested()) close();
    }

    // Finds the text box under the pointer, skipping empty ones; FALSE means that no tooltip is
    // shown.
    gboolean tooltip(int x, int y, GtkTooltip* tip) {
        for (const auto& b : view_.text_boxes) {
            if (b.text.empty() || !inside(x, y, b.x, b.y, b.width, b.height)) continue;
            gtk_tooltip_set_text(tip, b.text.c_str());
            GdkRectangle area{b.x, b.y, b.width, b.height};
            // Ties the tooltip to the box, so GTK asks again once the pointer leaves it, even
            // though the whole window is a single widget.
            gtk_tooltip_set_tip_area(tip, &area);
            return TRUE;
        }
        return FALSE;
    }

    // Tests the glyphs first, then the view's buttons, then the drag strip. The order matters
    // because the glyphs, at y 24 to 52, lie within the strip of the top 58 rows and would
    // otherwise start a move.
    gboolean pressed(GdkEventButton* e) {
        // GTK sends a double click as further events of another type after the plain presses;
        // letting those through would count a click twice.
        if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
        const double x = e->x, y = e->y;
        if (inside(x, y, kClose.x, kClose.y, kClose.w, kClose.h)) {
            request_close();
            return TRUE;
        }
        if (inside(x, y, kMinimise.x, kMinimise.y, kMinimise.w, kMinimise.h)) {
            gtk_window_iconify(GTK_WINDOW(window_));
            return TRUE;
        }
        for (const auto& b : view_.buttons) {
            // A disabled button does not swallow the press: the search goes on, and within the top
            // strip the press can still move the window.
            if (!b.enabled || !inside(x, y, b.x, b.y, b.width, b.height)) continue;
            // The handler may call show(), which replaces view_ and with it the button b refers
            // to. The id is therefore copied, and the loop is left right after the call without
            // touching b again.
            std::string id = b.id;
            if (handlers_.clicked) handlers_.clicked(id);
            return TRUE;
        }
        if (y < 58) {
            // The window has no frame of its own to drag, so the window manager is asked to move
            // it, from the pointer's position on the screen.
            gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                       static_cast<gint>(e->y_root), e->time);
            return TRUE;
        }
        return FALSE;
    }

    // Paints from back to front: background, card, glows and dots, border, title and brand, then
    // the view's panels, labels, text boxes, progress bar and buttons. The view's panels therefore
    // cover the decoration but never its texts.
    void draw(cairo_t* cr) {
        // Outside the rounded card: transparent with a compositor, the
        // card's own border colour without.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        // The SOURCE operator replaces pixels instead of blending, which is what lets a colour
        // with zero alpha clear them. The operator is set back to OVER before anything else is
        // drawn.
        if (transparent_) cairo_set_source_rgba(cr, 0, 0, 0, 0);
        else set_colour(cr, "#e6e0d6");
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

        const double inset = 18.0 / 600.0 * kWidth, radius = 20.0 / 600.0 * kWidth;
        // Half a pixel in from each side: the card spans 0.5 to 599.5 across.
        rounded_rect(cr, 0.5, 0.5, kWidth - 1, kHeight - 1, radius);
        set_colour(cr, "#faf7f2");
        // Keeps the path, which then becomes the clip that holds glows and dots inside the rounded
        // corners.
        cairo_fill_preserve(cr);
        cairo_save(cr);
        cairo_clip(cr);
        // Soft glows.
        struct Glow {
            double x, y, r;
            const char* colour;
        };
        for (const Glow& g : {Glow{90, 80, 220, "#74c8dc"}, Glow{560, 380, 240, "#f19aa6"}, Glow{520, 40, 180, "#b9aaf0"}}) {
            Colour c = parse_colour(g.colour);
            cairo_pattern_t* p = cairo_pattern_create_radial(g.x, g.y, 0, g.x, g.y, g.r);
            // The colour fades from 22 percent at the centre to nothing at radius r. Beyond r the
            // last stop goes on, so painting the whole clip leaves the rest as it was.
            cairo_pattern_add_color_stop_rgba(p, 0, c.r, c.g, c.b, 0.22);
            cairo_pattern_add_color_stop_rgba(p, 1, c.r, c.g, c.b, 0);
            cairo_set_source(cr, p);
            cairo_paint(cr);
            cairo_pattern_destroy(p);
        }
        // A faint dot grid.
        set_colour(cr, "#22272b", 0.05);
        // Columns run from 16 to 592 and rows from 16 to 416, which makes 37 by 26 dots.
        for (int y = 16; y < kHeight; y += 16)
            for (int x = 16; x < kWidth; x += 16) {
                cairo_arc(cr, x, y, 0.8, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        cairo_restore(cr);
        // At this size the inset is 18, so the border runs 9 pixels inside the window's edge and
        // measures 582 by 402.
        rounded_rect(cr, inset / 2, inset / 2, kWidth - inset, kHeight - inset, radius);
        set_colour(cr, "#e6e0d6");
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);

        // Title line, glyph buttons, the icon and the brand name.
        if (icon_) draw_icon(cr, 36, 25, 18);
        // The title's box ends at x 491, short of the minimise glyph at 506; a longer title wraps
        // and is clipped.
        draw_text(cr, title_, 61, 25, 430, 22, 12, false, "#626c70", false);
        set_colour(cr, "#626c70");
        cairo_set_line_width(cr, 1.4);
        cairo_move_to(cr, kMinimise.x + 12, kMinimise.y + 14.5);
        cairo_line_to(cr, kMinimise.x + 22, kMinimise.y + 14.5);
        cairo_stroke(cr);
        cairo_move_to(cr, kClose.x + 12, kClose.y + 9);
        cairo_line_to(cr, kClose.x + 22, kClose.y + 19);
        cairo_move_to(cr, kClose.x + 22, kClose.y + 9);
        cairo_line_to(cr, kClose.x + 12, kClose.y + 19);
        cairo_stroke(cr);
        if (icon_) draw_icon(cr, 112, 134, 92);
        draw_text(cr, "岚音桥", 52, 256, 210, 42, 26, true, "#22272b", true);
        draw_text(cr, "T E S S A R I N", 52, 300, 210, 22, 10, true, "#2f7385", true);

        for (const auto& p : view_.panels) {
            rounded_rect(cr, p.x, p.y, p.width, p.height, p.radius);
            set_colour(cr, p.colour);
            cairo_fill(cr);
        }
        for (const auto& l : view_.labels) draw_text(cr, l.text, l.x, l.y, l.width, l.height, l.size, l.bold, l.colour, l.centred);
        for (const auto& t : view_.text_boxes) draw_one_line(cr, t);
        if (view_.progress) draw_progress(cr, *view_.progress);
        for (const auto& b : view_.buttons) draw_button(cr, b);
    }

    // Scales width and height separately, so the icon fills a square of the given size whatever
    // its proportions. A picture 256 pixels wide drawn at 92 is scaled by about 0.36.
    void draw_icon(cairo_t* cr, double x, double y, double size) {
        const double w = cairo_image_surface_get_width(icon_), h = cairo_image_surface_get_height(icon_);
        // Avoids dividing by zero below.
        if (w <= 0 || h <= 0) return;
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, size / w, size / h);
        cairo_set_source_surface(cr, icon_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    void draw_progress(cairo_t* cr, const BrandProgress& p) {
        rounded_rect(cr, p.x, p.y, p.width, p.height, p.height / 2.0);
        set_colour(cr, "#ebe6dd");
        cairo_fill(cr);
        // With an unknown fraction only the empty track is drawn.
        if (!p.fraction) return;
        // Values outside 0 to 1 are pulled back into it, and the bar is never narrower than 10
        // pixels, so that 0 still shows a round end at the default height of 10. With a width of
        // 300, a fraction of 0.5 gives 150.
        const double w = std::max(10.0, std::clamp(*p.fraction, 0.0, 1.0) * p.width);
        Colour a = parse_colour("#74c8dc"), b = parse_colour("#f19aa6");
        // The gradient spans the whole track and not just the filled part, so a growing bar
        // uncovers more of it while the colours already shown stay in place.
        cairo_pattern_t* g = cairo_pattern_create_linear(p.x, 0, p.x + p.width, 0);
        cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
        cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
        rounded_rect(cr, p.x, p.y, w, p.height, p.height / 2.0);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }

    void draw_button(cairo_t* cr, const BrandButton& b) {
        const double alpha = b.enabled ? 1.0 : 0.45;
        if (b.link) {
            draw_text(cr, b.text, b.x, b.y, b.width, b.height, 12, false, "#2f7385", true, true);
            return;
        }
        rounded_rect(cr, b.x, b.y, b.width, b.height, 13);
        if (b.primary) {
            Colour a = parse_colour("#6fc6da"), c = parse_colour("#4aa7bf");
            cairo_pattern_t* g = cairo_pattern_create_linear(b.x, b.y, b.x + b.width, b.y + b.height);
            cairo_pattern_add_color_stop_rgba(g, 0, a.r, a.g, a.b, alpha);
            cairo_pattern_add_color_stop_rgba(g, 1, c.r, c.g, c.b, alpha);
            cairo_set_source(cr, g);
            cairo_fill(cr);
            cairo_pattern_destroy(g);
            draw_text(cr, b.text, b.x, b.y, b.width, b.height, 15, true, "#ffffff", true);
        } else {
            // A quiet tint that shows the card through it: 8 percent when enabled, about 3.6
            // percent when disabled.
            set_colour(cr, "#2f7385", 0.08 * alpha);
            cairo_fill(cr);
            draw_text(cr, b.text, b.x, b.y, b.width, b.height, 12, false, b.enabled ? "#2f7385" : "#9aa3a6", true);
        }
    }

    std::string title_;
    Handlers handlers_;
    // Null once the window is destroyed; the methods use it to tell whether there still is one.
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    // Null without a readable icon, in which case both places for it stay blank.
    cairo_surface_t* icon_ = nullptr;
    BrandView view_;
    // GLib source ids, with 0 meaning none.
    guint tick_ = 0, term_ = 0;
    bool transparent_ = false;
    bool shown_ = false;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<BrandWindow> open_brand_window(std::string_view title, std::string icon_png, int tick_ms,
                                               BrandWindow::Handlers handlers) {
    // Has to come before the constructor's GTK calls. Unlike gtk_init, which ends the process when
    // no display can be opened, it returns false and leaves the caller free to go another way.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkBrandWindow>(title, std::move(icon_png), tick_ms, std::move(handlers));
}

}  // namespace tsr::platform
