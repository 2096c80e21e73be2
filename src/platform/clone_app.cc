// The clone-id scheme: "<base>.clone<N>", N >= 1 in decimal without leading zeros.
#include <charconv>

#include <re2/re2.h>

#include "platform/platform.h"

namespace wex {
namespace {

const RE2& cloneAppPattern() {
  // Greedy base: the last ".clone<N>" suffix is the one split off.
  static const RE2 pattern(R"(^(?P<base>.+)\.clone(?P<index>[1-9]\d*)$)");
  return pattern;
}

}  // namespace

CloneAppInfo parseCloneAppID(std::string_view packageId) {
  CloneAppInfo notClone{false, std::string(packageId), 0};
  re2::StringPiece base;
  re2::StringPiece index;
  if (!RE2::FullMatch(re2::StringPiece(packageId.data(), packageId.size()), cloneAppPattern(),
                      &base, &index)) {
    return notClone;
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), number);
  if (ec != std::errc() || end != index.data() + index.size()) return notClone;
  return CloneAppInfo{true, std::string(base.data(), base.size()), number};
}

}  // namespace wex
