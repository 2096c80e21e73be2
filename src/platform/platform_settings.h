// The settings the platform module reads: the process's settings, or a replacement that a test
// installs before it calls into the module.
#pragma once

#include "base/settings.h"

namespace wex {

// The replacement when one is installed, else settings().
const Settings& platformSettings();

// Installs `replacement` (nullptr restores the process's settings). The caller keeps it alive
// and makes no platform call while replacing it. For tests.
void setPlatformSettingsForTesting(const Settings* replacement);

}  // namespace wex
