// The package sources: the local package folder first, the app store second.
#include "platform/package_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "base/url.h"
#include "platform/http_get.h"
#include "platform/platform.h"
#include "platform/platform_settings.h"

namespace wex {
namespace {

// 64 * 1,048,576 = 67,108,864 bytes.
constexpr size_t kMaxMetadataBytes = size_t{64} << 20;

// What an app-store answer other than 200 means: the page is not there (404), or the store
// could not give it.
ErrorKind statusKind(long status) {
  return status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable;
}

// The empty folder for the clones; a failure surfaces when something is written there.
void makeOutputDir(const Session& session) { (void)session.makeOutputDir(); }

// Copies everything from `in` to `out`, streaming. Errors: "read <src>: <reason>",
// "write <dst>: <reason>".
Result<uint64_t> copyStream(int in, const std::filesystem::path& srcPath, int out,
                            const std::filesystem::path& dstPath) {
  uint64_t total = 0;
  // copy_file_range keeps the data in the kernel; read/write where it is not supported.
  for (;;) {
    // The null offsets make the kernel use and advance both descriptors' own positions. That is
    // what lets the read/write loop below take over after a partial copy without repeating or
    // skipping bytes, with `total` still right.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    // These errors say that this pair of files cannot be copied in the kernel, not that the data
    // is bad, so the plain loop gets its turn. Any other error ends the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;
    }
    // Ambiguous between source and destination: name the source when reading it fails.
    int err = errno;
    // The destination is a regular file that the caller has just created, so a directory here can
    // only be the source.
    if (err == EISDIR) return fail(systemError("read", srcPath.string(), err));
    return fail(systemError("write", dstPath.string(), err));
  }
  // 256 KiB, allocated only when the fallback is needed.
  std::unique_ptr<char[]> buf(new char[size_t{1} << 18]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), size_t{1} << 18);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", srcPath.string(), errno));
    }
    if (n == 0) return total;
    if (Status s = writeAll(out, std::string_view(buf.get(), static_cast<size_t>(n)), dstPath);
        !s) {
      return fail(s.error());
    }
    total += static_cast<uint64_t>(n);
  }
}

// Folds ASCII letters only; other bytes, those of UTF-8 sequences included, must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Names the kind for error messages. Null would come out as "object", so callers deal with null
// before they ask.
const char* jsonKind(const nlohmann::ordered_json& j) {
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "object";
}

