// Built only while the platform module is not part of the tree: the routes that need the
// platform answer that it is missing.
#include "web/handlers.h"

namespace wex::web {
namespace {
void missing(Context& ctx) {
  ctx.drainBody();
  ctx.json(500, {{"error", "platform access is not built into this version"}});
}
}  // namespace

Result<int64_t> findMaxCloneIndex(const std::string&, const std::string&) {
  return fail("platform access is not built into this version");
}
void installFromSessionHandler(Context& ctx) { missing(ctx); }
void getAllWex(Context& ctx) {
  ctx.json(200, {{"error", "platform access is not built into this version"}});
}
void cloneWex(Context& ctx) { missing(ctx); }
void syncClonesHandler(Context& ctx) { missing(ctx); }
void installAppsHandler(Context& ctx) { missing(ctx); }
void getManifestHandler(Context& ctx) { missing(ctx); }
void saveManifestHandler(Context& ctx) { missing(ctx); }
}  // namespace wex::web
