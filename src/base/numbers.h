// Checked decimal numbers from outside text (settings, headers, form fields, ids). Every parser
// here refuses what it cannot represent instead of wrapping around.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string_view>

namespace wex {

// Digits only (no sign, no blanks) whose value fits 64 bits; false otherwise.
bool parseDecimal(std::string_view text, uint64_t& out);

// Digits, after a "-" for a signed type (no "+", no blanks), whose value fits T; false
// otherwise, `out` unchanged.
template <std::integral T>
bool parseInteger(std::string_view text, T& out) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// An optional "+" or "-" and digits, the value saturated at the ends of the 64-bit range, for
// counts that are clamped afterwards anyway; false when the text is not of that form.
bool parseSaturatingDecimal(std::string_view text, int64_t& out);

}  // namespace wex
