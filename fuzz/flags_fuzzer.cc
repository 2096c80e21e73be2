// The flag parser on arbitrary argument lists (the input split at NUL bytes): it never fails
// unexpectedly, an accepted list leaves a tail of the arguments, and every integer it accepts or
// refuses agrees with a plain reference reading (sign, base prefix, digits, underscores only
// between digits).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "fuzz_util.h"

namespace {

using wex::fuzz::check;

// The reference: [+-]? (0x hex | 0o oct | 0b bin | 0 oct* | [1-9] dec*), underscores allowed
// between digits (and after a base prefix). Returns nullopt when the text is malformed, and
// sets `outOfRange` when it is well formed but does not fit in 64 bits.
std::optional<int64_t> referenceInt(std::string_view text, bool& outOfRange) {
  outOfRange = false;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0' && std::string_view("xXoObB").find(s[1]) != std::string_view::npos) {
    base = (s[1] | 0x20) == 'x' ? 16 : (s[1] | 0x20) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    prefixed = true;
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
  }
  // Underscores: each one between two digits, or between the prefix and a digit.
  std::string digits;
  bool lastDigit = prefixed;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!lastDigit || i + 1 >= s.size() || s[i + 1] == '_') return std::nullopt;
      lastDigit = false;
      continue;
    }
    digits += s[i];
    lastDigit = true;
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) {
    // Still malformed if a later character is not a digit of the base.
    for (const char* p = end; p < digits.data() + digits.size(); ++p) {
      uint64_t d;
      if (std::from_chars(p, p + 1, d, base).ec != std::errc()) return std::nullopt;
    }
    outOfRange = true;
    return std::nullopt;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (value > limit) {
    outOfRange = true;
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1)) {
    args.emplace_back(rest.substr(0, nul));
  }
  args.emplace_back(rest);

  for (const std::string& arg : args) {
    int64_t value = 0;
    std::string reason;
    const bool ok = wex::parseFlagInt(arg, value, reason);
    bool outOfRange = false;
    const std::optional<int64_t> want = referenceInt(arg, outOfRange);
    check(ok == want.has_value(), "parseFlagInt accepts differently from the reference", arg);
    if (ok) check(value == *want, "parseFlagInt value differs from the reference", arg);
    if (!ok) {
      check(reason == (outOfRange ? "value out of range" : "parse error"),
            "parseFlagInt gives the wrong reason", arg + ": " + reason);
    }
  }

  std::string input;
  int64_t count = 1;
  bool web = false;
  wex::FlagSet flags("wex-cloner");
  flags.stringFlag("input", &input, "Path to the input wex file");
  flags.intFlag("count", &count, "Number of clones to generate");
  flags.boolFlag("web", &web, "Start web server");
  std::string errText;
  const auto outcome = flags.parse(args, errText);
  check(flags.setCount() <= 3, "more flags set than defined");
  if (outcome == wex::FlagSet::Outcome::kOk) {
    const auto& tail = flags.rest();
    check(tail.size() <= args.size() &&
              std::equal(tail.begin(), tail.end(), args.end() - static_cast<long>(tail.size())),
          "the arguments left are not a tail of the list");
  } else {
    check(errText.find(flags.usage()) != std::string::npos, "an error without the listing");
  }
  return 0;
}
