/*
 * Checks how the progress of long requests is tracked: which run ids are accepted, how long a run
 * can be found, when it can be cancelled and how a full registry makes room. The registry takes
 * the current time as an argument, so the tests move through minutes by adding seconds to one
 * starting point and never sleep. A run goes from start() through phase and count updates to
 * finish(), after which it no longer changes. RunScope ties that last step to the end of a block.
 */
#include "web/runs.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace wex::web {
namespace {

using std::chrono::seconds;
using Clock = RunRegistry::Clock;

TEST(RunId, LettersDigitsDashAndUnderscoreOfEightToSixtyFour) {
  const std::string longest(64, 'a');
  for (std::string_view good :
       std::initializer_list<std::string_view>{"abcdEFGH", "run-1234_x", longest}) {
    EXPECT_TRUE(isRunId(good)) << good;
  }
  const std::string tooLong(65, 'a');
  // "abcdefg" is one character too short and the 65-letter id one too long; the others fail on a
  // character, among them a trailing newline and a letter outside ASCII.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "abcdefg", "abcd efgh", "abcd/efgh", "abcd.efgh", "../../etc",
                               "abcdefgh\n", "abcdéfgh", std::string_view(tooLong)}) {
    EXPECT_FALSE(isRunId(bad)) << bad;
  }
}

TEST(RunRegistry, ProgressIsReadableWhileRunningAndForAMinuteAfter) {
  RunRegistry runs(seconds(60));
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(runs.find("abcdefgh", t0));

  auto run = runs.start("abcdefgh", RunPhase::kExtracting, t0);
  ASSERT_TRUE(run);
  run->setTotal(999);
  run->setPhase(RunPhase::kCloning);
  run->setDone(12);
  EXPECT_EQ(runs.find("abcdefgh", t0), (RunProgress{RunPhase::kCloning, 12, 999}));
  // A second request with the same id while the first goes on is refused.
  EXPECT_FALSE(runs.start("abcdefgh", RunPhase::kExtracting, t0));

  runs.finish(*run, RunPhase::kDone, t0 + seconds(5));
  run->setPhase(RunPhase::kCloning);  // too late: a finished run stays as it ended
  // The minute counts from the finish at t0 + 5, not from the start: the run is still found at t0
  // + 65 and gone a second later.
  EXPECT_EQ(runs.find("abcdefgh", t0 + seconds(65))->phase, RunPhase::kDone);
  EXPECT_FALSE(runs.find("abcdefgh", t0 + seconds(66)));

  // A finished id may be used again.
  auto again = runs.start("abcdefgh", RunPhase::kReceiving, t0 + seconds(10));
  ASSERT_TRUE(again);
  EXPECT_EQ(runs.find("abcdefgh", t0 + seconds(10))->phase, RunPhase::kReceiving);
}

TEST(RunRegistry, CancelReachesOnlyARunThatGoesOn) {
  RunRegistry runs(seconds(60));
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(runs.cancel("unknown-id", t0));

  auto run = runs.start("run-one-1", RunPhase::kCloning, t0);
  EXPECT_FALSE(run->cancelRequested());
  EXPECT_TRUE(runs.cancel("run-one-1", t0));
  EXPECT_TRUE(run->cancelRequested());

  auto done = runs.start("run-two-2", RunPhase::kCloning, t0);
  runs.finish(*done, RunPhase::kDone, t0);
  // True means that the id is known, not that the run was stopped: a finished run keeps its phase
  // and gets no cancel request, while an unknown id gives false.
  ASSERT_TRUE(runs.cancel("run-two-2", t0));
  EXPECT_FALSE(done->cancelRequested());
  EXPECT_EQ(runs.find("run-two-2", t0)->phase, RunPhase::kDone);
}

TEST(RunRegistry, FullOfLiveRunsRefusesAndOldestFinishedMakesRoom) {
  // The second argument limits the registry to two runs, live and finished ones together.
  RunRegistry runs(seconds(60), 2);
  const Clock::time_point t0 = Clock::now();
  auto a = runs.start("run-aaaa", RunPhase::kCloning, t0);
  auto b = runs.start("run-bbbb", RunPhase::kCloning, t0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(runs.start("run-cccc", RunPhase::kCloning, t0));
  runs.finish(*b, RunPhase::kDone, t0 + seconds(1));
  // run-bbbb ended a second ago and would stay readable for most of a minute, but it gives way to
  // the new run because the registry is full.
  EXPECT_TRUE(runs.start("run-cccc", RunPhase::kCloning, t0 + seconds(2)));
  EXPECT_TRUE(runs.find("run-aaaa", t0 + seconds(2)));  // the live run stays
  EXPECT_FALSE(runs.find("run-bbbb", t0 + seconds(2)));
}

TEST(RunScope, ARequestThatEndsWithoutSayingHowFailsItsRun) {
  RunRegistry runs;
  {
    RunScope scope(&runs, runs.start("scope-one", RunPhase::kExtracting, Clock::now()));
    scope.setTotal(3);
    scope.setDone(1);
  }
  // Leaving the block without finish() marks the run as failed and keeps its last counts, 1 of 3.
  EXPECT_EQ(runs.find("scope-one", Clock::now()), (RunProgress{RunPhase::kFailed, 1, 3}));
  {
    RunScope scope(&runs, runs.start("scope-two", RunPhase::kExtracting, Clock::now()));
    // The outcome is set before the scope ends, so the scope's destructor must not replace it with
    // kFailed.
    scope.finish(RunPhase::kCancelled);
  }
  EXPECT_EQ(runs.find("scope-two", Clock::now())->phase, RunPhase::kCancelled);
  RunScope empty;  // a request without a run id: every call does nothing
  empty.setDone(5);
  empty.finish(RunPhase::kDone);
  EXPECT_FALSE(empty.cancelRequested());
}

}  // namespace
}  // namespace wex::web
