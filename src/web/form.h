// Form fields of web requests: URL-encoded and multipart bodies, and the clone settings that the
// upload and clone forms share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/color.h"
#include "base/error.h"

namespace wex::web {

class Context;

// Text values kept in memory from one form, in all.
inline constexpr size_t kMaxFormMemory = size_t{32} << 20;

// The plain values of a URL-encoded or multipart form body (first value per name). File parts
// are read and dropped. Error when the body is not a form or breaks its framing.
Result<std::map<std::string, std::string>> readFormValues(Context& ctx);

// True for the error of readFormValues when the form is beyond its bounds (its values above
// kMaxFormMemory, or its body above what the server takes): answered 413.
bool isFormTooLarge(const Error& error);

// Decodes "a=1&b=two+words" into `out` (first value per name); malformed pairs are skipped.
void parseUrlEncoded(std::string_view text, std::map<std::string, std::string>& out);

// The name under which an uploaded file is kept in its session folder: "original_" followed by
// the last path component of the name the browser sent. None when the sent name has no such
// component ("/") or holds a NUL byte (the system would cut the name short at it).
std::optional<std::string> uploadFileName(std::string_view sent);

// The clone count of a form: a decimal integer with an optional sign (anything else counts as
// 0, a number beyond the 64-bit range as the nearer end), then clamped to 1..999.
int64_t parseCountField(std::string_view text);
// The icon colour: parseHexColor, or opaque white when that fails.
Color parseColorField(std::string_view text);
// The name pattern as given, or " (Clone %d)" when empty.
std::string namePatternField(std::string_view text);

}  // namespace wex::web
