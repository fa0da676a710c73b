#pragma once
// The one current settings record of the process and its file settings.json.
// Readers take copies under the read side of the settings lock; only
// persist_settings changes the record, after validating, repairing and writing
// it. Saves are serialised so two of them never interleave on the file.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace tsr {

class SettingsStore {
  public:
    SettingsStore(std::filesystem::path settings_path, Settings initial, bool streamer_edition);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& settings_path() const { return path_; }
    bool streamer_edition() const { return streamer_; }

    // The subtitle filter's trial of the user's blocked words. Without one,
    // word lists are saved untried.
    void set_blocked_words_trial(BlockedWordsTrial trial);

    // Keeps two writes of subtitle-position.json apart.
    std::mutex& position_file_mutex() { return position_mutex_; }

  private:
    friend Settings read_settings(const SettingsStore& store);
    friend tsr::Result<Settings> persist_settings(SettingsStore& store, Settings settings);
    friend tsr::Result<Settings> update_settings(SettingsStore& store,
                                                                const std::function<void(Settings&)>& change);
    // The save itself; the caller holds save_mutex_.
    friend tsr::Result<Settings> persist_locked(SettingsStore& store, Settings settings);

    const std::filesystem::path path_;
    const bool streamer_;
    mutable std::shared_mutex lock_;  // the settings lock: the record alone
    Settings current_;
    std::mutex save_mutex_;  // one save at a time, across validation, trial, write and swap
    std::mutex position_mutex_;
    BlockedWordsTrial trial_;
};

// A deep copy of the current record.
Settings read_settings(const SettingsStore& store);

// Validates, repairs, cleans, writes settings.json atomically and swaps the
// record in. Returns the record as stored, or one of the save messages or an
// operating-system error text; on failure nothing changes.
tsr::Result<Settings> persist_settings(SettingsStore& store, Settings settings);

// Applies `change` to the current record and saves it as persist_settings
// does, all under the save lock, so a save made meanwhile elsewhere is kept
// rather than overwritten by an older copy.
tsr::Result<Settings> update_settings(SettingsStore& store,
                                                     const std::function<void(Settings&)>& change);

// Trimmed, empty entries dropped, later case-insensitive repeats dropped.
std::vector<std::string> clean_blocked_words(const std::vector<std::string>& words);

// The file's record, or nothing when it is missing, unreadable, not UTF-8 or
// not settings.
std::optional<Settings> read_settings_file(const std::filesystem::path& path, bool streamer_edition);

// settings.json of earlier folder layouts, in the order they are tried.
std::vector<std::filesystem::path> older_settings_candidates(const std::filesystem::path& storage_folder);

struct SettingsLoad {
    std::shared_ptr<SettingsStore> store;
    // Where an unreadable settings.json was moved aside before being replaced.
    std::optional<std::filesystem::path> kept_copy;
    // An unreadable settings.json that could not be moved aside is left
    // untouched (no save at start); this says why.
    std::optional<std::string> copy_error;
};

// The storage folder is created; settings.json is read, else an older file,
// else the defaults; the result is saved back at once.
SettingsLoad load_settings_in(const std::filesystem::path& storage_folder, bool streamer_edition,
                              const platform::Clock& clock = platform::system_clock());

// The storage folder is the local application data folder (or "." when it is
// unknown) joined with the storage id. Never fails.
std::shared_ptr<SettingsStore> load_settings(std::string storage_id, bool streamer_edition);

}  // namespace tsr
