// Form fields of web requests (read by the HTTP layer; see http/form_reader.h): the clone
// settings that the upload and clone forms share, and the name of an upload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/color.h"
#include "base/error.h"

namespace wex::web {

// Text values kept in memory from one form, in all.
inline constexpr size_t kMaxFormMemory = size_t{32} << 20;
// The most a form body of the clone route may hold (uploads have their own bound).
inline constexpr uint64_t kMaxFormBody = uint64_t{64} << 20;

// The name of an uploaded file: the last path component of the name the browser sent (its
// session keeps it as Session::uploadedSource of that name). None when the sent name has no such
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
