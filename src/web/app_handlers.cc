// The handlers that call the platform: install from a session, and those of installed
// applications (the catalogue, clone with numbering after the highest installed clone, sync of
// clones with their source, and batch install).
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/clone_id.h"
#include "base/files.h"
#include "base/log.h"
#include "base/session.h"
#include "clone/clone.h"
#include "package_manager.pb.h"
#include "platform/platform.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/json_request.h"
#include "web/sessions.h"
#include "web/status.h"

namespace wex::web {
namespace fs = std::filesystem;

namespace {

// The absence of `path` as an error (NotFound) when stat says it does not exist; none when it
// exists or stat fails otherwise (the route goes on and fails, if at all, where it uses it).
std::optional<Error> absence(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return systemError("stat", path.native(), ENOENT);
}

// How the two runs over a fetched package word and treat their steps.
struct FetchedRun {
  std::string_view fetchFailed;  // the answer's prefix when the package cannot be had
  bool outputDirAnswered;        // a failed output folder is answered, or left to the run
};

// The steps before a run over the package of an installed application: fetch it into a new
// session (in use until the answer, so the sweeper never takes it from under its run), reserve
// room for `count` clones (a refusal removes the session: no answer names it), make the output
// folder, then `run` the pipeline with the session; `run` writes the answer. Every failure of
// the steps is answered here.
void runOnFetchedPackage(Context& ctx, const std::string& pageId, int64_t count,
                         const FetchedRun& how, const std::function<void(const Session&)>& run) {
  auto session = ctx.service.platform.fetchPackage(pageId);
  SessionKeeper::Use inUse;
  if (session) inUse = ctx.service.sessions.use(session->id());
  if (!session) {
    ctx.jsonError(session.error(), how.fetchFailed);
    return;
  }
  auto room = reserveForClones(ctx.service.sessions, session->sourcePackage(pageId), count);
  if (!room) {
    session->removeQuietly();
    ctx.jsonError(room.error(), "", {ErrorKind::NoSpace});
    return;
  }
  if (Status made = session->makeOutputDir(); !made && how.outputDirAnswered) {
    ctx.jsonError(made.error(), "Failed to create output dir: ");
    return;
  }
  run(*session);
}

}  // namespace

void installFromSessionHandler(Context& ctx) {
  auto session = Session::open(ctx.param("sid"));
  auto path = session ? session->outputFile(ctx.param("file")) : Result<fs::path>();
  if (!session || !path) {
    ctx.json(kRefusedPathStatus, {{"error", "Invalid parameters"}});
    return;
  }
  const std::string& file = ctx.param("file");
  if (std::optional<Error> missing = absence(*path)) {
    ctx.json(statusFor(*missing, {ErrorKind::NotFound}), {{"error", "File not found"}});
    return;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(*path, ec);
  if (ec) {
    ctx.json(500, {{"error", "Failed to resolve absolute path: " + errnoText(ec.value())}});
    return;
  }
  if (auto installed = ctx.service.platform.install(getUID(ctx), absolute.lexically_normal());
      !installed) {
    ctx.jsonError(installed.error(), "");
    return;
  }
  ctx.json(200, {{"file", file}, {"message", "Installation started successfully"}});
}

Result<int64_t> findMaxCloneIndex(Platform& platform, const std::string& uid,
                                  const std::string& basePackageId) {
  auto apps = platform.installedApps(uid);
  if (!apps) return fail(apps.error());
  std::vector<std::string> ids;
  ids.reserve(apps->size());
  for (const AppInfo& app : *apps) ids.push_back(buildAppListItem(&app).DeployID);
  return highestCloneIndex(ids, basePackageId);
}

void getAllWex(Context& ctx) {
  std::string uid = getUID(ctx);
  logf("[getAllWex] 开始获取应用列表, uid={}", uid);
  auto apps = ctx.service.platform.installedApps(uid);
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

  auto runId = values.find("runId");
  std::optional<RunScope> run = beginRun(ctx, runId == values.end() ? nullptr : &runId->second,
                                         config.Count, RunPhase::kExtracting);
  if (!run) return;

  auto highest = findMaxCloneIndex(ctx.service.platform, getUID(ctx), pageId);
  if (!highest) {
    ctx.jsonError(highest.error(), "Failed to find max clone index: ");
    return;
  }
  runOnFetchedPackage(
      ctx, pageId, config.Count, {"Failed to get wex: ", false}, [&](const Session& session) {
        config.OutputDir = session.outputDir();
        RunReporter reporter(*run);
        auto files = processWex(session.sourcePackage(pageId).native(), config, *highest, reporter);
        if (!files) {
          answerRunFailure(ctx, *run, files.error(), "Processing error: ", &session);
          return;
        }
        run->finish(RunPhase::kDone);
        ctx.json(200, {{"files", *files}, {"sessionId", session.id()}});
      });
}

void syncClonesHandler(Context& ctx) {
  std::vector<JsonField> fields = {
      {"sourcePageId", "SourcePageID", JsonField::Type::kString, true},
      {"targetPageIds", "TargetPageIDs", JsonField::Type::kStringList, true},
      {"runId", "RunID", JsonField::Type::kString, false},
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
  const auto count = static_cast<int64_t>(targets.size());
  std::optional<RunScope> run =
      beginRun(ctx, fields[2].present ? &fields[2].text : nullptr, count, RunPhase::kExtracting);
  if (!run) return;
  runOnFetchedPackage(
      ctx, source, count, {"Failed to get source wex: ", true}, [&](const Session& session) {
        CloneConfig config;
        config.Count = count;
        config.OutputDir = session.outputDir();
        RunReporter reporter(*run);
        auto results =
            rebuildWexTargets(session.sourcePackage(source).native(), config, targets, reporter);
        if (!results) {
          answerRunFailure(ctx, *run, results.error(), "Failed to rebuild targets: ", &session);
          return;
        }
        run->finish(RunPhase::kDone);
        nlohmann::json success = nlohmann::json::array();
        nlohmann::json files = nlohmann::json::object();
        for (const RebuildResult& r : *results) {
          success.push_back(r.PageID);
          files[r.PageID] = r.Filename;
        }
        ctx.json(200, {{"failed", nlohmann::json::object()},
                       {"files", files},
                       {"sessionId", session.id()},
                       {"success", success},
                       {"total", targets.size()}});
      });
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
  auto results = ctx.service.platform.installAll(getUID(ctx), pageIds);
  if (!results) {
    ctx.jsonError(results.error(), "");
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
