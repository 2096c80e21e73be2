// The session file handlers: upload and clone, downloads, the bundle, cleanup, and the install
// route that the platform fetches packages from. (Install from a session is with the platform
// handlers.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "archive/package_archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/session.h"
#include "base/settings.h"
#include "base/temp_dir.h"
#include "clone/clone.h"
#include "web/file_server.h"
#include "web/form.h"
#include "web/handlers.h"

namespace wex::web {
namespace fs = std::filesystem;

namespace {

constexpr size_t kUploadBuffer = size_t{1} << 20;

// Removes a session in the background; the caller does not wait.
void removeSessionLater(fs::path dir) {
  try {
    std::thread([dir] { removeAllQuietly(dir); }).detach();
  } catch (const std::system_error&) {
    removeAllQuietly(dir);
  }
}

// The uploaded package on its way to disk.
class UploadFile {
 public:
  Status open(const fs::path& path) {
    auto fd = createFile(path, 0666);
    if (!fd) return fail(fd.error());
    fd_ = std::move(*fd);
    path_ = path;
    buffer_.reserve(kUploadBuffer);
    return {};
  }
  void write(const char* data, size_t len) {
    if (!error_.message().empty()) return;
    buffer_.append(data, len);
    if (buffer_.size() >= kUploadBuffer) flush();
  }
  // The first write or close error, if any.
  Status finish() {
    flush();
    Status closed = fd_.close();
    if (!error_.message().empty()) return fail(error_);
    return closed;
  }

