// The clone-id scheme: a clone of the application with package id B has the package id
// "B.clone<N>", N >= 1 written in decimal. Making such an id, splitting one, and finding the
// highest clone number already in use all live here.
//
// Two readings of the suffix, on purpose:
// - parseCloneAppID accepts only what makeCloneID writes (no leading zero, no 0): an id it calls
//   a clone turns back into the same id, so a sync that rebuilds "B.clone3" writes exactly
//   "B.clone3" again, and an id such as "B.clone007" is never rebuilt as a different "B.clone7".
// - highestCloneIndex also counts ids with leading zeros ("B.clone007" counts as 7) and the
//   number 0: it only chooses where new numbering starts, and reading more ids as clone numbers
//   can only move new clones past them, never make a new clone take an id already installed.
//
// Plain functions on values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wex {

// "<baseId>.clone<cloneIndex>".
std::string makeCloneID(std::string_view baseId, int64_t cloneIndex);

struct CloneAppInfo {
  bool IsClone = false;
  std::string BasePackageID;  // the whole id when it is not a clone
  int64_t CloneIndex = 0;     // 0 when it is not a clone
};

// Splits "<base>.clone<N>" at the last clone suffix: the base is one or more characters (valid
// UTF-8, no line break), N >= 1 without a leading zero and fits int64. Anything else is not a
// clone: the whole id as base, index 0.
CloneAppInfo parseCloneAppID(std::string_view packageId);

// N when `packageId` is exactly `baseId` + ".clone" + decimal digits (leading zeros allowed) whose
// value fits int64; none otherwise.
std::optional<int64_t> cloneNumberOf(std::string_view packageId, std::string_view baseId);

// The highest cloneNumberOf(id, baseId) among `packageIds`, 0 when none has one.
int64_t highestCloneIndex(std::span<const std::string> packageIds, std::string_view baseId);

}  // namespace wex
