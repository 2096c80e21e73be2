// The session base directory: made once at start ("wex-sessions-" in the system temporary
// directory), read by every module that makes or serves sessions, removed before every end the
// program brings about itself.
//
// Written once before any other thread runs, only read afterwards: no lock.
#pragma once

#include <filesystem>

namespace wex {

// Records the directory; called once by main after it made the directory.
void setSessionBaseDir(std::filesystem::path dir);

// The directory, or an empty path before setSessionBaseDir.
const std::filesystem::path& sessionBaseDir();

}  // namespace wex
