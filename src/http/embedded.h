// Files compiled into the program, each with its gzip form made at build time (when that is
// smaller) and an entity tag, and the serving of a tree of them the way a file server serves a
// folder. Read-only data that lives as long as the process; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace wex::http {

struct EmbeddedFile {
  std::string_view path;  // "/"-separated, relative to the embedded root
  std::string_view data;
  std::string_view gzip;  // the gzip form, empty when it would not be smaller
  std::string etag;       // strong tag of `data`, with its quotes
};

// The files below one folder of the embedded root, addressed relative to that folder. Folders
// exist only as the leading parts of file paths.
class EmbeddedTree {
 public:
  // The sub-tree at `dir` ("static") of `files` (sorted by path). Error when no file lies below
  // it.
  static Result<EmbeddedTree> sub(const std::vector<EmbeddedFile>& files, std::string_view dir);

  // The file at the relative path `rel` ("vs/loader.js"), or null.
  const EmbeddedFile* file(std::string_view rel) const;
  // True for "" (the tree's root) and every folder that holds a file.
  bool isDir(std::string_view rel) const;
  // Names of the entries directly in folder `rel`, in byte order; folders end with "/".
  std::vector<std::string> list(std::string_view rel) const;

 private:
  std::vector<EmbeddedFile> files_;  // paths relative to the tree, sorted
};

// True when an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") listed with a q-value
// above 0, or else "*" with one; names and parameters without regard to case. "" accepts none.
bool acceptsGzip(std::string_view acceptEncoding);

// The entity tag of a file's gzip form: its identity tag with "-gz" before the closing quote
// (the tag "abc" becomes "abc-gz", quotes included), "" for "".
std::string gzipEtag(std::string_view etag);

// Answers with one embedded file: gzip-compressed when the request accepts it (and asks for no
// range), identity otherwise, with Vary: Accept-Encoding, its ETag (gzipEtag for the gzip form),
// `cacheControl` (none when ""), and 304 for an If-None-Match that names either tag. The content
// type comes from the name's extension, else from the identity bytes. Otherwise as serveContent
// (ranges of the identity bytes, HEAD, 412).
void serveEmbeddedFile(const Request& req, Response& res, const EmbeddedFile& file,
                       std::string_view cacheControl);

// Serves the tree at the catch-all path `upath` ("/vs/loader.js"): a file, a listing of a
// folder ("/" lists the root), a redirect from a folder without its trailing slash to it and
// from a file with one to it; 404 "404 page not found" otherwise.
void serveEmbeddedTree(const Request& req, Response& res, const EmbeddedTree& tree,
                       std::string upath, std::string_view cacheControl);

}  // namespace wex::http
