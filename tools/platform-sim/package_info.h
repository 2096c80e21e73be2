// What the stand-in platform reads from a package it installs: id, title, version and icon.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace wex::sim {

struct PackageInfo {
  std::string PackageID;
  std::string Title;
  std::string Version;
  std::string Icon;  // "data:image/png;base64,..." or empty
};

// Reads a version 1 (ZIP, "manifest.yml") or version 2 (TAR, "package.yml") package.
// Errors: "not a package: <reason>", "no package id in <descriptor>".
Result<PackageInfo> readPackageInfo(const std::filesystem::path& wexPath);

// The value of the first top-level "<key>:" line, without a trailing comment and one pair of
// surrounding quotes; empty when there is none.
std::string topLevelValue(std::string_view yaml, std::string_view key);

std::string base64(std::string_view data);

}  // namespace wex::sim
