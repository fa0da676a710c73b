#pragma once
// subtitle-position.json: where the user last left the subtitle caption,
// beside settings.json. Reading never fails (any problem means no position);
// writing replaces the whole file through subtitle-position.json.tmp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"

namespace tsr {

class SettingsStore;

std::filesystem::path subtitle_position_path(const SettingsStore& store);

std::optional<OverlayPosition> load_subtitle_position(const SettingsStore& store);

// Writes {"x":X,"bottom":B}, or null for none. Saves are serialised.
tsr::Result<void, Error> save_subtitle_position(SettingsStore& store, std::optional<OverlayPosition> position);

}  // namespace tsr
