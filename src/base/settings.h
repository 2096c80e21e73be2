// Process-wide settings from the environment, read once (on first use) and constant afterwards.
//
// Every fixed platform location is a default that a setting can move, so that tests and the
// stand-in platform can run anywhere. Thread-safe: the first call initialises, later calls read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wex {

struct Settings {
  // WEX_CLONER_PLATFORM_ROOT: certificates under "run/certs", the gateway socket at
  // "run/sys/qvx-apis.socket".
  std::filesystem::path PlatformRoot = "/qvxapp";
  // WEX_CLONER_PACKAGE_DIR: the platform's local package folder.
  std::filesystem::path PackageDir = "/wexs";
  // WEX_CLONER_APPSTORE_META_URL, WEX_CLONER_APPSTORE_DOWNLOAD_URL: no default; empty means the
  // remote package source fails with a clear error.
  std::string AppStoreMetaURL;
  std::string AppStoreDownloadURL;
  // WEX_CLONER_HIDDEN_APPS: package ids the app list skips (comma separated).
  std::vector<std::string> HiddenApps;
  // WEX_CLONER_PORT: the web service's port, also used in install URLs.
  int Port = 8080;
  // WEX_CLONER_MAX_UNPACKED_BYTES: the most a package may unpack to.
  uint64_t MaxUnpackedBytes = uint64_t{16} << 30;
  // WEX_CLONER_MAX_UPLOAD_BYTES: the largest upload the web service takes.
  uint64_t MaxUploadBytes = uint64_t{16} << 30;
  // WEX_CLONER_HEADER_TIMEOUT_SECONDS: the most time a client has to send a request's line and
  // headers, from their first byte.
  int64_t HeaderTimeoutSeconds = 60;
  // WEX_CLONER_STALL_TIMEOUT_SECONDS: the most time a connection may spend waiting for its client
  // (for a body to arrive or an answer to be taken) while fewer than 1 KiB move.
  int64_t StallTimeoutSeconds = 10;
  // WEX_CLONER_MAX_CONNECTIONS: the most client connections served at once (more are answered
  // 503 and closed); the descriptor limit is raised to match at start.
  int64_t MaxConnections = 10'000;
  // WEX_CLONER_ALLOWED_HOSTS: host names this service answers to besides local ones (comma
  // separated); "*" answers to any.
  std::vector<std::string> AllowedHosts;
  // WEX_CLONER_MAX_SESSION_BYTES: the disk budget of all sessions together; 0 means the default,
  // a quarter of the free space of the session folder's file system at start.
  uint64_t MaxSessionBytes = 0;
  // WEX_CLONER_SESSION_TTL_SECONDS: a session unused this long is removed.
  int64_t SessionTtlSeconds = 86'400;
};

// The settings of this process.
const Settings& settings();

// Parses the settings from `getenv`-like lookups; for tests. Invalid numbers keep the default.
Settings loadSettings(const char* (*lookup)(const char* name));

}  // namespace wex
