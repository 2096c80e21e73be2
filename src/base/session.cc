/*
 * Maps session ids and file names to paths below one process-wide base directory, and makes,
 * probes and removes the folders there. The base must be recorded before the first Session is
 * built: the constructor stores the joined path, so a later change of the base does not reach it.
 * The path methods only compute names and leave the disk alone.
 */
#include "base/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/random.h"
#include "base/temp_dir.h"

namespace wex {
namespace fs = std::filesystem;
namespace {

fs::path& storage() {
  static fs::path dir;
  return dir;
}

constexpr std::string_view kSourcePrefix = "original_";

}  // namespace

void setSessionBaseDir(fs::path dir) { storage() = std::move(dir); }

const fs::path& sessionBaseDir() { return storage(); }

// The search for ".." is wider than a climb needs: "a..b" is refused too. An empty value passes.
bool isRefusedPathValue(std::string_view value) {
  return value == "." || value.find("..") != std::string_view::npos;
}

Status checkPageID(std::string_view pageId, PageIdUse use) {
  bool refused = pageId.find('/') != std::string_view::npos ||
                 pageId.find('\0') != std::string_view::npos ||
                 (use == PageIdUse::kFetched && pageId.find("..") != std::string_view::npos);
  if (refused) return fail(ErrorKind::Invalid, "invalid page id: " + std::string(pageId));
  return {};
}

std::string sourceFileName(std::string_view fileName) {
  return std::string(kSourcePrefix).append(fileName);
}

// dir_ reads the member id_, not the parameter, which has been moved from by then; this relies on
// id_ being declared before dir_.
Session::Session(std::string id) : id_(std::move(id)), dir_(sessionBaseDir() / id_) {}

Session Session::fresh() { return Session(generateID()); }

Result<Session> Session::create() {
  Session session = fresh();
  if (Status made = session.make(); !made) return fail(made.error());
  return session;
}

Result<Session> Session::open(std::string_view id) {
  if (isRefusedPathValue(id)) {
    return fail(ErrorKind::Invalid, "invalid session id: " + std::string(id));
  }
  return Session(std::string(id));
}

Status Session::make() const {
  // A plain mkdir fails with EEXIST when the folder is there already, so a new session cannot
  // silently share the folder of an older one.
  if (::mkdir(dir_.c_str(), 0755) != 0) return fail(systemError("mkdir", dir_.native(), errno));
  return {};
}

Result<bool> Session::exists() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absence; a denied search, for example, is reported as an error instead
  // of as a missing session.
  if (errno == ENOENT) return false;
  return fail(systemError("stat", dir_.native(), errno));
}

fs::path Session::sourcePackage(std::string_view pageId) const {
  return dir_ / sourceFileName(std::string(pageId) + ".wex");
}

fs::path Session::uploadedSource(std::string_view fileName) const {
  return dir_ / sourceFileName(fileName);
}

fs::path Session::outputDir() const { return dir_ / "output"; }

Result<fs::path> Session::outputFile(std::string_view name) const {
  if (isRefusedPathValue(name)) {
    return fail(ErrorKind::Invalid, "invalid file name: " + std::string(name));
  }
  return outputDir() / name;
}

fs::path Session::bundle() const { return dir_ / "all_clones.zip"; }

Status Session::makeOutputDir() const { return makeDirectories(outputDir(), 0755); }

Status Session::remove() const {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return fail(systemError("unlinkat", dir_.native(), ec.value()));
  return {};
}

void Session::removeQuietly() const noexcept { removeAllQuietly(dir_); }

}  // namespace wex
