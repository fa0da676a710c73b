/*
 * Stores the application state in the App handle and gives out the icon bytes linked into the
 * program.
 */
#include "client/app.hpp"

#include "common/panic.hpp"

namespace tsr::embedded {
extern const unsigned char app_icon[];
extern const std::size_t app_icon_size;
}  // namespace tsr::embedded

namespace tsr {

void manage_app_state(App& app, AppState state) {
    if (app.state) panic("the application state is already managed");
    app.state = std::make_unique<AppState>(std::move(state));
}

const AppState& get_app_state(const App& app) {
    if (!app.state) panic("state not managed: the application state is asked for before start-up handed it over");
    return *app.state;
}

std::string_view app_icon_png() {
    // The view points at static storage and needs the explicit length, since PNG data can contain
    // zero bytes.
    return std::string_view(reinterpret_cast<const char*>(embedded::app_icon), embedded::app_icon_size);
}

}  // namespace tsr
