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

namespace wex::web {
namespace fs = std::filesystem;

namespace {

// A descriptor above the descriptor module's bound is refused rather than sent to the browser;
// the answer names the file, not the temporary folder it was extracted to.
Result<std::string> readDescriptor(const fs::path& path) {
  auto text = readDescriptorFile(path);
  if (!text && text.error().kind() == ErrorKind::TooLarge) {
    return fail(fmt::format("{} is larger than {} MiB", path.filename().native(),
                            kMaxDescriptorBytes >> 20));
  }
  return text;
}

}  // namespace

void getManifestHandler(Context& ctx) {
  const std::string& pageId = ctx.param("pageId");
  logf("[getManifestHandler] 开始处理请求, pageId={}", pageId);
  if (pageId.empty()) {
    logf("[getManifestHandler] 错误: pageId 为空");
    ctx.json(400, {{"error", "pageId is required"}});
    return;
  }

  logf("[getManifestHandler] 正在获取 WEX 文件, pageId={}", pageId);
  auto sessionDir = GetAppWex(pageId);
  SessionKeeper::Use inUse;
  if (sessionDir) inUse = SessionKeeper::instance().use(sessionDir->filename().native());
  if (!sessionDir) {
    logf("[getManifestHandler] 获取 WEX 失败: {}", sessionDir.error().message());
    ctx.json(500, {{"error", "Failed to get wex: " + sessionDir.error().message()}});
    return;
  }
  logf("[getManifestHandler] 获取 WEX 成功, sessionDir={}", sessionDir->native());

  fs::path wexPath = *sessionDir / ("original_" + pageId + ".wex");
  logf("[getManifestHandler] WEX 文件路径: {}", wexPath.native());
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
    ctx.json(500, {{"error", "Failed to create temp dir: " + temp.error().message()}});
    return;
  }
  const fs::path& tempDir = temp->path();
  logf("[getManifestHandler] 创建临时目录成功: {}", tempDir.native());

  logf("[getManifestHandler] 开始解压 WEX: {} -> {}", wexPath.native(), tempDir.native());
  auto format = extractPackage(wexPath, tempDir);
  if (!format) {
    logf("[getManifestHandler] 解压 WEX 失败: {}", format.error().message());
    ctx.json(500, {{"error", "Failed to extract wex: " + format.error().message()}});
    return;
  }
  logf("[getManifestHandler] 解压 WEX 成功, version={}", (*format)->apiName());

  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (fs::directory_iterator it(tempDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    entries.emplace_back(it->path().filename().native(), it->is_directory(typeEc));
  }
  if (ec) entries.clear();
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
    ctx.json(500, {{"error", "Failed to read manifest.yml: " + manifest.error().message()}});
    return;
  }
  logf("[getManifestHandler] 读取 manifest.yml 成功, 内容长度: {} bytes", manifest->size());

  std::string sessionId = sessionDir->filename().native();
  nlohmann::json answer = {{"manifest", std::move(*manifest)},
                           {"pageId", pageId},
                           {"sessionId", sessionId},
                           {"version", (*format)->apiName()}};
  if ((*format)->hasPackageDescriptor()) {
    fs::path packagePath = tempDir / "package.yml";
    logf("[getManifestHandler] 正在读取 package: {}", packagePath.native());
    auto package = readDescriptor(packagePath);
    if (!package) {
      logf("[getManifestHandler] 读取 package.yml 失败: {}", package.error().message());
      ctx.json(500, {{"error", "Failed to read package.yml: " + package.error().message()}});
      return;
    }
    answer["package"] = std::move(*package);
  }
  logf("[getManifestHandler] 请求处理完成, 返回 sessionId={}", sessionId);
  ctx.json(200, answer);
}

void saveManifestHandler(Context& ctx) {
  const std::string& sid = ctx.param("sid");
  if (isRefusedPathValue(sid)) {
    ctx.json(403, {{"error", "Invalid session ID"}});
    return;
  }
  std::vector<JsonField> fields = {
      {"manifest", "Manifest", JsonField::Type::kString, true},
      {"package", "Package", JsonField::Type::kString, false},
      {"version", "Version", JsonField::Type::kString, false},
      {"pageId", "PageId", JsonField::Type::kString, true},
  };
  if (!readJsonRequest(ctx, "saveManifestRequest", fields)) return;
  const std::string& manifest = fields[0].text;
  const std::string& package = fields[1].text;
  const std::string& version = fields[2].text;
  const std::string& pageId = fields[3].text;
  // A descriptor above the bound every reader applies could be saved but never read again.
  for (const auto& [text, name] :
       {std::pair{&manifest, "manifest.yml"}, {&package, "package.yml"}}) {
    if (text->size() > kMaxDescriptorBytes) {
      ctx.json(413, {{"error", std::string(name) + " is larger than 16 MiB, the limit for "
                                                   "descriptor files"}});
      return;
    }
  }
  // The page id names files inside the session: it must stay one file name.
  if (pageId.find('/') != std::string::npos || pageId.find('\0') != std::string::npos) {
    ctx.json(400, {{"error", "Invalid pageId"}});
    return;
  }
  fs::path sessionDir = sessionBaseDir() / sid;
  struct stat st {};
  if (::stat(sessionDir.c_str(), &st) != 0 && errno == ENOENT) {
    ctx.json(404, {{"error", "Session not found"}});
    return;
  }
  const PackageFormat& format = packageFormatForApiName(version);
  if (format.hasPackageDescriptor() && package.empty()) {
    ctx.json(400, {{"error", "package is required for v2 wex"}});
    return;
  }
  auto filename = repackWex(
      format, sessionDir / ("original_" + pageId + ".wex"), sessionDir / "output", pageId,
      {{std::string(kManifestFile), manifest}, {std::string(kPackageDescriptorFile), package}},
      standardCloneReporter());
  if (!filename) {
    ctx.json(500, {{"error", "Failed to repack wex: " + filename.error().message()}});
    return;
  }
  ctx.json(200, {{"filename", *filename}, {"sessionId", sid}});
}

}  // namespace wex::web
