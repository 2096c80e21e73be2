// UTF-8: decoding one character, checking a whole text, encoding a code point. Well-formed means
// what RFC 3629 allows: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wex {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
  char32_t codePoint = 0;  // U+FFFD when not valid
  size_t length = 1;       // bytes taken; 1 when not valid
  bool valid = false;
};

// The character that starts at byte `pos` (< text.size()). A byte that does not start a
// well-formed sequence, or a sequence cut short by the end of `text`, gives U+FFFD of length 1.
Utf8Char decodeUtf8(std::string_view text, size_t pos);

// True when all of `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

// Appends `codePoint` (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace wex
