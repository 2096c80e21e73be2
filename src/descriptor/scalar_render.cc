/*
 * Writes a text as a YAML scalar that reads back as the same string. renderScalar starts from the
 * requested style and moves only towards stronger quoting: plain, then single-quoted, then
 * double-quoted. plainAllowed and singleQuotedAllowed scan the text by code point and refuse what
 * their style cannot carry; what they refuse ends in doubleQuoted, which can escape it.
 */
#include "descriptor/scalar_render.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace wex {
namespace {

// isPrintable accepts the line feed, 0x85, 0x2028 and 0x2029, so both style checks have to test
// for breaks separately.
bool isBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isBlank(char32_t c) { return c == ' ' || c == '\t'; }

// Printable in the YAML sense, as an emitter sees it: the tab and the byte order mark count as
// special characters, which only a double-quoted scalar can carry.
bool isPrintable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Texts that a YAML 1.1 or 1.2 (core schema) reader resolves to something other than a string
// when written plain.
bool resolvesToNonString(std::string_view text) {
  // The whole text has to match: "no", "007", "12:30" and "2024-01-02" need quotes, while "1.2.3"
  // and "12 apps" can stay plain.
  static const RE2 kNonString(
      // null, booleans (1.1 and 1.2)
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // integers: binary, octal (0o and 1.1's leading 0), hexadecimal, decimal, sexagesimal
      "|[-+]?(?:0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*|[1-9][0-9_]*(?::[0-5]?[0-9])+)"
      // floats, infinities, not-a-number
      "|[-+]?(?:\\.[0-9_]+|[0-9][0-9_]*(?:\\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      // timestamps
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(?:(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*Z|[ \\t]*[-+][0-9]{1,2}(?::[0-9]{2})?)?)?"
      // merge and value keys
      "|<<|=");
  return RE2::FullMatch(text, kNonString);
}

}  // namespace

bool plainAllowed(std::string_view text, bool inFlow) {
  // An empty plain scalar would read as null, and a reader strips blanks at either end of a plain
  // one.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  // These open a document start or end marker when they stand at the beginning of a line. The test
  // is wider than the marker itself and refuses "---x" too.
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (resolvesToNonString(text)) return false;
  bool precededByBlank = true;
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (!ch.valid || !isPrintable(ch.codePoint) || isBreak(ch.codePoint)) return false;
    const size_t next = pos + ch.length;
    // The end of the text counts as a blank, so "a:" is refused just as "a: b" is; both could read
    // as a mapping key.
    const bool followedByBlank = next >= text.size() || isBlank(decodeUtf8(text, next).codePoint) ||
                                 isBreak(decodeUtf8(text, next).codePoint);
    const char32_t c = ch.codePoint;
    if (pos == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) {
        return false;
      }
      // These characters are indicators only before a blank, so in block context "-x" and ":x" may
      // stay plain while "- x" may not.
      if ((c == '?' || c == ':') && (inFlow || followedByBlank)) return false;
      if (c == '-' && followedByBlank) return false;
    } else {
      if (inFlow && std::u32string_view(U",?[]{}").find(c) != std::u32string_view::npos) {
        return false;
      }
      // In block context "a:b" stays plain; in flow context every later colon forces quotes.
      if (c == ':' && (inFlow || followedByBlank)) return false;
      // A "#" after a blank would start a comment and cut the value: "a #1" needs quotes, "a#1"
      // does not.
      if (c == '#' && precededByBlank) return false;
    }
    precededByBlank = isBlank(c);
    pos = next;
  }
  return true;
}

// Single quotes offer no escapes, and a reader folds line breaks inside them, so one such
// character rules the style out.
bool singleQuotedAllowed(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    if (!ch.valid || !isPrintable(ch.codePoint) || isBreak(ch.codePoint)) return false;
    pos += ch.length;
  }
  return true;
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // A doubled quote is the only way to write one in this style: "it's" becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Returns the escaped text without the surrounding quotes, which doubleQuoted adds.
std::string doubleQuotedBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8(text, pos);
    const char32_t c = ch.codePoint;
    pos += ch.length;
    // Each named case continues the outer loop, so the code after the switch sees only characters
    // without a short escape. The line feed and 0x85 count as printable and would otherwise be
    // written raw.
    switch (c) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      appendUtf8(out, c);
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<uint32_t>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<uint32_t>(c));
    }
  }
  return out;
}

std::string doubleQuoted(std::string_view text) { return "\"" + doubleQuotedBody(text) + "\""; }

std::string renderScalar(std::string_view text, ScalarStyle style, bool inFlow) {
  // A plain "yes" becomes 'yes', and one holding a tab goes on to double quotes. Styles other than
  // plain and single-quoted go straight to double quotes.
  if (style == ScalarStyle::kPlain && plainAllowed(text, inFlow)) return std::string(text);
  if ((style == ScalarStyle::kPlain || style == ScalarStyle::kSingleQuoted) &&
      singleQuotedAllowed(text)) {
    return singleQuoted(text);
  }
  return doubleQuoted(text);
}

}  // namespace wex
