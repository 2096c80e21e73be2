// Checked decimal numbers from outside text.
#pragma once

#include <cstdint>
#include <string_view>

namespace wex {

// Digits only (no sign, no blanks) whose value fits 64 bits; false otherwise.
bool parseDecimal(std::string_view text, uint64_t& out);

}  // namespace wex
