/*
 * Builds errors and walks their cause chains. Wrapping joins the texts into one message at once
 * but leaves errno and kind on the wrapped error; the queries then go down the chain for them, to
 * the innermost link for errno and to the first link that names one for the kind.
 */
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

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // A NotFound error wrapped as Invalid reports Invalid here, while sysErrno still finds its
    // ENOENT.
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  }
  return ErrorKind::Other;
}

ErrorKind errorKindOfErrno(int sysErrno) {
  switch (sysErrno) {
    case 0: return ErrorKind::Other;
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EFBIG: return ErrorKind::TooLarge;
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    case ECANCELED: return ErrorKind::Cancelled;
    default: return ErrorKind::Io;
  }
}

Error wrap(std::string_view context, Error cause) {
  Error e;
  e.message_.reserve(context.size() + 2 + cause.message_.size());
  e.message_.append(context).append(": ").append(cause.message_);
  // Moved last, because the lines above still read the cause's message.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error wrap(ErrorKind kind, std::string_view context, Error cause) {
  Error e = wrap(context, std::move(cause));
  e.kind_ = kind;
  return e;
}

std::string errnoText(int sysErrno) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(sysErrno, buf, sizeof buf);
  std::string s(text);
  // A second capital marks an abbreviation, which is kept: "No space" becomes "no space", but
  // "RPC" stays.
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
