// Random values from the operating system's cryptographic source (getrandom). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace wex {

// A uniformly random 64-bit value.
uint64_t randomUint64();

// A new session id: 8 random bytes as 16 lowercase hexadecimal digits, high half first.
// The process is aborted if the system's random source is unavailable: an id guessed from a
// weak source would let one user reach another's session.
std::string generateID();

}  // namespace wex
