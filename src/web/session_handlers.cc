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
#include "clone/clone.h"
#include "http/file_serving.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/sessions.h"
#include "web/status.h"

namespace wex::web {
namespace fs = std::filesystem;

namespace {

// Packages and other session files go out as bytes to save, never as something to display.
constexpr std::string_view kPackageType = "application/octet-stream";

// Removes a session in the background; the caller does not wait.
void removeSessionLater(const Session& session) {
  try {
    std::thread([session] { session.removeQuietly(); }).detach();
  } catch (const std::system_error&) {
    session.removeQuietly();
  }
}

}  // namespace

void uploadHandler(Context& ctx) {
  // The server has read the form: its values, and the first "file" part written to a spool
  // file in the session base directory as it arrived.
  const http::Request& req = ctx.req;
  if (req.bodyStatus == http::BodyStatus::kTooLarge) {
    ctx.text(413, "Upload too large");
    return;
  }
  const http::FormFile* upload = req.form.files.empty() ? nullptr : &req.form.files.front();
  // A file part without a name is what a browser sends when no file was chosen: no file.
  if (req.bodyStatus != http::BodyStatus::kOk || !req.form.multipart || upload == nullptr ||
      upload->filename.empty()) {
    // A form that could not be read in full holds no usable file: nothing of it stays.
    ctx.text(400, "Upload failed");
    return;
  }
  std::map<std::string, std::string> values = req.form.values;
  const int64_t count = parseCountField(values["count"]);
  auto runId = values.find("runId");
  std::optional<RunScope> run =
      beginRun(ctx, runId == values.end() ? nullptr : &runId->second, count, RunPhase::kExtracting);
  if (!run) return;
  if (run->cancelRequested()) {
    // Stopped while the file arrived: nothing of it is kept.
    answerRunFailure(ctx, *run, Error(ErrorKind::Cancelled, "cancelled before cloning"), "",
                     nullptr);
    return;
  }
  auto room = reserveForClones(ctx.service.sessions, upload->path, count);
  if (!room) {
    ctx.text(statusFor(room.error(), {ErrorKind::NoSpace}), room.error().message());
    return;
  }
  const Session session = Session::fresh();
  // In use until the answer: the sweeper never takes a session from under its run.
  SessionKeeper::Use inUse = ctx.service.sessions.use(session.id());
  if (!session.make()) {
    ctx.text(500, "Session error");
    return;
  }
  std::optional<std::string> name = uploadFileName(upload->filename);
  if (!upload->error.empty()) {
    // A cut copy would be cloned as if whole; no answer names the session, so none of it stays.
    logf("[uploadHandler] failed to save upload: {}", upload->error);
  }
  const fs::path savedPath = name ? session.uploadedSource(*name) : fs::path();
  if (!name || !upload->error.empty() || ::rename(upload->path.c_str(), savedPath.c_str()) != 0) {
    session.removeQuietly();
    ctx.text(500, "Save failed");
    return;
  }

  CloneConfig config;
  config.Count = count;
  config.IconColor = parseColorField(values["icon_color"]);
  config.NamePattern = namePatternField(values["name_pattern"]);
  config.OutputDir = session.outputDir();
  (void)session.makeOutputDir();  // a failure surfaces when the pipeline writes there

  RunReporter reporter(*run);
  auto files = processWex(savedPath.native(), config, 0, reporter);
  if (!files && files.error().kind() == ErrorKind::Cancelled) {
    answerRunFailure(ctx, *run, files.error(), "Processing error: ", &session);
    return;
  }
  if (!files) {
    ctx.text(statusFor(files.error(), {}), "Processing error: " + files.error().message());
    return;
  }
  run->finish(RunPhase::kDone);
  ctx.json(200, {{"files", *files}, {"sessionId", session.id()}});
}

void downloadHandler(Context& ctx) {
  const std::string& file = ctx.param("file");
  auto session = Session::open(ctx.param("sid"));
  auto path = session ? session->outputFile(file) : Result<fs::path>();
  if (!session || !path) {
    ctx.empty(kRefusedPathStatus);
    return;
  }
  std::function<void()> onDone;
  if (ctx.query("cleanup") == "true") onDone = [s = *session] { removeSessionLater(s); };
  http::serveDiskFile(ctx.req, ctx.res, *path,
                      {std::string(kPackageType), file, std::move(onDone)});
}

namespace {

// The bundle of the session's output folder, rebuilt when the folder changed since it was made:
// a finished bundle carries the folder's modification time as its own.
Status ensureBundle(const Session& session) {
  const fs::path bundle = session.bundle();
  const fs::path output = session.outputDir();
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
  fs::path temp = bundle;
  temp.replace_filename("." + bundle.filename().native() + "." + generateID() + ".tmp");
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
  auto session = Session::open(ctx.param("sid"));
  if (!session) {
    ctx.empty(kRefusedPathStatus);
    return;
  }
  if (auto st = ensureBundle(*session); !st) {
    logf("[downloadAllHandler] zip failed: {}", st.error().message());
    ctx.text(statusFor(st.error(), {}), "Zip failed");
    return;
  }
  std::function<void()> onDone;
  if (ctx.query("cleanup") == "true") onDone = [s = *session] { removeSessionLater(s); };
  http::serveDiskFile(ctx.req, ctx.res, session->bundle(),
                      {"application/zip", "cloned_packages.zip", std::move(onDone)});
}

void cleanupSessionHandler(Context& ctx) {
  auto session = Session::open(ctx.param("sid"));
  if (!session) {
    ctx.json(kRefusedPathStatus, {{"error", "Invalid session ID"}});
    return;
  }
  if (Status removed = session->remove(); !removed) {
    ctx.jsonError(removed.error(), "Failed to cleanup session: ");
    return;
  }
  ctx.json(200, {{"message", "Session cleaned up successfully"}});
}

void wexInstallHandler(Context& ctx) {
  std::string rel = cleanPath("/" + ctx.param("filepath"));
  // cleanPath of a rooted path never climbs above the root: the file stays inside the base.
  // Never a page of this service, whatever the file's name or first bytes.
  const fs::path path = rel == "/" ? sessionBaseDir() : sessionBaseDir() / rel.substr(1);
  http::serveDiskFile(ctx.req, ctx.res, path,
                      {std::string(kPackageType), path.filename().native(), nullptr});
}

}  // namespace wex::web
