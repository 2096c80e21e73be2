// The stand-in platform (wex-platform-sim) as a test peer: a fresh platform root with throw-away
// certificates, the server started on free ports, stopped on destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace wex::testing {

// Makes throw-away certificates in a folder laid out like the platform root
// (run/certs/{box.crt,app.crt,app.key}, run/sys/, sim/server.{crt,key}); fails the current test
// when the script fails.
void makePlatformCerts(const std::filesystem::path& root);

class PlatformSim {
 public:
  struct Options {
    bool samples = true;
    // Extra command-line arguments.
    std::vector<std::string> args;
  };

  // Makes `root` with certificates and starts the stand-in on it; waits for its "ready" line.
  // Check ok() after construction.
  explicit PlatformSim(const std::filesystem::path& root);
  PlatformSim(const std::filesystem::path& root, const Options& options);
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  bool ok() const { return pid_ > 0 && !settings_.empty(); }
  // Stops the server (SIGTERM, then waits).
  void stop();

  // The "NAME=value" lines it printed: WEX_CLONER_PLATFORM_ROOT, WEX_CLONER_PACKAGE_DIR,
  // WEX_CLONER_APPSTORE_META_URL, WEX_CLONER_APPSTORE_DOWNLOAD_URL, SERVER_ADDRESS,
  // QVXAPP_API_GATEWAY_ADDRESS (the plaintext TCP target).
  const std::map<std::string, std::string>& settings() const { return settings_; }
  std::string setting(const std::string& name) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path socketPath() const { return root_ / "run/sys/qvx-apis.socket"; }
  // The server's standard error so far (its log).
  std::string log() const;

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> settings_;
};

}  // namespace wex::testing
