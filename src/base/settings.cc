/*
 * Fills a Settings from string lookups, starting from the member defaults. Lists go through
 * splitList and numbers through parseNumber; the port, timeouts, connection limit and session
 * lifetime are then range-checked and put back to their defaults when unusable. settings() runs
 * this once over the process environment and keeps the result, so later changes of the environment
 * are not seen.
 */
#include "base/settings.h"

#include <cstdlib>
#include <string_view>

#include "base/numbers.h"

namespace wex {
namespace {

// This tool's own package: cloning the cloner is never offered.
constexpr std::string_view kDefaultHiddenApps = "cloud.tessaro.wexcloner";

// Trims spaces (not tabs) around each item and drops empty items, so " a, ,b," gives "a" and "b".
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Without a comma this is npos, and substr then takes the whole rest as the last item.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

template <class T>
void parseNumber(const char* text, T& out) {
  if (text != nullptr) parseInteger(text, out);
}

}  // namespace

Settings loadSettings(const char* (*lookup)(const char* name)) {
  Settings s;
  // Maps an unset variable to an empty view, so unset and empty are treated alike by the fields
  // read through it.
  auto text = [&](const char* name) -> std::string_view {
    const char* v = lookup(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  if (auto v = text("WEX_CLONER_PLATFORM_ROOT"); !v.empty()) s.PlatformRoot = std::string(v);
  if (auto v = text("WEX_CLONER_PACKAGE_DIR"); !v.empty()) s.PackageDir = std::string(v);
  s.AppStoreMetaURL = std::string(text("WEX_CLONER_APPSTORE_META_URL"));
  s.AppStoreDownloadURL = std::string(text("WEX_CLONER_APPSTORE_DOWNLOAD_URL"));
  // Looked up directly because unset and empty differ here: unset hides the default package, while
  // an empty value gives an empty list and hides nothing.
  const char* hidden = lookup("WEX_CLONER_HIDDEN_APPS");
  s.HiddenApps = splitList(hidden != nullptr ? std::string_view(hidden) : kDefaultHiddenApps);
  parseNumber(lookup("WEX_CLONER_PORT"), s.Port);
  // Needed besides the parsing, since a well-formed number such as 0 or 70000 is still no usable
  // port.
  if (s.Port <= 0 || s.Port > 65535) s.Port = 8080;
  parseNumber(lookup("WEX_CLONER_MAX_UNPACKED_BYTES"), s.MaxUnpackedBytes);
  parseNumber(lookup("WEX_CLONER_MAX_UPLOAD_BYTES"), s.MaxUploadBytes);
  parseNumber(lookup("WEX_CLONER_HEADER_TIMEOUT_SECONDS"), s.HeaderTimeoutSeconds);
  if (s.HeaderTimeoutSeconds <= 0) s.HeaderTimeoutSeconds = 60;
  parseNumber(lookup("WEX_CLONER_STALL_TIMEOUT_SECONDS"), s.StallTimeoutSeconds);
  if (s.StallTimeoutSeconds <= 0) s.StallTimeoutSeconds = 10;
  parseNumber(lookup("WEX_CLONER_MAX_CONNECTIONS"), s.MaxConnections);
  if (s.MaxConnections <= 0) s.MaxConnections = 10'000;
  s.AllowedHosts = splitList(text("WEX_CLONER_ALLOWED_HOSTS"));
  parseNumber(lookup("WEX_CLONER_MAX_SESSION_BYTES"), s.MaxSessionBytes);
  parseNumber(lookup("WEX_CLONER_SESSION_TTL_SECONDS"), s.SessionTtlSeconds);
  if (s.SessionTtlSeconds <= 0) s.SessionTtlSeconds = 86'400;
  return s;
}

const Settings& settings() {
  static const Settings instance =
      loadSettings([](const char* name) -> const char* { return std::getenv(name); });
  return instance;
}

}  // namespace wex
