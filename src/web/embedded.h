// The files compiled into the program: the page ("templates/index.html") and the code editor's
// files ("static/vs/..."), each with its gzip form and entity tag made at build time (see
// src/web/CMakeLists.txt and scripts/gzip_embedded.py). The entity tag is the first 16 hex digits
// of the SHA-256 of the file's bytes, in double quotes. Read-only data that lives as long as the
// process; safe from any thread.
#pragma once

#include <vector>

#include "http/embedded.h"

namespace wex::web {

// Every embedded file, sorted by path (defined in the generated source).
std::vector<http::EmbeddedFile> loadEmbeddedFiles();

}  // namespace wex::web
