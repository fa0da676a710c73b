#pragma once
// A second launch of the program hands over to this one: the main window
// comes back.
#include <string>
#include <vector>

#include "client/app.hpp"

namespace tsr {

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Window thread: unminimise, show and focus "main", each failure ignored.
void show_main_window(App& app);

}  // namespace tsr
