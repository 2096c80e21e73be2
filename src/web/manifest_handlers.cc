// The manifest editor's handlers: fetch an installed application's descriptor texts into a new
// session, and save edited texts as a new package in that session.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "archive/package_format.h"
#include "base/files.h"
#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "clone/repack.h"
#include "descriptor/descriptor.h"
#include "platform/platform.h"
#include "web/handlers.h"
#include "web/json_request.h"
#include "web/sessions.h"
#include "web/status.h"

namespace wex::web {
namespace fs = std::filesystem;

namespace {

// A descriptor above the descriptor module's bound is refused rather than sent to the browser;
// the answer names the file, not the temporary folder it was extracted to.
Result<std::string> readDescriptor(const fs::path& path) {
  // Only the too-large error is reworded. Other failures go back as they came, and the caller puts
  // its own prefix before them.
  auto text = readDescriptorFile(path);
  if (!text && text.error().kind() == ErrorKind::TooLarge) {
    // The shift turns bytes into MiB: 16777216 >> 20 is 16.
    return fail(fmt::format("{} is larger than {} MiB", path.filename().native(),
                            kMaxDescriptorBytes >> 20));
  }
  return text;
}

}  // namespace

// The steps build on one another: fetch the package into a session, unpack it into a temporary
// folder, read the descriptors, answer. The first of these to fail answers with its own prefix and
// returns, so a request gets one answer. The client is given pageId, sessionId and version because
// saveManifestHandler needs the page id, a session id and the version again.
void getManifestHandler(Context& ctx) {
  const std::string& pageId = ctx.param("pageId");
  logf("[getManifestHandler] 开始处理请求, pageId={}", pageId);
  if (pageId.empty()) {
    logf("[getManifestHandler] 错误: pageId 为空");
    ctx.json(400, {{"error", "pageId is required"}});
    return;
  }

  logf("[getManifestHandler] 正在获取 WEX 文件, pageId={}", pageId);
  auto session = ctx.service.platform.fetchPackage(pageId);
  // Declared outside the if so that the use lasts until the handler returns, not just to the end
  // of that statement. A failed fetch has no session and so no id to pass.
  SessionKeeper::Use inUse;
  if (session) inUse = ctx.service.sessions.use(session->id());
  if (!session) {
    logf("[getManifestHandler] 获取 WEX 失败: {}", session.error().message());
    ctx.jsonError(session.error(), "Failed to get wex: ");
    return;
  }
  logf("[getManifestHandler] 获取 WEX 成功, sessionDir={}", session->dir().native());

  fs::path wexPath = session->sourcePackage(pageId);
  logf("[getManifestHandler] WEX 文件路径: {}", wexPath.native());
  // The size is only for the log. A failed stat does not end the request: extractPackage is given
  // the same path next, and its error is the one the client sees.
  struct stat st {};
  if (::stat(wexPath.c_str(), &st) != 0) {
    logf("[getManifestHandler] WEX 文件状态检查失败: {}",
         systemError("stat", wexPath.native(), errno).message());
  } else {
    logf("[getManifestHandler] WEX 文件大小: {} bytes", static_cast<int64_t>(st.st_size));
  }

  auto temp = TempDir::create("wex-manifest-");
  if (!temp) {
    logf("[getManifestHandler] 创建临时目录失败: {}", temp.error().message());
    ctx.jsonError(temp.error(), "Failed to create temp dir: ");
    return;
  }
  const fs::path& tempDir = temp->path();
  logf("[getManifestHandler] 创建临时目录成功: {}", tempDir.native());

  logf("[getManifestHandler] 开始解压 WEX: {} -> {}", wexPath.native(), tempDir.native());
  // The result holds the package's format, which decides below whether package.yml is read and
  // which version the client is told.
  auto format = extractPackage(wexPath, tempDir);
  if (!format) {
    logf("[getManifestHandler] 解压 WEX 失败: {}", format.error().message());
    ctx.jsonError(format.error(), "Failed to extract wex: ");
    return;
  }
  logf("[getManifestHandler] 解压 WEX 成功, version={}", (*format)->apiName());

  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  // The listing only feeds the log, so the error_code overloads are used: a folder that cannot be
  // read ends the loop instead of throwing.
  for (fs::directory_iterator it(tempDir, ec), end; !ec && it != end; it.increment(ec)) {
    // The type lookup has its own code. With ec, a failure on one entry would end the whole walk.
    std::error_code typeEc;
    entries.emplace_back(it->path().filename().native(), it->is_directory(typeEc));
  }
  // A partial listing is dropped, so after an error the log shows 0 entries.
  if (ec) entries.clear();
  // Directory order is unspecified; the pairs sort by name first, which keeps the log comparable
  // between requests.
  std::sort(entries.begin(), entries.end());
  logf("[getManifestHandler] 解压后文件列表 ({} 个文件):", entries.size());
  for (const auto& [name, isDir] : entries) {
    logf("[getManifestHandler]   - {} (isDir={})", name, isDir);
  }

  fs::path manifestPath = tempDir / "manifest.yml";
  logf("[getManifestHandler] 正在读取 manifest: {}", manifestPath.native());
  auto manifest = readDescriptor(manifestPath);
  if (!manifest) {
    logf("[getManifestHandler] 读取 manifest.yml 失败: {}", manifest.error().message());
    ctx.jsonError(manifest.error(), "Failed to read manifest.yml: ");
    return;
  }
  logf("[getManifestHandler] 读取 manifest.yml 成功, 内容长度: {} bytes", manifest->size());

  const std::string& sessionId = session->id();
  // The manifest text is moved out here, so its size is logged above and *manifest must not be
  // read below.
  nlohmann::json answer = {{"manifest", std::move(*manifest)},
                           {"pageId", pageId},
                           {"sessionId", sessionId},
                           {"version", (*format)->apiName()}};
  // The key "package" is in the answer only for formats that have this descriptor. For those, a
  // package.yml that cannot be read fails the whole request, although the manifest is already in
  // hand.
  if ((*format)->hasPackageDescriptor()) {
    fs::path packagePath = tempDir / "package.yml";
    logf("[getManifestHandler] 正在读取 package: {}", packagePath.native());
    auto package = readDescriptor(packagePath);
    if (!package) {
      logf("[getManifestHandler] 读取 package.yml 失败: {}", package.error().message());
      ctx.jsonError(package.error(), "Failed to read package.yml: ");
      return;
    }
    answer["package"] = std::move(*package);
  }
  logf("[getManifestHandler] 请求处理完成, 返回 sessionId={}", sessionId);
  ctx.json(200, answer);
}

// What the client sends is checked before repackWex gets it: the session id, the JSON body, the
// text sizes, the page id, then the package text if the format calls for one. Each refusal returns
// at once, so the repack is not started.
void saveManifestHandler(Context& ctx) {
  auto session = Session::open(ctx.param("sid"));
  if (!session) {
    ctx.json(kRefusedPathStatus, {{"error", "Invalid session ID"}});
    return;
  }
  // The order matters: the texts are read back by index below, 0 to 3. The package is optional
  // here because the need for it depends on the version, which is known only after binding.
  std::vector<JsonField> fields = {
      {"manifest", "Manifest", JsonField::Type::kString, true},
      {"package", "Package", JsonField::Type::kString, false},
      {"version", "Version", JsonField::Type::kString, false},
      {"pageId", "PageId", JsonField::Type::kString, true},
  };
  // On false the client already has its answer, so a second one must not follow.
  if (!readJsonRequest(ctx, "saveManifestRequest", fields)) return;
  // These four refer into fields, so the vector must not grow or be reassigned while they are in
  // use.
  const std::string& manifest = fields[0].text;
  const std::string& package = fields[1].text;
  const std::string& version = fields[2].text;
  const std::string& pageId = fields[3].text;
  // A descriptor above the bound every reader applies could be saved but never read again.
  for (const auto& [text, name] :
       {std::pair{&manifest, "manifest.yml"}, {&package, "package.yml"}}) {
    // A text of exactly kMaxDescriptorBytes passes, and so does an empty package.
    if (text->size() > kMaxDescriptorBytes) {
      Error tooLarge(ErrorKind::TooLarge,
                     std::string(name) + " is larger than 16 MiB, the limit for descriptor files");
      ctx.jsonError(tooLarge, "", {ErrorKind::TooLarge});
      return;
    }
  }
  // The page id names files inside the session only.
  if (Status st = checkPageID(pageId, PageIdUse::kInSession); !st) {
    ctx.json(statusFor(st.error(), {ErrorKind::Invalid}), {{"error", "Invalid pageId"}});
    return;
  }
  // Only absence is answered here; a session that cannot be looked at fails in the repack.
  if (auto exists = session->exists(); exists && !*exists) {
    ctx.json(statusOfKind(ErrorKind::NotFound), {{"error", "Session not found"}});
    return;
  }
  const PackageFormat& format = packageFormatForApiName(version);
  if (format.hasPackageDescriptor() && package.empty()) {
    ctx.json(400, {{"error", "package is required for v2 wex"}});
    return;
  }
  // The package text is passed even when the format has no such descriptor, and may then be empty.
  auto filename = repackWex(
      format, session->sourcePackage(pageId), session->outputDir(), pageId,
      {{std::string(kManifestFile), manifest}, {std::string(kPackageDescriptorFile), package}},
      standardCloneReporter());
  if (!filename) {
    ctx.jsonError(filename.error(), "Failed to repack wex: ");
    return;
  }
  ctx.json(200, {{"filename", *filename}, {"sessionId", session->id()}});
}

}  // namespace wex::web
