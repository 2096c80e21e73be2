// The lifetime and the disk budget of sessions (the folders below the session base directory):
// sessions share a budget (WEX_CLONER_MAX_SESSION_BYTES), work whose expected output would pass
// it is refused before anything is written, and a session unused for
// WEX_CLONER_SESSION_TTL_SECONDS is removed by a sweeper, never while a request uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/settings.h"

namespace wex::web {

class SessionKeeper {
 public:
  using Clock = std::chrono::system_clock;

  SessionKeeper(uint64_t budgetBytes, std::chrono::seconds ttl);

  // The budget of `settings`: WEX_CLONER_MAX_SESSION_BYTES, or when unset a quarter of the free
  // space of the session base directory's file system now.
  static uint64_t budgetOf(const Settings& settings);

  // Marks session `id` as used now and as in use until the returned guard ends.
  class Use {
   public:
    Use() = default;
    Use(SessionKeeper* keeper, std::string id);
    Use(Use&& other) noexcept;
    Use& operator=(Use&& other) noexcept;
    ~Use();

   private:
    SessionKeeper* keeper_ = nullptr;
    std::string id_;
  };
  Use use(const std::string& id);

  // Room for `bytes` more within the budget, held until the guard ends (so that two requests
  // cannot both take the last room). Error (NoSpace) when the budget would be passed, a sentence
  // for the user that says how much is needed and how much is left.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(SessionKeeper* keeper, uint64_t bytes) : keeper_(keeper), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();

   private:
    SessionKeeper* keeper_ = nullptr;
    uint64_t bytes_ = 0;
  };
  Result<Reservation> reserve(uint64_t bytes);

  // Removes every session unused since `now - ttl` that no request uses; returns how many.
  size_t sweep(Clock::time_point now);
  // Sweeps in the background, every minute (every half time-to-live when that is shorter).
  void startSweeper();

  uint64_t budget() const { return budget_; }
  // The bytes the sessions hold now.
  uint64_t usedBytes() const;

 private:
  struct State;
  State* state_;
  uint64_t budget_;
  std::chrono::seconds ttl_;
};

// Room in `keeper` for `count` clones of the package at `package` (its size times the count).
// Error: as reserve.
Result<SessionKeeper::Reservation> reserveForClones(SessionKeeper& keeper,
                                                    const std::filesystem::path& package,
                                                    int64_t count);

// An error text with every path inside the session base directory or the temporary folder
// shortened to its part inside its session or temporary folder
// ("/tmp/wex-sessions-1/ab12/output/x.wex" -> "output/x.wex").
std::string withoutServerPaths(std::string_view text);

}  // namespace wex::web
