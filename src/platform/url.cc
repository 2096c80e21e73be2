/*
 * Percent-encodes byte by byte, with keepsAsIs choosing what passes through. escapePath splits at
 * each slash and hands the pieces to escapePathSegment, which would itself turn a slash into
 * "%2F". A "%" becomes "%25", so text that is already escaped gets escaped again.
 */
#include "platform/url.h"

namespace wex {
namespace {

bool keepsAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned, so that a byte of 0x80 or more still gives table indexes 0 to 15.
  for (unsigned char c : segment) {
    if (keepsAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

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
