// The files compiled into the program: the page ("templates/index.html") and the code editor's
// files ("static/vs/..."), with their gzip forms and entity tags made by the build.
#pragma once

#include <vector>

#include "http/embedded.h"

namespace wex::web {

// Every embedded file, sorted by path (defined in the generated source).
std::vector<http::EmbeddedFile> loadEmbeddedFiles();

}  // namespace wex::web
