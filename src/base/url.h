// Percent-encoding, for the URLs and header values this program builds from file names and
// package ids.
#pragma once

#include <string>
#include <string_view>

namespace wex {

// `segment` with every byte other than the unreserved characters (letters, digits, "-", ".",
// "_", "~") and the sub-delimiters allowed in a path segment ("!$&'()*+,;=:@") written as "%XX"
// (upper-case hex). Ordinary ids and file names come out unchanged.
std::string escapePathSegment(std::string_view segment);

// `path` ("/"-separated) with each segment escaped; the slashes stay.
std::string escapePath(std::string_view path);

// `text` as a URL query component: every byte but the unreserved characters written as "%XX"
// (so a space is "%20", never "+"), as RFC 5987 file names in Content-Disposition want it.
std::string escapeComponent(std::string_view text);

// `text` with its "%XX" escapes decoded, and "+" as a space when `plusIsSpace` (query strings
// and URL-encoded forms). False on a broken escape ("%", "%4", "%zz").
bool percentDecode(std::string_view text, bool plusIsSpace, std::string& out);

// A request path decoded the lenient way: a broken escape stays as it stands.
std::string percentDecodePath(std::string_view path);

}  // namespace wex
