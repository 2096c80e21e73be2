#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace wex {

int Error::sysErrno() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return e->errno_;
}

bool Error::isNotFound() const { return sysErrno() == ENOENT; }

Error wrap(std::string_view context, Error cause) {
  Error e;
  e.message_.reserve(context.size() + 2 + cause.message_.size());
  e.message_.append(context).append(": ").append(cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string errnoText(int sysErrno) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(sysErrno, buf, sizeof buf);
  std::string s(text);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error systemError(std::string_view op, std::string_view path, int sysErrno) {
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(errnoText(sysErrno));
  return Error(std::move(msg), sysErrno);
}

}  // namespace wex
