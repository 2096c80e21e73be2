// Writing one YAML scalar: which styles can carry a text, and the text in each style.
//
// The rules follow a YAML emitter's scalar analysis, so that whatever is written reads back as
// exactly the same string: a plain scalar may not be empty, start or end with a space, start
// with an indicator, hold ": ", " #", a line break, a tab or other special character, flow
// indicators inside a flow collection, or look like a null, boolean, number or timestamp;
// a single-quoted scalar may not hold line breaks or special characters; a double-quoted scalar
// carries everything with escapes. Characters outside ASCII are written as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "descriptor/yaml_tree.h"

namespace wex {

// True when a plain scalar with `text` reads back as the same string (in a flow collection when
// `inFlow`): never empty, no leading or trailing space, no indicator at the start, no ": " or
// " #", no line break or special character, and not a text that YAML 1.1 or 1.2 resolves to a
// null, boolean, number, timestamp, merge key or value key.
bool plainAllowed(std::string_view text, bool inFlow);
// True when a single-quoted scalar on one line can carry `text`.
bool singleQuotedAllowed(std::string_view text);

// 'text' with every "'" doubled.
std::string singleQuoted(std::string_view text);
// The inside of a double-quoted scalar: "\" and '"' escaped, line breaks and characters that are
// not printable as escapes; an invalid UTF-8 sequence is written as U+FFFD.
std::string doubleQuotedBody(std::string_view text);
// '"' + doubleQuotedBody(text) + '"'.
std::string doubleQuoted(std::string_view text);

// `text` written in `style` when that style can carry it, else in the next style that can:
// plain, then single-quoted, then double-quoted. Literal and folded block scalars are written
// double-quoted. The result never spans more than one line.
std::string renderScalar(std::string_view text, ScalarStyle style, bool inFlow);

}  // namespace wex
