#include "web/form.h"

#include <algorithm>
#include <limits>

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
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  if (valid) {
    // Digits only: parseDecimal fails only past 64 bits. Saturate at the ends of the range.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    if (!parseDecimal(digits, magnitude) || magnitude > kMax) magnitude = kMax;
    value = static_cast<int64_t>(magnitude);
    if (neg) value = -value;
  }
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
