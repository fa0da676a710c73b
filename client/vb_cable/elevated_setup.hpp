#pragma once
// The cable's part of the installation package's elevated run: install the
// cable with the vendor's program when it is cleanly absent, keep the default
// devices, verify, and leave a recovery marker for the client wherever
// something is left to do. It never removes or repairs a cable.
#include <chrono>
#include <optional>
#include <string>

#include "client/vb_cable/detection.hpp"
#include "client/vb_cable/marker.hpp"

namespace tsr::vb_cable {

// Success, or the failure text the set-up mode logs.
Fallible<void> setup_vb_cable_elevated(CableSystem& sys, std::chrono::steady_clock::time_point deadline);

std::optional<DefaultsSnapshot> complete_snapshot(std::optional<DefaultsSnapshot> snapshot);

// ["a", "b"], with `"` and `\` escaped by a backslash.
std::string bracketed_list(const std::vector<std::string>& items);

}  // namespace tsr::vb_cable
