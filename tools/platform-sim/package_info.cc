/*
 * Turns a package archive into the few facts the platform lists. The archive is unpacked into a
 * temporary directory, the package id comes from the first descriptor of the detected format, and
 * title and version are read from that same text by a line scan instead of a YAML parser. The icon
 * is embedded as base64 text, so the result does not refer to the unpacked files.
 */
#include "package_info.h"

#include "archive/package_format.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "descriptor/descriptor.h"

namespace wex::sim {

std::string topLevelValue(std::string_view yaml, std::string_view key) {
  while (!yaml.empty()) {
    size_t end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    // On the last line `end` is npos, and npos + 1 wraps to 0: without this case substr would
    // return the same text again and the loop would not advance.
    yaml = end == std::string_view::npos ? std::string_view() : yaml.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Indented keys fail the prefix test, so a `name` under `locales` is not taken for the title.
    // The colon test rejects `names:` when the key is `name`.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (size_t hash = value.find(" #"); hash != std::string_view::npos)
      value = value.substr(0, hash);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

std::string base64(std::string_view data) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kTable[(v >> s) & 63]);
  }
  // One or two bytes remain: "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out.push_back(kTable[(v >> 18) & 63]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kTable[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<PackageInfo> readPackageInfo(const std::filesystem::path& wexPath) {
  auto dir = TempDir::create("wex-sim-");
  if (!dir) return fail(dir.error());
  auto format = extractPackage(wexPath, dir->path());
  if (!format) return fail(wrap("not a package", format.error()));
  // The descriptor that names the package.
  std::string descriptorName((*format)->descriptors().front());
  auto descriptor = readFile(dir->path() / descriptorName);
  if (!descriptor) return fail(wrap("not a package", descriptor.error()));
  PackageInfo info;
  info.PackageID = extractPackageID(*descriptor);
  // SimPlatform uses the id as file name and lookup key, so a package without one is refused.
  if (info.PackageID == "unknown.package" || info.PackageID.empty()) {
    return fail("no package id in " + descriptorName);
  }
  info.Title = topLevelValue(*descriptor, "name");
  info.Version = topLevelValue(*descriptor, "version");
  if (auto icon = readFile(dir->path() / "icon.png"); icon) {
    info.Icon = "data:image/png;base64," + base64(*icon);
  }
  return info;
}

}  // namespace wex::sim
