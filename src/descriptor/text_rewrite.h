// Text-level tools for the descriptor rewrites: replace-all over regular-expression matches and
// over a literal text, and the line rules of the templated-descriptor rewrite.
//
// Replacement texts are always inserted as they stand: no character in them (not "$", not "\")
// has a special meaning.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

namespace wex {

// Compiles `pattern` for matching byte by byte (RE2's Latin-1 mode): on valid UTF-8 the result
// is the same as matching characters, and a byte that is not valid UTF-8 counts as one more
// ordinary character instead of stopping a match.
RE2::Options byteMatchingOptions();

// Calls `build(out, groups)` for every match of `re` in `text`, left to right and without
// overlaps, and returns `text` with each match replaced by what `build` appended to `out`.
// `groups[0]` is the whole match, `groups[i]` group i (empty when it did not take part).
// An empty match right after the previous match is left alone, and after an empty match the
// search goes on one character (one UTF-8 sequence) further.
std::string replaceAllMatches(
    std::string_view text, const RE2& re,
    const std::function<void(std::string& out, const std::string_view* groups)>& build);

// `text` with every occurrence of `from` replaced by `to`, left to right without overlaps.
// An empty `from` replaces nothing.
std::string replaceAllText(std::string_view text, std::string_view from, std::string_view to);

// The value of a package line (or "package:" value) in quotes: the quote character and the text
// between the quotes, when `value` is exactly one complete single- or double-quoted scalar.
struct QuotedValue {
  char quote = 0;  // '\'' or '"', 0 when `value` is not quoted
  std::string_view inner;
};
QuotedValue splitQuoted(std::string_view value);

// For every line matched by `re` (group 1: the key and blanks, group 2: the rest of the line),
// appends `suffix` to the value: before a line's carriage return, and inside the closing quote
// when the value is one quoted scalar (escaped for its quote style). Everything else stays.
std::string appendToMatchedLines(std::string_view text, const RE2& re, std::string_view suffix);

}  // namespace wex
