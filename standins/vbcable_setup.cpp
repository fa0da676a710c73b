// Stand-in for the virtual cable vendor's set-up program, shipped as
// vendor/vbcable/VBCABLE_Setup_x64.exe beside the client. Like the vendor's:
//   -i -h   installs the driver silently (the cable, its 16-channel variant,
//           the service, vendor and uninstall entries);
//   -u -h   removes them, leaving the vendor's own key behind;
//   none    opens a window with Install and Remove.
// TESSARIN_STANDIN_SETUP_DELAY_MS makes it take that long first, and
// TESSARIN_STANDIN_SETUP_EXIT makes it end with that code, so tests can play
// a slow or failing set-up.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/driver_store.hpp"
#include "platform/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pa = tsr::platform::audio;
using tsr::platform::Registry;
using tsr::platform::RegistryRoot;
using tsr::platform::RegistryValue;
using tsr::platform::RegistryView;

// Looked up beside the executable, so the INF has to sit in the same folder as this program.
constexpr const char* kInf = "vbMmeCable64_win10.inf";
constexpr const char* kHardwareId = "VBAudioVACWDM";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VBAudioVACMME";
constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\VB-Cable";
constexpr const char* kVendorKey = "SOFTWARE\\VB-Audio\\Cable";
constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VB:VBCABLE {87459874-1236-4469}";
// The vendor and uninstall entries go into both views; the service and configuration keys go into
// the 64-bit view alone. An entry added for both views needs a matching removal for each in
// uninstall.
constexpr RegistryView kViews[] = {RegistryView::View64, RegistryView::View32};

// Asks for the running binary's own path, so the result does not depend on the working directory.
// If the link cannot be read the path is empty, and names joined to it become relative.
fs::path own_folder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Gives an empty string on success and "key: message" on failure, the convention that install,
// uninstall and finish all share.
std::string set(Registry& reg, RegistryView view, const char* key, const char* name, const RegistryValue& v) {
    auto r = reg.set_value(RegistryRoot::LocalMachine, view, key, name, v);
    return r ? std::string() : std::string(key) + ": " + r.error().message;
}

// The driver goes in first, so a driver that fails to install leaves no service or uninstall entry
// behind. A failure later on returns at once and leaves what was already written.
std::string install(Registry& reg) {
    auto driver = pa::add_and_install_driver(reg, own_folder() / kInf);
    if (!driver) return driver.error();
    const std::string exe = (own_folder() / "VBCABLE_Setup_x64.exe").string();
    // The list is built before the loop looks at it, so all three writes are tried even when the
    // first fails; the first error in list order is the one reported.
    for (auto e : {set(reg, RegistryView::View64, kServiceKey, "Type", RegistryValue::dword(1)),
                   set(reg, RegistryView::View64, kServiceKey, "ImagePath",
                       RegistryValue::string("\\SystemRoot\\system32\\DRIVERS\\vbaudio_cable64_win10.sys")),
                   set(reg, RegistryView::View64, kConfigKey, "Installed", RegistryValue::dword(1))})
        if (!e.empty()) return e;
    // An error in the 64-bit view returns before the 32-bit view is touched.
    for (auto view : kViews)
        for (auto e : {set(reg, view, kVendorKey, "Version", RegistryValue::string("3.4.0.0")),
                       set(reg, view, kUninstallKey, "DisplayName", RegistryValue::string("VBCABLE, The Virtual Audio Cable")),
                       set(reg, view, kUninstallKey, "UninstallString", RegistryValue::string("\"" + exe + "\" -u"))})
            if (!e.empty()) return e;
    return {};
}

// Device nodes go before the registry keys: if a node cannot be removed, the service and uninstall
// entries stay, so removal can be tried again.
std::string uninstall(Registry& reg) {
    auto nodes = pa::find_device_nodes(reg, kHardwareId);
    if (!nodes) return nodes.error().message;
    for (const auto& n : *nodes)
        if (auto r = pa::remove_device_driver(reg, n); !r) return r.error();
    // A key that is already gone counts as removed, so a partial install can still be uninstalled.
    auto drop = [&](RegistryView view, const char* key) -> std::string {
        auto r = reg.delete_tree(RegistryRoot::LocalMachine, view, key);
        if (!r && r.error().code != tsr::platform::kErrorFileNotFound) return std::string(key) + ": " + r.error().message;
        return {};
    };
    for (auto e : {drop(RegistryView::View64, kServiceKey), drop(RegistryView::View64, kConfigKey),
                   drop(RegistryView::View64, kUninstallKey), drop(RegistryView::View32, kUninstallKey)})
        if (!e.empty()) return e;
    return {};
}

// A real error wins over the exit code set for tests. With the variable at 3, a successful run
// ends with 3, but a failed one still ends with 1. An empty variable is ignored, and text that is
// no number gives 0.
int finish(const std::string& error) {
    if (!error.empty()) {
        std::fprintf(stderr, "VBCABLE_Setup: %s\n", error.c_str());
        return 1;
    }
    if (const char* code = std::getenv("TESSARIN_STANDIN_SETUP_EXIT"); code && *code) return std::atoi(code);
    return 0;
}

// Borrows both pointers: the registry belongs to main and the label to the window.
struct WindowState {
    Registry* reg;
    GtkWidget* label;
};

// Runs on the GTK main loop, so the window does not respond until the work is done. The outcome
// goes to the label and does not reach the exit code.
void on_action(GtkWidget*, gpointer data, bool installing) {
    auto* st = static_cast<WindowState*>(data);
    const std::string e = installing ? install(*st->reg) : uninstall(*st->reg);
    const std::string text = e.empty() ? (installing ? "Installation complete." : "Driver removed.") : e;
    gtk_label_set_text(GTK_LABEL(st->label), text.c_str());
}

int run_window(Registry& reg, int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return finish("no display for the set-up window");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "VB-CABLE Driver Pack");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    GtkWidget* install_button = gtk_button_new_with_label("Install Driver");
    GtkWidget* remove_button = gtk_button_new_with_label("Remove Driver");
    GtkWidget* label = gtk_label_new("");
    // Static, so the address given to the signal handlers stays valid however long they are
    // connected.
    static WindowState st;
    st = {&reg, label};
    // The unary plus turns the lambda into a plain function pointer, which the C callback needs.
    // It cannot capture, so each button has its own lambda with the flag written in.
    g_signal_connect(install_button, "clicked", G_CALLBACK(+[](GtkWidget* w, gpointer d) { on_action(w, d, true); }), &st);
    g_signal_connect(remove_button, "clicked", G_CALLBACK(+[](GtkWidget* w, gpointer d) { on_action(w, d, false); }), &st);
    // Without this, closing the window would leave gtk_main running and the process alive.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_box_pack_start(GTK_BOX(box), install_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), remove_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    gtk_main();
    return finish({});
}

}  // namespace

int main(int argc, char** argv) {
    // The wait comes before the arguments are read, so it delays the window as well as the silent
    // modes.
    if (const char* delay = std::getenv("TESSARIN_STANDIN_SETUP_DELAY_MS"); delay && *delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
    auto reg = tsr::platform::make_system_registry();
    bool do_install = false, do_uninstall = false;
    // Other arguments, -h among them, are passed over; -i or -u alone is enough to skip the
    // window. When both are given, -i wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) do_install = true;
        if (std::strcmp(argv[i], "-u") == 0) do_uninstall = true;
    }
    if (do_install) return finish(install(*reg));
    if (do_uninstall) return finish(uninstall(*reg));
    return run_window(*reg, argc, argv);
}
