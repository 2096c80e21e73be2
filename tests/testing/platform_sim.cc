#include "testing/platform_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_util.h"

extern char** environ;

namespace wex::testing {

void makePlatformCerts(const std::filesystem::path& root) {
  CommandResult r = runCommand({"bash", WEX_CERT_SCRIPT, root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

PlatformSim::PlatformSim(const std::filesystem::path& root) : PlatformSim(root, Options{}) {}

PlatformSim::PlatformSim(const std::filesystem::path& root, const Options& options) : root_(root) {
  makePlatformCerts(root);
  // The ASSERT in makePlatformCerts returns only from that function, so its failure has to be
  // looked up here. An earlier fatal failure in the same test also ends construction.
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> argv = {WEX_PLATFORM_SIM, "--root", root.string()};
  if (!options.samples) argv.push_back("--no-samples");
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  int outPipe[2];
  // Both ends close on exec; the child keeps only the copy that dup2 puts on descriptor 1.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::string logPath = (root / "sim.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end left open, the read below would never see end of file if the child died early.
  close(outPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    return;
  }

  // Read "export NAME=value" lines (also behind "# ") until "ready".
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{outPipe[0], POLLIN, 0};
    // Wakes at least once a second so that the deadline is checked even when the child prints
    // nothing.
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Searches all output so far, since the line may be split between two reads. The leading
    // newline keeps "not ready" from matching.
    ready = out.find("\nready\n") != std::string::npos || out.starts_with("ready\n");
  }
  close(outPipe[0]);
  if (!ready) {
    ADD_FAILURE() << "the stand-in platform did not get ready; output:\n"
                  << out << "\nlog:\n"
                  << log();
    stop();
    return;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# ")) line.erase(0, 2);
    if (!line.starts_with("export ")) continue;
    line.erase(0, 7);
    size_t eq = line.find('=');
    // "export A=b c=d" gives A the value "b c=d"; "export some text=x" is skipped for the space
    // before its "=".
    if (eq == std::string::npos || line.find(' ') < eq) continue;
    settings_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

PlatformSim::~PlatformSim() { stop(); }

void PlatformSim::stop() {
  // Lets the destructor follow an explicit stop(), and keeps kill() from getting -1, which would
  // signal every process it may.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A stand-in that does not end within 20 s is killed, so a test never hangs on it; the test
  // then fails.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  // waitpid gives 0 while the child still runs; its pid or -1 ends the loop.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ADD_FAILURE() << "the stand-in platform did not stop within 20 s of SIGTERM";
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Once reaped, the number may be reused by another process, so it must not be signalled again.
  pid_ = -1;
}

std::string PlatformSim::setting(const std::string& name) const {
  auto it = settings_.find(name);
  return it == settings_.end() ? std::string() : it->second;
}

std::string PlatformSim::log() const {
  std::ifstream in(root_ / "sim.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace wex::testing
