/*
 * Turns an argument list into values stored through pointers the caller registered. Registration
 * files each flag in a map with its kind, target and a default text taken from the target's
 * current value, so targets must hold their defaults by then and stay alive until parsing ends.
 * The parse loop splits each argument into name and value, looks the name up and lets setValue
 * convert by kind. A failure appends the message and the listing to the caller's string and stops
 * at once, leaving flags stored earlier in the run changed.
 */
#include "cli/flags.h"

#include <fmt/format.h>

namespace wex {
namespace {

// The fallback 99 exceeds every base in use, so one `d >= base` test in the caller rejects both
// foreign characters and digits too large for the base, such as '8' in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Go-style quoting of a value inside a message: "..." with escapes for quotes and controls.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned on purpose: with a signed char, bytes from 0x80 up would compare below 0x20 and UTF-8
  // text would come out as \x escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Underscores must separate digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
  // `saw` is the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else. So "0x_1f" and "1_000" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// `out` is written on success alone, but `reason` is preset and means something just when the
// result is false.
bool parseFlagInt(std::string_view text, int64_t& out, std::string& reason) {
  reason = "parse error";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are needed for a prefix plus a digit. A bare "0x" therefore falls to octal,
    // where 'x' is refused; "0" leaves no digits and yields 0, and "010" yields 8.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return false;
    // Tests before multiplying, since the product would wrap. In base 10 with value
    // 1844674407370955161, digit 5 still fits and digit 6 does not. The scan goes on after an
    // overflow, so a bad character further on is still reported as a parse error.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
      overflow = true;
    } else {
      value = value * base + static_cast<uint64_t>(d);
    }
  }
  // Takes the full text, because the check needs the sign and prefix already stripped from `s`.
  if (underscores && !underscoresOk(text)) return false;
  // The negative side reaches one further: 2^63 is accepted after a minus sign, 2^63 - 1
  // otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) {
    reason = "value out of range";
    return false;
  }
  // Negating while unsigned lets -2^63 through without signed overflow.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool parseFlagBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    // The comma operator stores the value first and then returns true, meaning recognised; the
    // "false" spellings below return true as well.
    if (text == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string help) {
  std::string def = target->empty() ? "" : quote(*target);
  flags_[std::move(name)] = Flag{Kind::kString, target, {}, std::move(help), std::move(def)};
}

void FlagSet::intFlag(std::string name, int64_t* target, std::string help) {
  std::string def = *target == 0 ? "" : std::to_string(*target);
  flags_[std::move(name)] = Flag{Kind::kInt, target, {}, std::move(help), std::move(def)};
}

void FlagSet::boolFlag(std::string name, bool* target, std::string help) {
  std::string def = *target ? "true" : "";
  flags_[std::move(name)] = Flag{Kind::kBool, target, {}, std::move(help), std::move(def)};
}

void FlagSet::funcFlag(std::string name, Setter set, std::string help) {
  flags_[std::move(name)] = Flag{Kind::kFunc, nullptr, std::move(set), std::move(help), {}};
}

// A refused number or boolean leaves the target at its previous value, as conversion goes through
// a local.
bool FlagSet::setValue(Flag& flag, std::string_view value, std::string& reason) {
  switch (flag.kind) {
    case Kind::kString: *static_cast<std::string*>(flag.target) = std::string(value); return true;
    case Kind::kInt: {
      int64_t v = 0;
      if (!parseFlagInt(value, v, reason)) return false;
      *static_cast<int64_t*>(flag.target) = v;
      return true;
    }
    case Kind::kBool: {
      bool b = false;
      if (!parseFlagBool(value, b)) {
        reason = "parse error";
        return false;
      }
      *static_cast<bool*>(flag.target) = b;
      return true;
    }
    case Kind::kFunc: return flag.set(value, reason);
  }
  return false;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.kind == Kind::kInt) line += " int";
    if (flag.kind == Kind::kString) line += " string";
    if (flag.kind == Kind::kFunc) line += " value";
    // A one-letter flag without a value kind keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = flag.help;
    // Indents continuation lines of the help. The step of 6 is the length of the inserted text,
    // which itself starts with a newline that would otherwise be found again without end.
    for (size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    line += help;
    if (!flag.defaultText.empty()) line += fmt::format(" (default {})", flag.defaultText);
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
  auto failWith = [&](const std::string& message) {
    errOut += message + "\n" + usage();
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument counts as a plain argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(fmt::format("bad flag syntax: {}", arg));
    }
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached when the lookup fails, so a registered flag called "help" or "h" takes precedence.
      if (name == "help" || name == "h") {
        errOut += usage();
        return Outcome::kHelp;
      }
      return failWith(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& flag = it->second;
    std::string reason;
    if (flag.kind == Kind::kBool) {
      if (hasValue && !setValue(flag, value, reason)) {
        return failWith(
            fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, reason));
      }
      // A bare switch leaves the next argument alone: in "-web false", web becomes true and
      // "false" ends the flags.
      if (!hasValue) *static_cast<bool*>(flag.target) = true;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          return failWith(fmt::format("flag needs an argument: -{}", name));
        }
        // The next argument is taken whatever it looks like, so "-count -3" passes "-3" as the
        // value.
        value = args[++i];
      }
      if (!setValue(flag, value, reason)) {
        return failWith(
            fmt::format("invalid value {} for flag -{}: {}", quote(value), name, reason));
      }
    }
    // A set, so a repeated flag counts once, while its last value wins.
    set_.insert(std::string(name));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

}  // namespace wex
