// The line rewrite of templated descriptors: any text comes back with the same number of lines,
// and a line that holds no key the rewrite edits ("name:", "subdomain:", "package:") and no
// occurrence of the old id, and does not follow such a key across blank lines, comes back as it
// was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor/descriptor.h"
#include "fuzz_util.h"

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f") == std::string_view::npos;
}

bool holdsKey(std::string_view line) {
  for (std::string_view key : {"name:", "subdomain:", "package:"}) {
    if (line.find(key) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int64_t index = 1 + static_cast<int64_t>(size % 999);
  const std::string oldPkg = wex::extractPackageID(input);
  const std::string out = wex::modifyManifestWithTextReplacement(input, index, " (Clone %d)");
  // The templated route of the descriptor entry points gives the same text.
  if (wex::hasTemplateDirectives(input)) {
    auto viaManifest = wex::modifyManifest(input, index, " (Clone %d)");
    wex::fuzz::check(viaManifest && *viaManifest == out, "modifyManifest differs");
  }

  const auto before = lines(input);
  const auto after = lines(out);
  const std::string context = "input:\n" + std::string(input) + "\noutput:\n" + out;
  wex::fuzz::check(before.size() == after.size(), "line count changed", context);
  bool afterKey = false;  // the last line that is not blank holds a key
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string_view line = before[i];
    const bool mayChange = afterKey || holdsKey(line) || line.find(oldPkg) != std::string::npos;
    if (!mayChange && after[i] != line) {
      wex::fuzz::violated("a line without a key or id changed",
                          "line " + std::to_string(i + 1) + "\n" + context);
    }
    if (!blank(line)) afterKey = holdsKey(line);
  }
  return 0;
}
