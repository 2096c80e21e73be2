/*
 * Turns the raw text of form fields into usable values: a bad count or colour falls back to a
 * default, while an unusable file name gives none.
 */
#include "web/form.h"

#include <algorithm>

#include "base/files.h"
#include "base/numbers.h"
#include "clone/clone.h"

namespace wex::web {
std::optional<std::string> uploadFileName(std::string_view sent) {
  if (sent.find('\0') != std::string_view::npos) return std::nullopt;
  std::string last = baseName(sent);
  if (last.find('/') != std::string::npos) return std::nullopt;  // only slashes
  return last;
}

int64_t parseCountField(std::string_view text) {
  int64_t value = 0;
  // The 0 set here ends as 1 in the clamp, so "abc" and "-5" both give 1.
  if (!parseSaturatingDecimal(text, value)) value = 0;
  return std::clamp<int64_t>(value, 1, kMaxCloneCount);
}

Color parseColorField(std::string_view text) {
  auto color = parseHexColor(text);
  return color ? *color : kOpaqueWhite;
}

std::string namePatternField(std::string_view text) {
  return text.empty() ? std::string(kDefaultNamePattern) : std::string(text);
}

}  // namespace wex::web
