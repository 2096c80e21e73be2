// The package sources behind GetAppWex, visible for tests: the local package folder and the
// app store (metadata naming the package's download path, then the download).
//
// Every function that succeeds returns a new session directory (base/session.h) holding the
// package as the session's source package for `pageId` and an empty output folder; a failed one
// leaves no directory behind. Safe to call concurrently: each call writes only into its own new
// directory.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace wex {

// The one member of the app-store metadata this program reads: "version"."pkg_path".
struct AppConfig {
  struct VersionInfo {
    std::string PkgPath;
  };
  VersionInfo Version;
};

// Whether "<package dir>/<pageId>.wex" exists (a directory counts); an error only when the test
// itself failed for another reason than absence.
Result<bool> wexExistsToLocal(const std::string& pageId);

// The package from the local package folder. Errors: the existence-test error, "stat <path>: no
// such file or directory" when absent, the open error, the copy error.
Result<std::filesystem::path> LocalWex(const std::string& pageId);

// A new session directory with a copy of the open file `fd` (named `srcPath` in errors).
// Errors: "mkdir <dir>: <reason>", the file-creation error, "failed to save wex: <reason>".
Result<std::filesystem::path> copyWex(int fd, const std::filesystem::path& srcPath,
                                      const std::string& pageId);

// The package from the app store: getAppConfig, then downloadWex of the download base URL
// followed by the package path. Error of its own: "pkg_path not found in app config".
Result<std::filesystem::path> RemoteWex(const std::string& pageId);

// The metadata of `pageId` from the metadata base URL + "/appstore/metarepo/zh/v3/app_<id>.json"
// (the id percent-encoded). Errors: "failed to fetch app config: <reason>",
// "failed to fetch app config, status: <code>", "failed to decode app config: <reason>".
Result<AppConfig> getAppConfig(const std::string& pageId);

// Decodes the first JSON value of `body` as metadata; key names match without regard to case,
// unknown keys are ignored, null counts as absent.
Result<AppConfig> decodeAppConfig(std::string_view body);

// Downloads `url` into a new session directory, streaming to disk. Errors:
// "failed to download wex: <reason>", "failed to download wex, status: <code>",
// "mkdir <dir>: <reason>", the file-creation error, "failed to save wex: <reason>".
Result<std::filesystem::path> downloadWex(const std::string& url, const std::string& pageId);

}  // namespace wex
