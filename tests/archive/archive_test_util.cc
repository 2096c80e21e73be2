/*
 * Gives the archive tests their view of results from outside the code under test: Python output,
 * folder contents, modes and log lines. Failures inside the helpers are mostly reported as test
 * failures, and the helper still returns a value, so a caller may go on with partial data.
 */
#include "archive_test_util.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "testing/test_util.h"

namespace wex::testing {

std::string python(const std::string& code, const std::vector<std::string>& args) {
  CommandResult r = runPython(code, args);
  EXPECT_EQ(r.exitCode, 0) << "python failed:\n" << r.err;
  return r.out;
}

std::map<std::string, std::string> snapshotTree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).generic_string();
    // Asked first because is_directory follows links and would report a link to a folder as
    // "<dir>".
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = readAll(it->path());
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat gives the mode of a link itself, not of its target.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> captureLogLines(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  const std::string err = ::testing::internal::GetCapturedStderr();
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    // A last line without a newline is still taken, up to the end of the text.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(pos, end - pos);
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) {
      lines.push_back(line.substr(m.length(0)));
    } else {
      ADD_FAILURE() << "log line without time stamp: " << line;
    }
    pos = end + 1;
  }
  return lines;
}

// umask returns the former mask as it sets the new one. The mask belongs to the whole process, so
// other threads are affected too.
UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

// In the forked case only the exit code comes back: changes to variables and test failures
// recorded by the step stay in the child.
int runUnprivileged(const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    // The groups must go before the user id, since setuid gives up the right to change them. The
    // child leaves through _exit, so it never returns into the test runner.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(255);
    }
    ::_exit(fn() & 0xFF);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace wex::testing
