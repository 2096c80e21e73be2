/*
 * Reads decimal text digit by digit and tests before each step whether the next value still fits.
 * Where it does not, one parser refuses the text and the other stays at the maximum. Both set the
 * output only on success.
 */
#include "base/numbers.h"

#include <limits>

namespace wex {

bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool parseSaturatingDecimal(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace wex
