/*
 * Keeps sessions within a disk budget and removes the ones left idle. A Use guard counts a session
 * as busy and a Reservation guard holds bytes of the budget; both change the shared State under
 * its mutex, and sweep and reserve decide from it. Use times and counts live in memory, while the
 * bytes used are measured on disk at each reservation. The guards and the sweeper thread point
 * back to the keeper, so it must outlive them.
 */
#include "web/sessions.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "archive/package_archive.h"
#include "base/log.h"
#include "base/random.h"
#include "base/session.h"
#include "base/settings.h"
#include "base/temp_dir.h"

namespace wex::web {
namespace fs = std::filesystem;

struct SessionKeeper::State {
  std::mutex mutex;
  // Start or end of the latest use; sweep falls back to the folder's modification time when there
  // is no entry.
  std::map<std::string, Clock::time_point> lastUse;
  // Live Use guards per session. An entry goes when its count reaches 0, so sweep need only ask
  // whether one exists.
  std::map<std::string, int> inUse;
  // Sum of the live reservations, counted on top of the bytes already on disk.
  uint64_t reserved = 0;
};

namespace {

// The sentence of a refused budget: how much is needed and how much is left.
std::string budgetRefusal(uint64_t needed, uint64_t left) {
  return "Not enough room for this work: it needs " + formatBytes(needed) + ", and " +
         formatBytes(left) + " is left of the disk budget of sessions " +
         "(WEX_CLONER_MAX_SESSION_BYTES). Remove sessions or wait until unused ones expire.";
}

SessionKeeper::Clock::time_point modified(const struct stat& st) {
  return SessionKeeper::Clock::time_point(
      std::chrono::duration_cast<SessionKeeper::Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// With 40 GiB free and no setting the budget is 10 GiB. If the free space cannot be read it is 0,
// and reserve then refuses any request above 0 bytes.
uint64_t SessionKeeper::budgetOf(const Settings& settings) {
  if (settings.MaxSessionBytes != 0) return settings.MaxSessionBytes;
  auto free = availableBytes(sessionBaseDir());
  return free ? *free / 4 : 0;
}

SessionKeeper::SessionKeeper(uint64_t budgetBytes, std::chrono::seconds ttl)
    : state_(new State), budget_(budgetBytes), ttl_(ttl) {}

SessionKeeper::Use::Use(SessionKeeper* keeper, std::string id)
    : keeper_(keeper), id_(std::move(id)) {}

SessionKeeper::Use::Use(Use&& other) noexcept : keeper_(other.keeper_), id_(std::move(other.id_)) {
  other.keeper_ = nullptr;
}

SessionKeeper::Use& SessionKeeper::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    this->~Use();
    keeper_ = other.keeper_;
    id_ = std::move(other.id_);
    other.keeper_ = nullptr;
  }
  return *this;
}

// A moved-from guard has no keeper and changes nothing. The use time is written again here, so the
// time to live runs from the end of long work, not from its start.
SessionKeeper::Use::~Use() {
  if (keeper_ == nullptr) return;
  std::lock_guard lock(keeper_->state_->mutex);
  auto it = keeper_->state_->inUse.find(id_);
  if (it != keeper_->state_->inUse.end() && --it->second == 0) keeper_->state_->inUse.erase(it);
  keeper_->state_->lastUse[id_] = Clock::now();
  keeper_ = nullptr;
}

// Counting under the lock that sweep holds means a session is either renamed away before this call
// or kept until the guard ends. Whether the folder exists is not checked here.
SessionKeeper::Use SessionKeeper::use(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  ++state_->inUse[id];
  state_->lastUse[id] = Clock::now();
  return Use(this, id);
}

SessionKeeper::Reservation::Reservation(Reservation&& other) noexcept
    : keeper_(other.keeper_), bytes_(other.bytes_) {
  // Leaves one guard to give the bytes back; otherwise they would be subtracted twice.
  other.keeper_ = nullptr;
}

SessionKeeper::Reservation& SessionKeeper::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    this->~Reservation();
    keeper_ = other.keeper_;
    bytes_ = other.bytes_;
    other.keeper_ = nullptr;
  }
  return *this;
}

SessionKeeper::Reservation::~Reservation() {
  if (keeper_ == nullptr) return;
  std::lock_guard lock(keeper_->state_->mutex);
  keeper_->state_->reserved -= bytes_;
  keeper_ = nullptr;
}

