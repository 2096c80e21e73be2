// Sessions: the folders below the session base directory in which one piece of work keeps its
// files. The layout of a session is decided here and nowhere else:
//
//   <base>/<id>/                      the session; its id is the folder's name (16 lowercase
//                                     hexadecimal digits when this program makes it)
//   <base>/<id>/original_<name>       the source package: "original_<pageId>.wex" when fetched for
//                                     an installed application, "original_<file name>" when
//                                     uploaded
//   <base>/<id>/output/               the packages built from it (clones, edited packages)
//   <base>/<id>/all_clones.zip        the bundle of the output folder
//
// The base directory is made once at start ("wex-sessions-" in the system temporary directory)
// and removed before every end the program brings about itself. It is written once before any
// other thread runs and only read afterwards: no lock. A Session is a value (an id and its
// folder's path); nothing about sessions is held in memory here, and two requests on one session
// are not coordinated.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wex {

// Records the base directory; called once by main after it made the directory.
void setSessionBaseDir(std::filesystem::path dir);

// The base directory, or an empty path before setSessionBaseDir.
const std::filesystem::path& sessionBaseDir();

// ---- names from outside ----
//
// Names that requests bring in are checked before they touch a file, each by the rule of what it
// becomes in the layout above. The rules differ where the names differ:

// A session id or a file name of a session as one path segment of a URL (the router never puts a
// "/" into one): refused when it is "." or holds ".." anywhere, the ways a segment could climb
// out of its folder.
bool isRefusedPathValue(std::string_view value);

// What a page id names besides the files of its session.
enum class PageIdUse {
  // Only files inside a session ("original_<pageId>.wex", "<pageId>-edited.wex"): it must stay
  // one file name, so no "/" and no NUL byte (the system would cut the name short at it).
  kInSession,
  // Also the platform's local package "<package dir>/<pageId>.wex" and the app store's records:
  // besides, no ".." anywhere, so no reading of it can climb out of a folder.
  kFetched,
};

// Error (Invalid) "invalid page id: <pageId>" when `pageId` breaks the rule of `use`.
Status checkPageID(std::string_view pageId, PageIdUse use);

// ---- sessions ----

class Session {
 public:
  // A session with a new random id; its folder is not made yet (see make()).
  static Session fresh();
  // fresh() then make().
  static Result<Session> create();
  // The session `id` names. Error (Invalid) "invalid session id: <id>" when isRefusedPathValue
  // refuses the id. The folder may not exist: exists() tells.
  static Result<Session> open(std::string_view id);

  // Makes the session's folder (mode 0755 before the umask). Error: "mkdir <dir>: <reason>".
  Status make() const;
  // Whether the folder exists. Error: the stat error when it is not absence ("stat <dir>: ...").
  Result<bool> exists() const;

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The source package fetched for page `pageId`: "original_<pageId>.wex".
  std::filesystem::path sourcePackage(std::string_view pageId) const;
  // An uploaded source package, kept as "original_" + `fileName`.
  std::filesystem::path uploadedSource(std::string_view fileName) const;
  // The folder of the built packages.
  std::filesystem::path outputDir() const;
  // The file `name` of the output folder. Error (Invalid) "invalid file name: <name>" when
  // isRefusedPathValue refuses the name.
  Result<std::filesystem::path> outputFile(std::string_view name) const;
  // The bundle of the output folder.
  std::filesystem::path bundle() const;

  // Makes the output folder and any missing parent (mode 0755 before the umask); success when it
  // exists already. Error: makeDirectories' error.
  Status makeOutputDir() const;

  // Removes the session with everything in it; success when it does not exist. Error:
  // "unlinkat <dir>: <reason>".
  Status remove() const;
  // remove() ignoring errors.
  void removeQuietly() const noexcept;

 private:
  explicit Session(std::string id);

  std::string id_;
  std::filesystem::path dir_;
};

// The name a source package is kept under in its session: "original_" + `fileName`.
std::string sourceFileName(std::string_view fileName);

}  // namespace wex
