/*
 * Builds clone ids by appending a suffix and takes them apart in two ways: a regular expression
 * that finds the split by itself, and a prefix comparison for a caller that already knows the
 * base. Both hand the digits to one bounded conversion, so a number beyond int64 is no clone
 * number in either reading. The search for the highest number runs the prefix comparison over a
 * list and keeps the maximum.
 */
#include "base/clone_id.h"

#include <re2/re2.h>

#include "base/numbers.h"

namespace wex {
namespace {

// The value of decimal digits when it fits a clone number (int64); none otherwise.
std::optional<int64_t> cloneNumber(std::string_view digits) {
  uint64_t value = 0;
  if (!parseDecimal(digits, value) || value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

const RE2& cloneAppPattern() {
  // Greedy base: the last ".clone<N>" suffix is the one split off.
  static const RE2 pattern(R"(^(?P<base>.+)\.clone(?P<index>[1-9]\d*)$)");
  return pattern;
}

constexpr std::string_view kCloneSuffix = ".clone";

}  // namespace

std::string makeCloneID(std::string_view baseId, int64_t cloneIndex) {
  return std::string(baseId).append(kCloneSuffix).append(std::to_string(cloneIndex));
}

CloneAppInfo parseCloneAppID(std::string_view packageId) {
  CloneAppInfo notClone{false, std::string(packageId), 0};
  re2::StringPiece base;
  re2::StringPiece index;
  if (!RE2::FullMatch(re2::StringPiece(packageId.data(), packageId.size()), cloneAppPattern(),
                      &base, &index)) {
    return notClone;
  }
  std::optional<int64_t> number = cloneNumber(std::string_view(index.data(), index.size()));
  // The pattern sets no limit on the digits, so "B.clone9223372036854775808" matches and is turned
  // away here.
  if (!number) return notClone;
  return CloneAppInfo{true, std::string(base.data(), base.size()), *number};
}

std::optional<int64_t> cloneNumberOf(std::string_view packageId, std::string_view baseId) {
  if (!packageId.starts_with(baseId)) return std::nullopt;
  std::string_view rest = packageId.substr(baseId.size());
  if (!rest.starts_with(kCloneSuffix)) return std::nullopt;
  // For base "B", the id "B.clone2.clone5" leaves "2.clone5", which is not all digits and so does
  // not count.
  return cloneNumber(rest.substr(kCloneSuffix.size()));
}

int64_t highestCloneIndex(std::span<const std::string> packageIds, std::string_view baseId) {
  int64_t highest = 0;
  for (const std::string& id : packageIds) {
    if (std::optional<int64_t> n = cloneNumberOf(id, baseId); n && *n > highest) highest = *n;
  }
  return highest;
}

}  // namespace wex
