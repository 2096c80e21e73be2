// The lifetime and the disk budget of sessions (the folders below the session base directory):
// sessions share a budget (WEX_CLONER_MAX_SESSION_BYTES), work whose expected output would pass
// it is refused before anything is written, and a session unused for
// WEX_CLONER_SESSION_TTL_SECONDS is removed by a sweeper, never while a request uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wex::web {

class SessionKeeper {
 public:
  using Clock = std::chrono::system_clock;

  // The process's keeper (made on first use with the settings).
  static SessionKeeper& instance();

  SessionKeeper(uint64_t budgetBytes, std::chrono::seconds ttl);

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
  // cannot both take the last room). None, with `refusal` set to a sentence for the user, when
  // the budget would be passed.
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
  std::optional<Reservation> reserve(uint64_t bytes, std::string& refusal);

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

// Room for `count` clones of the package at `package` (its size times the count).
std::optional<SessionKeeper::Reservation> reserveForClones(const std::filesystem::path& package,
                                                           int64_t count, std::string& refusal);

// The sentence of a refused budget: how much is needed and how much is left.
std::string budgetRefusal(uint64_t needed, uint64_t left);

// An error text with every path inside the session base directory or the temporary folder
// shortened to its part inside its session or temporary folder
// ("/tmp/wex-sessions-1/ab12/output/x.wex" -> "output/x.wex").
std::string withoutServerPaths(std::string_view text);

}  // namespace wex::web
