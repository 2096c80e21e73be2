// The handlers that call the platform: install from a session, and those of installed
// applications (the catalogue, clone with numbering after the highest installed clone, sync of
// clones with their source, and batch install).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "clone/clone.h"
#include "package_manager.pb.h"
#include "platform/platform.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/json_request.h"
#include "web/sessions.h"

namespace wex::web {
namespace fs = std::filesystem;

void installFromSessionHandler(Context& ctx) {
  const std::string& sid = ctx.param("sid");
  const std::string& file = ctx.param("file");
  if (isRefusedPathValue(sid) || isRefusedPathValue(file)) {
    ctx.json(403, {{"error", "Invalid parameters"}});
    return;
  }
  fs::path path = sessionBaseDir() / sid / "output" / file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ctx.json(404, {{"error", "File not found"}});
    return;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    ctx.json(500, {{"error", "Failed to resolve absolute path: " + errnoText(ec.value())}});
    return;
  }
  if (auto installed = InstallApp(getUID(ctx), absolute.lexically_normal()); !installed) {
    ctx.json(500, {{"error", installed.error().message()}});
    return;
  }
  ctx.json(200, {{"file", file}, {"message", "Installation started successfully"}});
}

// The highest clone number among the installed applications whose page id is `basePackageId`
// followed by ".clone" and decimal digits (leading zeros allowed), 0 when there is none.
Result<int64_t> findMaxCloneIndex(const std::string& uid, const std::string& basePackageId) {
  auto apps = GetAllApps(uid);
  if (!apps) return fail(apps.error());
  const std::string prefix = basePackageId + ".clone";
  int64_t highest = 0;
  for (const AppInfo& app : *apps) {
    std::string id = buildAppListItem(&app).DeployID;
    if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view digits = std::string_view(id).substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t n = 0;
    bool fits = true;
    for (char c : digits) {
      int d = c - '0';
      if (n > (INT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + d;
    }
    if (fits && n > highest) highest = n;
  }
  return highest;
}

void getAllWex(Context& ctx) {
  std::string uid = getUID(ctx);
  logf("[getAllWex] 开始获取应用列表, uid={}", uid);
  auto apps = GetAllApps(uid);
  if (!apps) {
    logf("[getAllWex] 获取应用列表失败: {}", apps.error().message());
    ctx.json(200, {{"error", apps.error().message()}});
    return;
  }
  logf("[getAllWex] 获取应用列表成功, 应用数量={}", apps->size());
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const AppInfo& app : *apps) data.push_back(toJson(buildAppListItem(&app)));
  nlohmann::ordered_json answer;
  answer["data"] = std::move(data);
  ctx.jsonOrdered(200, answer);
}

void cloneWex(Context& ctx) {
  // A form beyond its bounds is refused; one that cannot be read otherwise counts as one without
  // fields.
  if (ctx.req.bodyStatus == http::BodyStatus::kTooLarge) {
    ctx.json(413, {{"error", "Upload too large"}});
    return;
  }
  std::map<std::string, std::string> values;
  if (ctx.req.bodyStatus == http::BodyStatus::kOk) values = std::move(ctx.req.form.values);
  const std::string pageId = values["pageId"];
  if (pageId.empty()) {
    ctx.json(400, {{"error", "pageId is required"}});
    return;
  }
  CloneConfig config;
  config.Count = parseCountField(values["count"]);
  config.IconColor = parseColorField(values["icon_color"]);
  config.NamePattern = namePatternField(values["name_pattern"]);

  auto highest = findMaxCloneIndex(getUID(ctx), pageId);
  if (!highest) {
    ctx.json(500, {{"error", "Failed to find max clone index: " + highest.error().message()}});
    return;
  }
  auto sessionDir = GetAppWex(pageId);
  // In use until the answer: the sweeper never takes a session from under its run.
  SessionKeeper::Use inUse;
  if (sessionDir) inUse = SessionKeeper::instance().use(sessionDir->filename().native());
  if (!sessionDir) {
    ctx.json(500, {{"error", "Failed to get wex: " + sessionDir.error().message()}});
    return;
  }
  fs::path input = *sessionDir / ("original_" + pageId + ".wex");
  std::string refusal;
  auto room = reserveForClones(input, config.Count, refusal);
  if (!room) {
    removeAllQuietly(*sessionDir);
    ctx.json(507, {{"error", refusal}});
    return;
  }
  config.OutputDir = *sessionDir / "output";
  ::mkdir(config.OutputDir.c_str(), 0755);
  auto files = processWex(input.native(), config, *highest, standardCloneReporter());
  if (!files) {
    ctx.json(500, {{"error", "Processing error: " + files.error().message()}});
    return;
  }
  ctx.json(200, {{"files", *files}, {"sessionId", sessionDir->filename().native()}});
}

void syncClonesHandler(Context& ctx) {
  std::vector<JsonField> fields = {
      {"sourcePageId", "SourcePageID", JsonField::Type::kString, true},
      {"targetPageIds", "TargetPageIDs", JsonField::Type::kStringList, true},
  };
  if (!readJsonRequest(ctx, "syncClonesRequest", fields)) return;
  const std::string& source = fields[0].text;
  const std::vector<std::string>& targetIds = fields[1].list;
  if (targetIds.empty()) {
    ctx.json(400, {{"error", "targetPageIds list cannot be empty"}});
    return;
  }
  std::vector<RebuildTarget> targets;
  std::vector<std::string> invalid;
  std::set<std::string> seen;
  for (const std::string& id : targetIds) {
    if (!seen.insert(id).second) continue;
    CloneAppInfo info = parseCloneAppID(id);
    if (info.IsClone && info.BasePackageID == source) {
      targets.push_back(RebuildTarget{info.CloneIndex, id});
    } else {
      invalid.push_back(id);
    }
  }
  if (!invalid.empty()) {
    ctx.json(400, {{"error", "all targets must be clones of the source app"},
                   {"invalidTargets", invalid}});
    return;
  }
  // Like a clone run, a sync writes at most 999 clones.
  if (targets.size() > static_cast<size_t>(kMaxCloneCount)) {
    ctx.json(400, {{"error", fmt::format("too many targets: a sync rebuilds at most {} clones",
                                         kMaxCloneCount)}});
    return;
  }
  auto sessionDir = GetAppWex(source);
  // In use until the answer: the sweeper never takes a session from under its run.
  SessionKeeper::Use inUse;
  if (sessionDir) inUse = SessionKeeper::instance().use(sessionDir->filename().native());
  if (!sessionDir) {
    ctx.json(500, {{"error", "Failed to get source wex: " + sessionDir.error().message()}});
    return;
  }
  fs::path input = *sessionDir / ("original_" + source + ".wex");
  std::string refusal;
  auto room = reserveForClones(input, static_cast<int64_t>(targets.size()), refusal);
  if (!room) {
    removeAllQuietly(*sessionDir);
    ctx.json(507, {{"error", refusal}});
    return;
  }
  fs::path output = *sessionDir / "output";
  if (auto made = makeDirectories(output, 0755); !made) {
    ctx.json(500, {{"error", "Failed to create output dir: " + made.error().message()}});
    return;
  }
  CloneConfig config;
  config.Count = static_cast<int64_t>(targets.size());
  config.OutputDir = output;
  auto results = rebuildWexTargets(input.native(), config, targets, standardCloneReporter());
  if (!results) {
    ctx.json(500, {{"error", "Failed to rebuild targets: " + results.error().message()}});
    return;
  }
  nlohmann::json success = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::object();
  for (const RebuildResult& r : *results) {
    success.push_back(r.PageID);
    files[r.PageID] = r.Filename;
  }
  ctx.json(200, {{"failed", nlohmann::json::object()},
                 {"files", files},
                 {"sessionId", sessionDir->filename().native()},
                 {"success", success},
                 {"total", targets.size()}});
}

void installAppsHandler(Context& ctx) {
  std::vector<JsonField> fields = {
      {"pageIds", "PageIds", JsonField::Type::kStringList, true},
  };
  if (!readJsonRequest(ctx, "installAppsRequest", fields)) return;
  const std::vector<std::string>& pageIds = fields[0].list;
  if (pageIds.empty()) {
    ctx.json(400, {{"error", "pageIds list cannot be empty"}});
    return;
  }
  auto results = InstallApps(getUID(ctx), pageIds);
  if (!results) {
    ctx.json(500, {{"error", results.error().message()}});
    return;
  }
  nlohmann::json failed = nlohmann::json::object();
  nlohmann::json success = nlohmann::json::array();
  for (const auto& [id, outcome] : *results) {
    if (outcome) {
      success.push_back(id);
    } else {
      failed[id] = outcome.error().message();
    }
  }
  ctx.json(200, {{"failed", failed}, {"success", success}, {"total", pageIds.size()}});
}

}  // namespace wex::web
