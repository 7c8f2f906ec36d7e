// The keying output as the settings describe it.
#pragma once

#include "keying/output_setup.h"
#include "settings/settings_store.h"

namespace keyspark {

/// Which output keys the transmitter and what each device output opens with, from the record.
OutputSetup output_setup(const SettingsRecord& settings);

}  // namespace keyspark
