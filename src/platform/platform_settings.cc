/*
 * Keeps one process-wide atomic pointer to the settings in force; the release store pairs with the
 * acquire load, so readers see a fully built replacement.
 */
#include "platform/platform_settings.h"

#include <atomic>

namespace wex {
namespace {
std::atomic<const Settings*> replacementSettings{nullptr};
}  // namespace

const Settings& platformSettings() {
  const Settings* s = replacementSettings.load(std::memory_order_acquire);
  return s != nullptr ? *s : settings();
}

void setPlatformSettingsForTesting(const Settings* replacement) {
  replacementSettings.store(replacement, std::memory_order_release);
}

}  // namespace wex
