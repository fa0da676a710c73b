#include <gtk/gtk.h>

#include <string>

#include "platform/wizard_window.hpp"

namespace tsr::platform {

namespace {

std::string mnemonic(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '_') out += "__";
        else if (c == '&') out += '_';
        else out += c;
    }
    return out;
}

constexpr const char* kCss =
    ".tsr-side { background: #FAF6F2; color: #22272B; }"
    ".tsr-header { background: #FAF6F2; color: #22272B; padding: 10px 16px; }"
    ".tsr-title { font-size: 16px; font-weight: bold; }"
    ".tsr-header-title { font-weight: bold; }";

class GtkWizardWindow final : public WizardWindow {
  public:
    GtkWizardWindow(std::string_view title, Handlers handlers) : handlers_(std::move(handlers)) {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), 500, 390);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkWizardWindow*>(self);
                             if (w->cancel_enabled_ && w->handlers_.cancel) w->handlers_.cancel();
                             return TRUE;
                         }),
                         this);

        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), outer);
        header_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_style_context_add_class(gtk_widget_get_style_context(header_box_), "tsr-header");
        header_ = gtk_label_new("");
        gtk_style_context_add_class(gtk_widget_get_style_context(header_), "tsr-header-title");
        gtk_label_set_xalign(GTK_LABEL(header_), 0);
        subheader_ = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(subheader_), 0);
        gtk_box_pack_start(GTK_BOX(header_box_), header_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(header_box_), subheader_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(outer), header_box_, FALSE, FALSE, 0);

        body_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(body_), 16);
        gtk_box_pack_start(GTK_BOX(outer), body_, TRUE, TRUE, 0);

        gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(buttons), 10);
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
    }

    ~GtkWizardWindow() override {
        if (window_) gtk_widget_destroy(window_);
    }

    void show_page(const WizardPageView& page) override {
        gtk_label_set_text(GTK_LABEL(header_), page.header.c_str());
        gtk_label_set_text(GTK_LABEL(subheader_), page.subheader.c_str());
        gtk_widget_set_visible(header_box_, !page.header.empty());
        gtk_container_foreach(GTK_CONTAINER(body_), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); }, nullptr);
        log_view_ = nullptr;
        if (!page.title.empty()) {
            GtkWidget* t = gtk_label_new(page.title.c_str());
            gtk_style_context_add_class(gtk_widget_get_style_context(t), "tsr-title");
            gtk_label_set_xalign(GTK_LABEL(t), 0);
            gtk_box_pack_start(GTK_BOX(body_), t, FALSE, FALSE, 0);
        }
        if (!page.body.empty()) {
            GtkWidget* b = gtk_label_new(page.body.c_str());
            gtk_label_set_line_wrap(GTK_LABEL(b), TRUE);
            gtk_label_set_max_width_chars(GTK_LABEL(b), 60);
            gtk_label_set_xalign(GTK_LABEL(b), 0);
            gtk_box_pack_start(GTK_BOX(body_), b, FALSE, FALSE, 0);
        }
        GSList* group = nullptr;
        for (std::size_t i = 0; i < page.radios.size(); ++i) {
            GtkWidget* r = gtk_radio_button_new_with_mnemonic(group, mnemonic(page.radios[i]).c_str());
            group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(r));
            if (static_cast<int>(i) == page.selected) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r), TRUE);
            g_object_set_data(G_OBJECT(r), "tsr-index", GINT_TO_POINTER(static_cast<int>(i)));
            g_signal_connect(r, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                                 auto* w = static_cast<GtkWizardWindow*>(self);
                                 if (gtk_toggle_button_get_active(b) && w->handlers_.radio)
                                     w->handlers_.radio(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tsr-index")));
                             }),
                             this);
            gtk_widget_set_margin_start(r, 20);
            gtk_box_pack_start(GTK_BOX(body_), r, FALSE, FALSE, 0);
        }
        if (page.check_label) {
            GtkWidget* c = gtk_check_button_new_with_label(page.check_label->c_str());
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), page.checked);
            g_signal_connect(c, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                                 auto* w = static_cast<GtkWizardWindow*>(self);
                                 if (w->handlers_.check) w->handlers_.check(gtk_toggle_button_get_active(b));
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(body_), c, FALSE, FALSE, 0);
        }
        if (page.folder) {
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GtkWidget* entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(entry), page.folder_text.c_str());
            gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
            GtkWidget* browse = gtk_button_new_with_mnemonic("浏览(_R)...");
            g_signal_connect(browse, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                                 static_cast<GtkWizardWindow*>(self)->browse();
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(body_), row, FALSE, FALSE, 0);
        }
        if (page.log) {
            GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_widget_set_size_request(scroll, -1, 160);
            log_view_ = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(log_view_), FALSE);
            gtk_container_add(GTK_CONTAINER(scroll), log_view_);
            gtk_box_pack_start(GTK_BOX(body_), scroll, TRUE, TRUE, 0);
            for (const auto& line : page.log_lines) append_log(line);
        }
        gtk_button_set_label(GTK_BUTTON(next_), mnemonic(page.next_label).c_str());
        gtk_widget_set_sensitive(back_, page.back_enabled);
        gtk_widget_set_sensitive(next_, page.next_enabled);
        gtk_widget_set_sensitive(cancel_, page.cancel_enabled);
        cancel_enabled_ = page.cancel_enabled;
        gtk_widget_show_all(window_);
        gtk_widget_set_visible(header_box_, !page.header.empty());
        gtk_widget_grab_focus(next_);
    }

    void append_log(std::string_view line) override {
        if (!log_view_) return;
        GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_view_));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buf, &end);
        std::string text(line);
        text += '\n';
        gtk_text_buffer_insert(buf, &end, text.c_str(), -1);
        // Keep the newest line in view, as a progress log does.
        gtk_text_buffer_get_end_iter(buf, &end);
        GtkTextMark* mark = gtk_text_buffer_create_mark(buf, nullptr, &end, FALSE);
        gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(log_view_), mark);
        gtk_text_buffer_delete_mark(buf, mark);
    }

    void set_visible(bool visible) override {
        gtk_widget_set_visible(window_, visible);
        if (visible) gtk_window_present(GTK_WINDOW(window_));
    }

    int message_box(BoxKind kind, std::string_view text) override {
        GtkMessageType type = kind == BoxKind::Error ? GTK_MESSAGE_ERROR
                              : kind == BoxKind::OkCancel ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_WARNING;
        GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                              std::string(text).c_str());
        gtk_window_set_title(GTK_WINDOW(d), gtk_window_get_title(GTK_WINDOW(window_)));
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
        int r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        if (r < 0) return kind == BoxKind::OkCancel ? 1 : 0;
        return r;
    }

    void run() override { gtk_main(); }
    void quit() override { gtk_main_quit(); }

    void post(std::function<void()> work) override {
        auto* job = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

  private:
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
            std::string picked = folder ? folder : "";
            g_free(folder);
            gtk_widget_destroy(d);
            if (!picked.empty() && handlers_.folder_picked) handlers_.folder_picked(picked);
            return;
        }
        gtk_widget_destroy(d);
    }

    Handlers handlers_;
    GtkWidget* window_ = nullptr;
    GtkWidget* header_box_ = nullptr;
    GtkWidget* header_ = nullptr;
    GtkWidget* subheader_ = nullptr;
    GtkWidget* body_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* next_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    GtkWidget* log_view_ = nullptr;
    bool cancel_enabled_ = true;
};

}  // namespace

std::unique_ptr<WizardWindow> open_wizard_window(std::string_view title, WizardWindow::Handlers handlers) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkWizardWindow>(title, std::move(handlers));
}

}  // namespace tsr::platform
