/*
 * Prepares files and environment for tests and runs helper programs. writeFixturePackage goes
 * through runPython to runCommand, which spawns the child, drains both of its output pipes in one
 * loop and only then collects its exit status. Failed reads, writes and spawns are recorded as
 * test failures and the helper returns, whereas ScopedTempDir throws when it gets no directory.
 */
#include "testing/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

extern char** environ;

namespace wex::testing {

ScopedTempDir::ScopedTempDir() {
  auto dir = makeTempDir("wex-test-");
  if (!dir) throw std::runtime_error(dir.error().message());
  path_ = *dir;
}

ScopedTempDir::~ScopedTempDir() { removeAllQuietly(path_); }

void writeTree(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    std::filesystem::path p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state covers a failed open as well as a failed write.
    if (!out) ADD_FAILURE() << "cannot write " << p;
  }
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedTmpDir::ScopedTmpDir(const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  const char* old = std::getenv("TMPDIR");
  // Tells an unset TMPDIR from an empty one: old_ is "" for both, but only the unset one must be
  // unset again.
  hadOld_ = old != nullptr;
  old_ = old ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
}

ScopedTmpDir::~ScopedTmpDir() {
  if (hadOld_) {
    setenv("TMPDIR", old_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Leftover subfolders count too; throws if the folder itself is gone.
bool ScopedTmpDir::empty() const { return std::filesystem::is_empty(dir_); }

void writeFixturePackage(const std::filesystem::path& path, const std::string& kind,
                         const std::string& files) {
  // `kind` becomes part of a function name, so "zip" calls fx.write_zip, and `files` is pasted in
  // as code. The path travels as an argument instead and needs no quoting.
  std::string code = "import sys; sys.path.insert(0, '" + std::string(WEX_TESTS_DIR) +
                     "/e2e'); import fixtures as fx; fx.write_" + kind + "(sys.argv[1], " + files +
                     ")";
  auto r = runPython(code, {path.native()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  CommandResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Changes directory in the child only; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the loop below would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    return result;
  }
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and blocks.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // There is no time limit here, so the program has to end or close its output by itself.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only a hangup and
      // still needs the read that finds its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The snippet is passed as one argument with no shell in between, so its quotes and newlines
// arrive unchanged.
CommandResult runPython(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WEX_PYTHON, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

}  // namespace wex::testing
