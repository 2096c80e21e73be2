// The progress of runs the page follows, and the start of such runs.
#include <chrono>
#include <memory>

#include "base/log.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/status.h"

namespace wex::web {
namespace {

nlohmann::json progressJson(const RunProgress& progress) {
  return {
      {"phase", runPhaseName(progress.phase)}, {"done", progress.done}, {"total", progress.total}};
}

void answerProgress(Context& ctx, const std::optional<RunProgress>& progress) {
  if (!progress) {
    ctx.json(404, {{"error", "run not found"}});
    return;
  }
  ctx.json(200, progressJson(*progress));
}

}  // namespace

// A malformed id is not looked up and gets the same 404 as an unknown one.
void progressHandler(Context& ctx) {
  const std::string& id = ctx.param("runId");
  answerProgress(ctx,
                 isRunId(id) ? ctx.service.runs.find(id, RunRegistry::Clock::now()) : std::nullopt);
}

// Cancelling only sets a request: the answer shows the progress at that moment, and the run ends
// when its own code acts on the request. A finished run keeps its final phase and still answers
// 200.
void cancelRunHandler(Context& ctx) {
  const std::string& id = ctx.param("runId");
  auto progress =
      isRunId(id) ? ctx.service.runs.cancel(id, RunRegistry::Clock::now()) : std::nullopt;
  if (progress) logf("[cancelRun] 取消运行: {}", id);
  answerProgress(ctx, progress);
}

// Gives the handler the scope that ends the run when it is destroyed. On nullopt the refusal has
// been answered and the handler must return.
std::optional<RunScope> beginRun(Context& ctx, const std::string* runId, int64_t total,
                                 RunPhase phase) {
  // Without a runId the scope is empty: its setters and finish do nothing, so callers need no
  // special case.
  if (runId == nullptr) return RunScope();
  if (!isRunId(*runId)) {
    ctx.json(400, {{"error", "invalid runId: 8 to 64 letters, digits, \"-\" or \"_\""}});
    return std::nullopt;
  }
  // beginUploadRun may already have started the run, and starting it again would find the id live
  // and answer 409. The scope is moved out, so the run now ends with the caller's copy. Its phase
  // stays as it was; the phase argument is not applied.
  if (auto begun = std::static_pointer_cast<RunScope>(ctx.req.routeState); begun && *begun) {
    RunScope scope = std::move(*begun);
    scope.setTotal(total);
    return scope;
  }
  auto run = ctx.service.runs.start(*runId, phase, RunRegistry::Clock::now());
  if (!run) {
    ctx.json(409, {{"error", "runId " + *runId + " is in use by a run that goes on"}});
    return std::nullopt;
  }
  RunScope scope(&ctx.service.runs, std::move(run));
  scope.setTotal(total);
  return scope;
}

// Sends no answer itself. When the id is malformed or in use, routeState stays empty and beginRun
// meets the same case and answers it.
void beginUploadRun(Service& service, http::Request& req) {
  auto id = req.form.values.find("runId");
  if (id == req.form.values.end() || !isRunId(id->second) || req.routeState) return;
  auto run = service.runs.start(id->second, RunPhase::kReceiving, RunRegistry::Clock::now());
  if (!run) return;  // in use: the handler answers 409
  auto scope = std::make_shared<RunScope>(&service.runs, std::move(run));
  auto count = req.form.values.find("count");
  scope->setTotal(parseCountField(count == req.form.values.end() ? "" : count->second));
  req.routeState = std::move(scope);
}

void answerRunFailure(Context& ctx, RunScope& run, const Error& error, std::string_view prefix,
                      const Session* session, int otherwise) {
  // The first finish of a run wins, so the phase set here outlasts the scope's destructor. Other
  // errors leave the run open, and that destructor settles it.
  if (error.kind() == ErrorKind::Cancelled) {
    if (session != nullptr) session->removeQuietly();
    run.finish(RunPhase::kCancelled);
  }
  ctx.json(statusFor(error, {ErrorKind::Cancelled}, otherwise),
           {{"error", std::string(prefix) + error.message()}});
}

}  // namespace wex::web
