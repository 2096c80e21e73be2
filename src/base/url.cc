/*
 * Encodes and decodes "%XX" escapes byte by byte, without regard to character encoding. The
 * encoders share one loop and differ only in the predicate that says which bytes stay; the
 * decoders share one escape reader and differ in what a broken escape does. Decoding is a single
 * pass, so "%2541" becomes "%41" and not "A".
 */
#include "base/url.h"

namespace wex {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The unreserved characters and the sub-delimiters a path segment may hold as they are.
bool keepsInSegment(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@': return true;
    default: return false;
  }
}

std::string escapeWhere(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 as an index; a byte such as 0xC3 could be
  // negative as a plain char. It is written as "%C3".
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at `at` ("%XX"), or -1 when there is none.
int escapedByte(std::string_view text, size_t at) {
  // `at` must lie inside the text. The length test comes before the digits are read, so a "%" or
  // "%4" at the end is not read past. "%00" yields 0, which is why failure is -1.
  if (text[at] != '%' || text.size() - at < 3) return -1;
  int hi = hexValue(text[at + 1]);
  int lo = hexValue(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

// On failure `out` holds what was decoded before the broken escape. It is cleared first, so `text`
// must not view into it.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      int byte = escapedByte(text, i);
      if (byte < 0) return false;
      out.push_back(static_cast<char>(byte));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return true;
}

// A broken "%" is copied alone and the scan resumes at the next byte, so "%%41" becomes "%A".
// "%2F" turns into a plain "/", so segments can no longer be told apart afterwards.
std::string percentDecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int byte = escapedByte(path, i);
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view segment) {
  return escapeWhere(segment, keepsInSegment);
}

std::string escapeComponent(std::string_view text) { return escapeWhere(text, isUnreserved); }

// Empty segments survive: "a b//c/" becomes "a%20b//c/".
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (;;) {
    size_t slash = path.find('/');
    out += escapePathSegment(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace wex
