// Percent-encoding of URL path segments, for the URLs this program builds from file names and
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

}  // namespace wex