uint64_t SessionKeeper::usedBytes() const {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(sessionBaseDir(),
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a linked file outside the sessions adds nothing.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

Result<SessionKeeper::Reservation> SessionKeeper::reserve(uint64_t bytes) {
  // Measured before locking, so that a long walk does not hold up use and the ending of guards.
  const uint64_t used = usedBytes();
  std::lock_guard lock(state_->mutex);
  const uint64_t taken = used + state_->reserved;
  // Tested before subtracting, since the unsigned difference would wrap. With a budget of 100, 50
  // used and 30 reserved, 20 is left: a request for 20 passes and one for 21 is refused.
  const uint64_t left = taken >= budget_ ? 0 : budget_ - taken;
  if (bytes > left) return fail(ErrorKind::NoSpace, budgetRefusal(bytes, left));
  state_->reserved += bytes;
  return Reservation(this, bytes);
}

size_t SessionKeeper::sweep(Clock::time_point now) {
  const fs::path base = sessionBaseDir();
  if (base.empty()) return 0;
  std::vector<fs::path> doomed;
  {
    std::lock_guard lock(state_->mutex);
    std::error_code ec;
    std::set<std::string> present;
    for (fs::directory_iterator it(base, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string id = it->path().filename().native();
      // Recorded before the checks below, so that a folder which is skipped still keeps its use
      // time.
      present.insert(id);
      struct stat st {};
      // Names with a leading dot include the ".expired-" folders made below, which must not be
      // taken for sessions again.
      if (id.empty() || id.front() == '.' || ::lstat(it->path().c_str(), &st) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      if (state_->inUse.count(id) != 0) continue;
      auto seen = state_->lastUse.find(id);
      // Folders from before this process started have no recorded use and are judged by their
      // modification time.
      const Clock::time_point last = seen != state_->lastUse.end() ? seen->second : modified(st);
      if (now - last < ttl_) continue;
      // Renamed while the lock is held, so that no request can start to use it any more; the
      // removal itself, which may take long, happens outside.
      fs::path away = base / (".expired-" + generateID());
      if (::rename(it->path().c_str(), away.c_str()) != 0) continue;
      state_->lastUse.erase(id);
      doomed.push_back(std::move(away));
      logf("[sessions] removed session {}, unused for {} s", id,
           std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
    }
    // Sessions removed otherwise (cleanup, failed work) are forgotten too.
    if (!ec) {
      // Done only after a full listing: a broken-off one would make existing sessions look gone
      // and lose their use times.
      std::erase_if(state_->lastUse, [&](const auto& entry) {
        return present.count(entry.first) == 0 && state_->inUse.count(entry.first) == 0;
      });
    }
  }
  for (const fs::path& dir : doomed) removeAllQuietly(dir);
  return doomed.size();
}

void SessionKeeper::startSweeper() {
  // A time to live of 90 s gives a sweep every 45 s; one of 1 s halves to 0 and is raised to 1 s,
  // so the loop never spins.
  auto interval = std::min<std::chrono::seconds>(std::chrono::seconds(60), ttl_ / 2);
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  try {
    std::thread([this, interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        sweep(Clock::now());
      }
    }).detach();
  } catch (const std::system_error& e) {
    logf("[sessions] cannot start the sweeper: {}", e.what());
  }
}

Result<SessionKeeper::Reservation> reserveForClones(SessionKeeper& keeper, const fs::path& package,
                                                    int64_t count) {
  struct stat st {};
  uint64_t size = ::stat(package.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  uint64_t clones = count < 1 ? 1 : static_cast<uint64_t>(count);
  // The division finds an overflow before it happens; the capped value then exceeds what is left
  // of any budget below it, where a wrapped product could look small.
  uint64_t need = size > UINT64_MAX / clones ? UINT64_MAX : size * clones;
  return keeper.reserve(need);
}

std::string withoutServerPaths(std::string_view text) {
  std::string out(text);
  // A path inside a session: drop the base and the session's own folder.
  auto shorten = [&out](const std::string& root) {
    // An empty root would give the prefix "/" and cut every absolute path.
    if (root.empty()) return;
    const std::string prefix = root + "/";
    size_t at = 0;
    // The search resumes at the same place, as the erased text has been replaced by what followed
    // it. Each pass shortens the text, so the loop ends.
    while ((at = out.find(prefix, at)) != std::string::npos) {
      size_t first = at + prefix.size();
      size_t slash = out.find('/', first);
      // A slash after one of these characters belongs to later text: "<root>/ab12: a/b" becomes
      // "ab12: a/b", not "b".
      size_t stop = out.find_first_of(" :\"'\n", first);
      if (slash != std::string::npos && (stop == std::string::npos || slash < stop)) {
        out.erase(at, slash + 1 - at);  // "<root>/<folder>/rest" -> "rest"
      } else {
        out.erase(at, prefix.size());  // "<root>/<folder>" -> "<folder>"
      }
    }
  };
  // The session base goes first because it may lie in the temporary folder, whose pass would drop
  // only the base's own name and leave the session id.
  shorten(sessionBaseDir().native());
  shorten(systemTempDir().native());
  return out;
}

}  // namespace wex::web
