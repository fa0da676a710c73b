#pragma once
// The settings subsystem: the record, its readers and store, the commands
// built on it, the subtitle position file and the shortcut grammar.
#include "client/settings/commands.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/key_capture.hpp"
#include "client/settings/position.hpp"
#include "client/settings/reader.hpp"
#include "client/settings/record.hpp"
#include "client/settings/shortcut.hpp"
#include "client/settings/store.hpp"