// The member of `object` named `key` without regard to case: an exact match first, else the
// last member whose name matches.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view key) {
  // `object` must be a JSON object, because key() throws for other kinds. The ordered type keeps
  // document order, which is what makes "last" meaningful: looking up "version" among "Version"
  // and "VERSION" gives the latter, unless an exact "version" is also there.
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (equalsNoCase(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace

Result<std::filesystem::path> GetAppWex(const std::string& pageId) {
  // The id becomes part of a file name and of a URL further on, and neither LocalWex nor RemoteWex
  // checks it, so this has to come first.
  if (Status s = checkPageID(pageId, PageIdUse::kFetched); !s) return fail(s.error());
  logf("[GetAppWex] 开始获取 WEX, pageId={}", pageId);
  logLine("[GetAppWex] 尝试方式1: 本地目录获取");
  // Any local failure, not just a missing file, leads on to the app store. The local error is then
  // only logged; when both sources fail the caller gets the remote one.
  auto local = LocalWex(pageId);
  if (local) {
    logf("[GetAppWex] 本地获取成功, filePath={}", local->string());
    return local;
  }
  logf("[GetAppWex] 本地获取失败: {}, 尝试方式2: 远程下载", local.error().message());
  auto remote = RemoteWex(pageId);
  if (!remote) {
    logf("[GetAppWex] 远程下载也失败: {}", remote.error().message());
    return remote;
  }
  logf("[GetAppWex] 远程下载成功, filePath={}", remote->string());
  return remote;
}

Result<Session> fetchPackage(const std::string& pageId) {
  auto dir = GetAppWex(pageId);
  if (!dir) return fail(dir.error());
  // The session is opened by the last component of its directory: /tmp/s/ab gives "ab".
  return Session::open(dir->filename().native());
}

Result<bool> wexExistsToLocal(const std::string& pageId) {
  std::filesystem::path path = platformSettings().PackageDir / (pageId + ".wex");
  logf("[wexExistsToLocal] 检查本地 WEX 是否存在: {}", path.string());
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the calls below may change errno.
    int err = errno;
    if (err == ENOENT) {
      logf("[wexExistsToLocal] 文件不存在: {}", path.string());
      return false;
    }
    Error e = systemError("stat", path.string(), err);
    logf("[wexExistsToLocal] 检查文件时出错: {}", e.message());
    return fail(std::move(e));
  }
  logf("[wexExistsToLocal] 文件存在: {}", path.string());
  return true;
}

Result<std::filesystem::path> LocalWex(const std::string& pageId) {
  logf("[LocalWex] 开始从本地获取 WEX, pageId={}", pageId);
  auto exists = wexExistsToLocal(pageId);
  if (!exists) {
    logf("[LocalWex] 检查本地 WEX 出错: {}", exists.error().message());
    return fail(exists.error());
  }
  std::filesystem::path path = platformSettings().PackageDir / (pageId + ".wex");
  if (!*exists) {
    logLine("[LocalWex] 本地 WEX 不存在");
    // Absence is an ordinary `false` in wexExistsToLocal but an error here, worded as a failed
    // stat would be.
    return fail(systemError("stat", path.string(), ENOENT));
  }
  logf("[LocalWex] 本地 WEX 路径: {}", path.string());
  // The file can still vanish after the existence test, in which case the open reports it. From
  // here on the copy works on the descriptor, and the path serves only for messages.
  auto file = openForRead(path);
  if (!file) {
    logf("[LocalWex] 打开本地 WEX 文件失败: {}", file.error().message());
    return fail(file.error());
  }
  struct stat st {};
  // The size is only for the log, so a failing fstat does not stop the copy.
  if (::fstat(file->get(), &st) == 0) logf("[LocalWex] 本地 WEX 文件大小: {} bytes", st.st_size);
  logLine("[LocalWex] 开始复制 WEX 到 session 目录");
  auto dir = copyWex(file->get(), path, pageId);
  if (!dir) {
    logf("[LocalWex] 复制 WEX 失败: {}", dir.error().message());
    return dir;
  }
  logf("[LocalWex] 复制完成, sessionDir={}", dir->string());
  return dir;
}

Result<std::filesystem::path> copyWex(int fd, const std::filesystem::path& srcPath,
                                      const std::string& pageId) {
  auto session = Session::create();
  if (!session) return fail(session.error());
  // Nobody else knows the directory yet: a failed copy takes it away again.
  TempDir guard(session->dir());
  std::filesystem::path target = session->sourcePackage(pageId);
  auto out = createFile(target, 0666);
  if (!out) return fail(out.error());
  if (auto copied = copyStream(fd, srcPath, out->get(), target); !copied) {
    return fail(wrap("failed to save wex", copied.error()));
  }
  // Closed explicitly because some file systems report a failed write only at close; left to the
  // destructor, that error would be lost and a damaged copy returned as good.
  if (Status s = out->close(); !s) return fail(wrap("failed to save wex", s.error()));
  makeOutputDir(*session);
  // Releasing comes last: until then every return deletes the directory, and afterwards it belongs
  // to the caller.
  return std::filesystem::path(guard.release());
}

Result<std::filesystem::path> RemoteWex(const std::string& pageId) {
  logf("[RemoteWex] 开始远程获取 WEX, pageId={}", pageId);
  auto config = getAppConfig(pageId);
  if (!config) {
    logf("[RemoteWex] 获取应用配置失败: {}", config.error().message());
    return fail(config.error());
  }
  if (config->Version.PkgPath.empty()) {
    logLine("[RemoteWex] pkg_path 为空");
    // Also reached when the metadata is null or has no version, since decodeAppConfig returns an
    // empty path for those rather than an error.
    return fail(ErrorKind::NotFound, "pkg_path not found in app config");
  }
  const std::string& base = platformSettings().AppStoreDownloadURL;
  if (base.empty()) {
    Error e = wrap("failed to download wex",
                   Error("no app-store download URL is set (WEX_CLONER_APPSTORE_DOWNLOAD_URL)"));
    logf("[RemoteWex] 下载 WEX 失败: {}", e.message());
    return fail(std::move(e));
  }
  // Plain concatenation: no slash is added and nothing is encoded, so a base ending in "/repo"
  // needs a path such as "/a.wex".
  std::string url = base + config->Version.PkgPath;
  logf("[RemoteWex] 完整下载路径: {}", url);
  auto dir = downloadWex(url, pageId);
  if (!dir) {
    logf("[RemoteWex] 下载 WEX 失败: {}", dir.error().message());
    return dir;
  }
  logf("[RemoteWex] 获取成功, sessionDir={}", dir->string());
  return dir;
}

Result<AppConfig> decodeAppConfig(std::string_view body) {
  nlohmann::ordered_json doc;
  std::istringstream in{std::string(body)};
  try {
    in >> doc;  // the first JSON value; anything after it is not read
  } catch (const nlohmann::json::exception& e) {
    std::string reason = e.what();
    // Drops the library's tag from the message: "[json.exception.parse_error.101] parse error at
    // ..." becomes "parse error at ...". The 2 covers the bracket and the space after it.
    if (size_t end = reason.find("] "); reason.starts_with("[json.") && end != std::string::npos) {
      reason.erase(0, end + 2);
    }
    // A body that is empty or only whitespace gets the short reason "EOF" in place of the parser's
    // text.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) reason = "EOF";
    return fail(Error(reason));
  }
  AppConfig config;
  // Null or missing values at any level give an empty PkgPath without an error, while a value of
  // the wrong kind is an error. Null is tested before the kind each time for that reason.
  if (doc.is_null()) return config;
  if (!doc.is_object())
    return fail(std::string("cannot decode ") + jsonKind(doc) + " as app config");
  const nlohmann::ordered_json* version = member(doc, "version");
  if (version == nullptr || version->is_null()) return config;
  if (!version->is_object()) {
    return fail(std::string("cannot decode ") + jsonKind(*version) + " as version");
  }
  const nlohmann::ordered_json* pkgPath = member(*version, "pkg_path");
  if (pkgPath == nullptr || pkgPath->is_null()) return config;
  if (!pkgPath->is_string()) {
    return fail(std::string("cannot decode ") + jsonKind(*pkgPath) + " as version.pkg_path");
  }
  config.Version.PkgPath = pkgPath->get<std::string>();
  return config;
}

Result<AppConfig> getAppConfig(const std::string& pageId) {
  const std::string& base = platformSettings().AppStoreMetaURL;
  if (base.empty()) {
    return fail(wrap("failed to fetch app config",
                     Error("no app-store metadata URL is set (WEX_CLONER_APPSTORE_META_URL)")));
  }
  std::string url = base + "/appstore/metarepo/zh/v3/app_" + escapePathSegment(pageId) + ".json";
  logf("[getAppConfig] 获取应用配置, URL={}", url);
  long status = 0;
  std::string body;
  HttpGetHandlers handlers;
  handlers.onResponse = [&](long code, int64_t) {
    status = code;
    logf("[getAppConfig] HTTP 响应状态码: {}", code);
    // Declining ends the request with `responded` set and no error, so an error page is never
    // collected as metadata and the status test below has to catch it.
    return code == 200;
  };
  handlers.onData = [&](std::string_view data) -> Status {
    // Metadata is a small document: a body beyond the bound is refused, not buffered.
    if (body.size() + data.size() > kMaxMetadataBytes) {
      return fail(ErrorKind::TooLarge,
                  "metadata larger than " + std::to_string(kMaxMetadataBytes) + " bytes");
    }
    body.append(data);
    return {};
  };
  HttpGetOutcome outcome = httpGet(url, handlers);
  // The order of the three tests matters: without a response `status` is still 0, and a declined
  // response carries no error. httpGet sets `error` whenever `responded` is false, so it can be
  // dereferenced here.
  if (!outcome.responded) {
    logf("[getAppConfig] HTTP 请求失败: {}", outcome.error->message());
    return fail(wrap(ErrorKind::Unavailable, "failed to fetch app config", *outcome.error));
  }
  if (status != 200) {
    logf("[getAppConfig] HTTP 状态码非 200: {}", status);
    return fail(statusKind(status),
                "failed to fetch app config, status: " + std::to_string(status));
  }
  if (outcome.error) {
    // The body broke off or was too large: what arrived is not a whole document.
    logf("[getAppConfig] JSON 解码失败: {}", outcome.error->message());
    return fail(wrap("failed to decode app config", *outcome.error));
  }
  auto config = decodeAppConfig(body);
  if (!config) {
    logf("[getAppConfig] JSON 解码失败: {}", config.error().message());
    return fail(wrap(ErrorKind::Invalid, "failed to decode app config", config.error()));
  }
  logf("[getAppConfig] 获取配置成功, pkg_path={}", config->Version.PkgPath);
  return config;
}

Result<std::filesystem::path> downloadWex(const std::string& url, const std::string& pageId) {
  logf("[downloadWex] 开始下载 WEX, URL={}, pageId={}", url, pageId);
  long status = 0;
  // The handlers below fill these locals by reference, which works because httpGet returns only
  // after its last callback. They are destroyed in reverse order, so `out` closes the file before
  // `guard` removes the directory.
  std::optional<Session> session;
  std::optional<TempDir> guard;  // the session directory until the download is complete
  std::filesystem::path target;
  UniqueFd out;
  std::optional<Error> setupError;  // mkdir or create failed: returned unchanged
  uint64_t written = 0;

  HttpGetHandlers handlers;
  handlers.onResponse = [&](long code, int64_t length) {
    status = code;
    logf("[downloadWex] HTTP 响应状态码: {}, Content-Length: {}", code, length);
    // Nothing is created on disk until the store answers 200, so a 404 leaves nothing to clean up.
    if (code != 200) return false;
    session = Session::fresh();
    logf("[downloadWex] 创建 session 目录: {}", session->dir().string());
    if (Status made = session->make(); !made) {
      setupError = made.error();
      logf("[downloadWex] 创建 session 目录失败: {}", setupError->message());
      return false;
    }
    // Set only once make() has succeeded, so a failed mkdir never leads to removing a directory
    // that this call did not create.
    guard.emplace(session->dir());
    target = session->sourcePackage(pageId);
    logf("[downloadWex] 保存文件到: {}", target.string());
    auto file = createFile(target, 0666);
    if (!file) {
      setupError = file.error();
      logf("[downloadWex] 创建文件失败: {}", setupError->message());
      return false;
    }
    out = std::move(*file);
    return true;
  };
  // Runs only after onResponse has returned true, so `out` is open and `target` is set.
  handlers.onData = [&](std::string_view data) -> Status {
    if (Status s = writeAll(out.get(), data, target); !s) return s;
    written += data.size();
    return {};
  };

  HttpGetOutcome outcome = httpGet(url, handlers);
  if (!outcome.responded) {
    logf("[downloadWex] HTTP 请求失败: {}", outcome.error->message());
    return fail(wrap(ErrorKind::Unavailable, "failed to download wex", *outcome.error));
  }
  if (status != 200) {
    logf("[downloadWex] HTTP 状态码非 200: {}", status);
    return fail(statusKind(status), "failed to download wex, status: " + std::to_string(status));
  }
  // A setup failure ends the request just as a declined body does, with status 200 and no error in
  // `outcome`. It must be tested before the close, since `out` may never have been opened.
  if (setupError) return fail(*setupError);
  // Closed before the outcome is judged, so that a write error reported only at close also fails
  // the download. If the transfer failed as well, its error is the one returned.
  Status closed = out.close();
  if (outcome.error || !closed) {
    Error e = outcome.error ? *outcome.error : closed.error();
    logf("[downloadWex] 写入文件失败: {}", e.message());
    return fail(wrap("failed to save wex", std::move(e)));
  }
  logf("[downloadWex] 下载完成, 写入 {} bytes", written);
  makeOutputDir(*session);
  // Up to here every return removes the partial download; from here the caller owns the directory.
  // The session is set at this point, because status is 200 and there was no setup error.
  guard->release();
  return session->dir();
}

}  // namespace wex
