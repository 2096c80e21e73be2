#include "cli/cli_main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/color.h"
#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "cli/flags.h"
#include "clone/clone.h"
#include "platform/platform.h"
#include "web/server.h"

namespace wex {
namespace {

constexpr int64_t kMinCount = 1;
constexpr int64_t kMaxCount = 999;

// An interrupted command-line run (Ctrl-C, a terminal closed, a polite kill) still removes its
// session and extraction folders and its unfinished output: the three signals are taken from
// every thread (threads started later inherit the mask) and handled by one thread that removes
// them and then dies by the same signal, with its default action restored. A calling shell loop,
// make or xargs sees a process killed by the signal, not one that exited, and stops as it should.
//
// Whichever ends the process first holds `gEnding` from then on: the signal's thread as soon as
// the signal arrives, the command-line run before it returns its status. So a run that a signal
// interrupts never exits with a status of its own (its writes fail once its folders are gone),
// and a signal that comes after the run is over does not cut short its normal end. Never
// destroyed: it is still locked when the process ends.
std::mutex& gEnding = *new std::mutex;

void removeTempDirsOnInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      gEnding.lock();  // never unlocked: this thread ends the process
      removeAllTempDirs();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      raise(sig);
      _exit(128 + sig);  // not reached: the default action of all three ends the process
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

// The web service: the platform gateway first (blocking until it answers), then the server,
// which returns only when it cannot start or serve.
int startWebService() {
  removeTempDirsOnInterrupt();
  initQvxApi();
  return web::startWebServer();
}

}  // namespace

int cliMain(int argc, char** argv) {
  auto sessionBase = TempDir::create("wex-sessions-");
  if (!sessionBase) {
    printErr(sessionBase.error().message() + "\n");
    return 2;
  }
  // Removed by the guard before every return below.
  TempDir sessionBaseDir = std::move(*sessionBase);
  setSessionBaseDir(sessionBaseDir.path());

  std::string input;
  int64_t count = 1;
  bool web = false;
  CloneConfig config;
  FlagSet flags(argc > 0 ? argv[0] : "wex-cloner");
  flags.stringFlag("input", &input, "Path to the input wex file");
  flags.intFlag("count", &count, "Number of clones to generate");
  flags.boolFlag("web", &web, "Start web server");
  flags.stringFlag("name-pattern", &config.NamePattern,
                   "Suffix of the clones' display names; %d is the clone number");
  flags.funcFlag(
      "icon-color",
      [&config](std::string_view text, std::string& reason) {
        auto color = parseHexColor(text);
        if (!color) {
          reason = color.error().message();
          return false;
        }
        config.IconColor = *color;
        return true;
      },
      "Colour of the clone number on the icon: rgb or rrggbb in hex, with or without # "
      "(default ffffff)");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string errText;
  switch (flags.parse(args, errText)) {
    case FlagSet::Outcome::kHelp: printErr(errText); return 0;
    case FlagSet::Outcome::kError: printErr(errText); return 2;
    case FlagSet::Outcome::kOk: break;
  }
  count = std::clamp(count, kMinCount, kMaxCount);
  // An empty pattern means the default one, as in the web forms.
  if (config.NamePattern.empty()) config.NamePattern = std::string(kDefaultNamePattern);

  if (web) return startWebService();
  if (input.empty()) {
    if (flags.setCount() == 0) return startWebService();
    printOut(
        "Usage: wex-cloner -input <file.wex> -count <n>\n"
        "       wex-cloner -web (Start web interface)\n");
    return 1;
  }

  removeTempDirsOnInterrupt();
  config.Count = count;
  auto files = processWex(input, config, 0, standardCloneReporter());
  gEnding.lock();  // never unlocked: the run ends the process (see removeTempDirsOnInterrupt)
  if (!files) {
    wex::printf("Error processing wex: {}\n", files.error().message());
    return 1;
  }
  return 0;
}

}  // namespace wex