 private:
  void flush() {
    if (buffer_.empty() || !error_.message().empty()) return;
    if (auto st = writeAll(fd_.get(), buffer_, path_); !st) error_ = st.error();
    buffer_.clear();
  }
  UniqueFd fd_;
  fs::path path_;
  std::string buffer_;
  Error error_;
};

// The value of a Content-Length header, none when absent or not a plain decimal number. A number
// beyond 64 bits reads as the largest value: more than any bound.
std::optional<uint64_t> parseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

}  // namespace

void uploadHandler(Context& ctx) {
  if (!ctx.isMultipart()) {
    ctx.text(400, "Upload failed");
    return;
  }
  enum class Target { kNone, kValue, kFile };
  Target target = Target::kNone;
  std::map<std::string, std::string> values;
  std::string* value = nullptr;
  size_t kept = 0;
  bool sawFile = false;
  bool valuesTooLarge = false;
  const fs::path base = sessionBaseDir();
  fs::path sessionDir;
  std::string sessionId;
  bool sessionFailed = false;
  bool saveFailed = false;
  fs::path savedPath;
  UploadFile file;

  uint64_t received = 0;
  const uint64_t maxUpload = settings().MaxUploadBytes;
  bool uploadTooLarge = false;

  // A body declared larger than the bound is refused before any of it is kept (the server then
  // reads and drops it, so that the client, still sending, gets the answer).
  if (auto declared = parseContentLength(ctx.header("Content-Length"));
      declared && *declared > maxUpload) {
    // A length that 64 bits cannot hold is no body a client sends: not waited for.
    if (*declared == UINT64_MAX) ctx.leaveBodyUnread();
    ctx.text(413, "Upload too large");
    return;
  }

  auto st = ctx.readMultipart(
      [&](const FormPart& part) {
        target = Target::kNone;
        if (part.filename.empty()) {
          target = Target::kValue;
          value = values.count(part.name) ? nullptr : &values[part.name];
          return true;
        }
        if (part.name != "file" || sawFile) return true;  // only the first file counts
        sawFile = true;
        sessionId = generateID();
        sessionDir = base / sessionId;
        if (::mkdir(sessionDir.c_str(), 0755) != 0) {
          sessionFailed = true;
          return true;
        }
        std::optional<std::string> name = uploadFileName(part.filename);
        if (name) savedPath = sessionDir / *name;
        if (!name || !file.open(savedPath)) {
          saveFailed = true;
          return true;
        }
        target = Target::kFile;
        return true;
      },
      [&](const char* data, size_t len) {
        switch (target) {
          case Target::kNone: return true;
          case Target::kValue:
            if (len > kMaxFormMemory - kept) {
              valuesTooLarge = true;
              return false;
            }
            kept += len;
            if (value != nullptr) value->append(data, len);
            return true;
          case Target::kFile:
            received += len;
            if (received > maxUpload) {
              uploadTooLarge = true;
              return false;
            }
            file.write(data, len);
            return true;
        }
        return true;
      });

  if (uploadTooLarge || st == Context::BodyStatus::kTooLarge) {
    if (!sessionDir.empty() && !sessionFailed) removeAllQuietly(sessionDir);
    ctx.text(413, "Upload too large");
    return;
  }
  if (st != Context::BodyStatus::kOk || valuesTooLarge || !sawFile) {
    // A form that could not be read in full holds no usable file: nothing of it stays.
    if (!sessionDir.empty() && !sessionFailed) removeAllQuietly(sessionDir);
    ctx.text(400, "Upload failed");
    return;
  }
  if (sessionFailed) {
    ctx.text(500, "Session error");
    return;
  }
  if (saveFailed) {
    removeAllQuietly(sessionDir);
    ctx.text(500, "Save failed");
    return;
  }
  if (auto saved = file.finish(); !saved) {
    // A cut copy would be cloned as if whole; no answer names the session, so none of it stays.
    logf("[uploadHandler] failed to save upload: {}", saved.error().message());
    removeAllQuietly(sessionDir);
    ctx.text(500, "Save failed");
    return;
  }

  CloneConfig config;
  config.Count = parseCountField(values["count"]);
  config.IconColor = parseColorField(values["icon_color"]);
  config.NamePattern = namePatternField(values["name_pattern"]);
  config.OutputDir = sessionDir / "output";
  ::mkdir(config.OutputDir.c_str(), 0755);

  auto files = processWex(savedPath.native(), config, 0);
  if (!files) {
    ctx.text(500, "Processing error: " + files.error().message());
    return;
  }
  ctx.json(200, {{"files", *files}, {"sessionId", sessionId}});
}

void downloadHandler(Context& ctx) {
  const std::string& sid = ctx.param("sid");
  const std::string& file = ctx.param("file");
  if (isRefusedPathValue(sid) || isRefusedPathValue(file)) {
    ctx.empty(403);
    return;
  }
  fs::path sessionDir = sessionBaseDir() / sid;
  std::function<void()> onDone;
  if (ctx.query("cleanup") == "true") onDone = [sessionDir] { removeSessionLater(sessionDir); };
  serveDiskFile(
      ctx, sessionDir / "output" / file,
      [&] { ctx.res.set_header("Content-Disposition", contentDisposition(file)); },
      std::move(onDone));
}

namespace {

// The bundle of the session's output folder, rebuilt when the folder changed since it was made:
// a finished bundle carries the folder's modification time as its own.
Status ensureBundle(const fs::path& sessionDir) {
  const fs::path bundle = sessionDir / "all_clones.zip";
  const fs::path output = sessionDir / "output";
  struct stat outSt {};
  struct stat bundleSt {};
  bool haveOutput = ::stat(output.c_str(), &outSt) == 0;
  if (::stat(bundle.c_str(), &bundleSt) == 0) {
    if (!haveOutput) return {};
    if (bundleSt.st_mtim.tv_sec == outSt.st_mtim.tv_sec &&
        bundleSt.st_mtim.tv_nsec == outSt.st_mtim.tv_nsec) {
      return {};
    }
  }
  fs::path temp = sessionDir / (".all_clones.zip." + generateID() + ".tmp");
  if (auto st = zipDirectory(output, temp); !st) {
    std::error_code ec;
    fs::remove(temp, ec);
    return st;
  }
  if (haveOutput) {
    struct timespec times[2] = {outSt.st_mtim, outSt.st_mtim};
    ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
  }
  if (::rename(temp.c_str(), bundle.c_str()) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(systemError("rename", temp.native(), err));
  }
  return {};
}

}  // namespace

void downloadAllHandler(Context& ctx) {
  const std::string& sid = ctx.param("sid");
  if (isRefusedPathValue(sid)) {
    ctx.empty(403);
    return;
  }
  fs::path sessionDir = sessionBaseDir() / sid;
  if (auto st = ensureBundle(sessionDir); !st) {
    logf("[downloadAllHandler] zip failed: {}", st.error().message());
    ctx.text(500, "Zip failed");
    return;
  }
  std::function<void()> onDone;
  if (ctx.query("cleanup") == "true") onDone = [sessionDir] { removeSessionLater(sessionDir); };
  serveDiskFile(
      ctx, sessionDir / "all_clones.zip",
      [&] { ctx.res.set_header("Content-Disposition", contentDisposition("cloned_packages.zip")); },
      std::move(onDone));
}

void cleanupSessionHandler(Context& ctx) {
  const std::string& sid = ctx.param("sid");
  if (isRefusedPathValue(sid)) {
    ctx.json(403, {{"error", "Invalid session ID"}});
    return;
  }
  fs::path dir = sessionBaseDir() / sid;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    ctx.json(500, {{"error", "Failed to cleanup session: " +
                                 systemError("unlinkat", dir.native(), ec.value()).message()}});
    return;
  }
  ctx.json(200, {{"message", "Session cleaned up successfully"}});
}

void wexInstallHandler(Context& ctx) {
  std::string rel = cleanPath("/" + ctx.param("filepath"));
  // cleanPath of a rooted path never climbs above the root: the file stays inside the base.
  serveDiskFile(ctx, rel == "/" ? sessionBaseDir() : sessionBaseDir() / rel.substr(1));
}

}  // namespace wex::web
